// What --loudness costs a parlo mix of three mono mics at 48 kHz, part by part:
//   loudnessMeter       libebur128 and the forecast's statistics following the mix during
//                       rendering (in parlo mix on the meter's own thread, where the renderer
//                       leaves a core idle)
//   loudnessForecast    the gain that lands the limited mix on the target, between the passes
//   loudnessPass1Held   the tracks kept as float between the passes, in memory (/0) or on
//                       the disk (/1, when memory is short), against
//   loudnessPass1Plain  the 24-bit tracks and mix that rendering writes without --loudness
//                       (loudnessPass1Juce: the same through JUCE's writer, as parlo mix did)
//   loudnessPass2       reading the held tracks (/0 memory, /1 files), limiting, writing
//                       24-bit tracks and mix
//   loudnessCommitAll   forcing the four final files to the disk and renaming them
// The added wall time is about Pass1Held - Pass1Plain + Forecast + Pass2 (+ Meter / 2 when no
// core is idle). Every figure is per hour of session: "s_per_hour". The runs are 2 minutes
// long; PARLO_LOUDNESS_MINUTES=60 runs the real hour (2 GB held).

#include "app/Loudness.h"
#include "app/OutputTransaction.h"
#include "app/OutputWriter.h"
#include "app/PassTracks.h"
#include "dsp/LoudnessMeter.h"
#include "fixtures/Conversation.h"

#include <benchmark/benchmark.h>

#include <juce_audio_formats/juce_audio_formats.h>

#include <cstdlib>

#include <sys/resource.h>

namespace
{
int minutes()
{
    const char* text = std::getenv ("PARLO_LOUDNESS_MINUTES");
    return text != nullptr ? std::max (1, std::atoi (text)) : 2;
}

constexpr double rate = 48000.0;
constexpr int chunk = 65536; // what parlo mix hands over per write: 16 blocks of 4096

// One minute of three-person conversation, repeated to any length (as make_conversation does).
struct Minute
{
    Minute()
    {
        auto setup = parlotest::uniformSetup (3, 60.0, 15.0, 3.0, 7);
        conversation = parlotest::makeConversation (setup);
        mix.setSize (1, conversation.mics[0].getNumSamples());
        mix.clear();
        for (const auto& mic : conversation.mics)
            mix.addFrom (0, 0, mic, 0, 0, mix.getNumSamples());
    }

    int length() const { return mix.getNumSamples(); }

    // Calls f (mix, tracks, n) for every chunk of `total` samples.
    template <typename F>
    void forEachChunk (int64_t total, F&& f) const
    {
        for (int64_t at = 0; at < total;)
        {
            const int offset = (int) (at % length());
            const int n = (int) std::min<int64_t> ({ chunk, total - at, length() - offset });
            const float* m = mix.getReadPointer (0, offset);
            const float* t[] = { conversation.mics[0].getReadPointer (0, offset), conversation.mics[1].getReadPointer (0, offset),
                                 conversation.mics[2].getReadPointer (0, offset) };
            f (&m, t, n);
            at += n;
        }
    }

    parlotest::Conversation conversation;
    juce::AudioBuffer<float> mix;
};

const Minute& minute()
{
    static const Minute m;
    return m;
}

int64_t totalSamples()
{
    return (int64_t) minutes() * 60 * (int64_t) rate;
}

double processCpuSeconds()
{
    rusage usage {};
    getrusage (RUSAGE_SELF, &usage);
    return (double) usage.ru_utime.tv_sec + (double) usage.ru_stime.tv_sec + 1e-6 * (double) (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
}

// CPU time of every thread of the process over the timed part, per hour of session.
struct CpuClock
{
    void start() { begun = processCpuSeconds(); }
    void stop() { total += processCpuSeconds() - begun; }
    void report (benchmark::State& state) const { state.counters["cpu_s_per_hour"] = total / (double) state.iterations() * 60.0 / minutes(); }
    double begun = 0.0, total = 0.0;
};

void perHour (benchmark::State& state)
{
    state.counters["s_per_hour"] = benchmark::Counter ((double) state.iterations() * minutes() / 60.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.SetLabel (std::to_string (minutes()) + " min of 3 mics");
}

juce::File folder()
{
    static const juce::File f = []
    {
        auto dir = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("parlo-loudness-bench");
        dir.createDirectory();
        return dir;
    }();
    return f;
}

std::unique_ptr<lilt::LoudnessMeter> meterAll()
{
    auto meter = std::make_unique<lilt::LoudnessMeter>();
    meter->setOptions ({ false, 3, totalSamples() });
    meter->prepare (rate, 1);
    minute().forEachChunk (totalSamples(), [&] (const float* const* m, const float* const* t, int n) { meter->process (m, n, t); });
    return meter;
}

void loudnessMeter (benchmark::State& state)
{
    minute();
    for (auto _ : state)
        benchmark::DoNotOptimize (meterAll()->integratedLufs());
    perHour (state);
}

void loudnessForecast (benchmark::State& state)
{
    const auto meter = meterAll();
    float gain = 0.0f;
    for (auto _ : state)
        gain = *meter->gainForTargetDb (-16.0f, {});
    state.counters["plain_dB"] = -16.0 - meter->integratedLufs();
    state.counters["forecast_dB"] = gain;
    perHour (state);
}

void writeTracks (parloapp::SampleFormat format, bool withMix, std::vector<std::unique_ptr<parloapp::OutputWriter>>& writers)
{
    for (int t = 0; t < 3 + (withMix ? 1 : 0); ++t)
        writers.push_back (std::make_unique<parloapp::OutputWriter> (folder().getChildFile (t < 3 ? "mic" + juce::String (t) + ".wav" : "mix.wav"), rate, 1,
                                                                     parloapp::OutputFormat { format }));
    minute().forEachChunk (totalSamples(), [&] (const float* const* m, const float* const* t, int n)
    {
        for (int i = 0; i < 3; ++i)
            writers[(size_t) i]->write (&t[i], n);
        if (withMix)
            writers[3]->write (m, n);
    });
    for (auto& w : writers)
        w->finish();
}

void loudnessPass1Plain (benchmark::State& state)
{
    minute();
    CpuClock cpu;
    for (auto _ : state)
    {
        cpu.start();
        std::vector<std::unique_ptr<parloapp::OutputWriter>> writers;
        writeTracks (parloapp::SampleFormat::pcm24, true, writers);
        cpu.stop();
        state.PauseTiming();
        writers.clear();
        state.ResumeTiming();
    }
    cpu.report (state);
    perHour (state);
}

void loudnessPass1Juce (benchmark::State& state)
{
    minute();
    CpuClock cpu;
    for (auto _ : state)
    {
        cpu.start();
        std::vector<std::unique_ptr<juce::AudioFormatWriter>> writers;
        for (int t = 0; t < 4; ++t)
        {
            const auto file = folder().getChildFile ("juce" + juce::String (t) + ".wav");
            file.deleteFile();
            writers.emplace_back (juce::WavAudioFormat().createWriterFor (new juce::FileOutputStream (file), rate, 1, 24, {}, 0));
        }
        minute().forEachChunk (totalSamples(), [&] (const float* const* m, const float* const* t, int n)
        {
            for (int i = 0; i < 3; ++i)
                writers[(size_t) i]->writeFromFloatArrays (&t[i], 1, n);
            writers[3]->writeFromFloatArrays (m, 1, n);
        });
        writers.clear();
        cpu.stop();
    }
    cpu.report (state);
    perHour (state);
}

std::vector<std::unique_ptr<parloapp::PassTrack>> holdTracks (bool inFiles)
{
    std::vector<std::unique_ptr<parloapp::PassTrack>> held;
    for (int t = 0; t < 3; ++t)
        held.push_back (inFiles ? parloapp::passTrackOnDisk (folder(), 1, totalSamples(), "mic" + std::to_string (t))
                                : parloapp::passTrackInMemory (1, totalSamples(), "mic" + std::to_string (t)));
    minute().forEachChunk (totalSamples(), [&] (const float* const*, const float* const* t, int n)
    {
        for (int i = 0; i < 3; ++i)
            held[(size_t) i]->write (&t[i], n);
    });
    for (auto& h : held)
        h->finish();
    return held;
}

void loudnessPass1Held (benchmark::State& state)
{
    minute();
    CpuClock cpu;
    for (auto _ : state)
    {
        cpu.start();
        auto held = holdTracks (state.range (0) != 0);
        cpu.stop();
        state.PauseTiming();
        held.clear();
        state.ResumeTiming();
    }
    cpu.report (state);
    perHour (state);
}

void loudnessPass2 (benchmark::State& state)
{
    const auto held = holdTracks (state.range (0) != 0);
    const auto meter = meterAll();
    const float gain = *meter->gainForTargetDb (-16.0f, {});
    parloapp::LoudnessOutcome outcome;
    CpuClock cpu;
    for (auto _ : state)
    {
        cpu.start();
        std::vector<std::unique_ptr<parloapp::OutputWriter>> outputs;
        parloapp::LoudnessPass pass;
        pass.sampleRate = rate;
        pass.gainDb = gain;
        pass.meter = meter.get();
        for (int t = 0; t < 4; ++t)
        {
            outputs.push_back (std::make_unique<parloapp::OutputWriter> (folder().getChildFile (t < 3 ? "out" + juce::String (t) + ".wav" : "outmix.wav"), rate, 1));
            if (t < 3)
            {
                pass.tracks.push_back (held[(size_t) t].get());
                pass.trackOutputs.push_back (outputs.back().get());
            }
            else
                pass.mixOutputs.push_back (outputs.back().get());
        }
        std::string error;
        if (! parloapp::renderLoudnessPass (pass, outcome, error))
            state.SkipWithError (error.c_str());
        for (auto& o : outputs)
            o->finish();
        cpu.stop();
        state.PauseTiming();
        outputs.clear();
        state.ResumeTiming();
    }
    cpu.report (state);
    state.counters["landed_LUFS"] = outcome.estimatedLufs;
    state.counters["limited_dB"] = outcome.maxReductionDb;
    perHour (state);
}

void loudnessCommitAll (benchmark::State& state)
{
    minute();
    for (auto _ : state)
    {
        state.PauseTiming();
        std::vector<std::unique_ptr<parloapp::OutputWriter>> writers;
        writeTracks (parloapp::SampleFormat::pcm24, true, writers);
        state.ResumeTiming();
        parloapp::OutputTransaction transaction;
        juce::String error;
        bool placed = true;
        for (auto& w : writers)
            placed = placed && transaction.add (*w, error);
        if (! placed || ! transaction.commit (error))
            state.SkipWithError (error.toRawUTF8());
    }
    perHour (state);
    folder().deleteRecursively();
}
} // namespace

BENCHMARK (loudnessMeter)->Unit (benchmark::kMillisecond)->Iterations (1)->UseRealTime();
BENCHMARK (loudnessForecast)->Unit (benchmark::kMillisecond)->Iterations (3)->UseRealTime();
BENCHMARK (loudnessPass1Plain)->Unit (benchmark::kMillisecond)->Iterations (2)->UseRealTime();
BENCHMARK (loudnessPass1Juce)->Unit (benchmark::kMillisecond)->Iterations (2)->UseRealTime();
BENCHMARK (loudnessPass1Held)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond)->Iterations (2)->UseRealTime();
BENCHMARK (loudnessPass2)->Arg (0)->Arg (1)->Unit (benchmark::kMillisecond)->Iterations (2)->UseRealTime();
BENCHMARK (loudnessCommitAll)->Unit (benchmark::kMillisecond)->Iterations (1)->UseRealTime();
