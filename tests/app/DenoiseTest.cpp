// --denoise: on a generated conversation with steady noise of a known level, the noise in the
// pauses goes down, each talker's speech keeps its level, the tracks still add up to the mix,
// and no talker is cut more than without it (offline and live, at 16 and 48 kHz). A mic is
// cleaned alike at any level, keeps what lies below the 16-bit step, comes out the same cleaned
// side by side with others, and the disk check of the run counts the copies that go to disk.

#include "fixtures/Conversation.h"
#include "app/Denoiser.h"
#include "app/MixPlan.h"
#include "support/MixFolder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace
{
struct Case
{
    double rate;
    std::vector<std::string> options;
};

/** Mean power (dB) of channel 0 over the 10 ms steps where `where` holds; judged counts them. */
double powerDb (const juce::AudioBuffer<float>& x, double rate, const std::function<bool (int step)>& where, int* judged = nullptr)
{
    const int step = (int) (rate / 100.0);
    double sum = 0.0;
    int64_t n = 0;
    for (int j = 0; (j + 1) * step <= x.getNumSamples(); ++j)
        if (where (j))
            for (int i = j * step; i < (j + 1) * step; ++i, ++n)
                sum += (double) x.getSample (0, i) * x.getSample (0, i);
    if (judged != nullptr)
        *judged = (int) (n / std::max (1, step));
    return 10.0 * std::log10 (sum / (double) std::max<int64_t> (n, 1) + 1e-20);
}

/** Steps of loud speech (within 10 dB of the talker's mean, inside each talker's turns) where
    the talker's own track is more than 3 dB below the mic it was rendered from: what the mix's
    decisions cut of the talker. judged counts the steps of loud speech looked at. */
int talkerCuts (const parlotest::Conversation& c, const std::vector<juce::AudioBuffer<float>>& tracks, const std::vector<juce::AudioBuffer<float>>& mics,
                int& judged)
{
    judged = 0;
    const int step = (int) (c.setup.sampleRate / 100.0);
    auto power = [step] (const float* x, int j)
    {
        double p = 0.0;
        for (int i = j * step; i < (j + 1) * step; ++i)
            p += (double) x[i] * x[i];
        return p;
    };
    int cuts = 0;
    for (size_t k = 0; k < c.voices.size(); ++k)
    {
        double mean = 0.0;
        for (int j = 0; j < c.steps(); ++j)
            mean += c.truth[k][(size_t) j] != 0 ? power (c.voices[k].data(), j) / c.steps() : 0.0;
        for (int j = 20; j + 20 < c.steps(); ++j)
            if (c.truth[k][(size_t) (j - 20)] != 0 && c.truth[k][(size_t) (j + 20)] != 0 && power (c.voices[k].data(), j) >= mean * 0.1)
                ++judged, cuts += power (tracks[k].getReadPointer (0), j) < 0.5 * power (mics[k].getReadPointer (0), j) ? 1 : 0;
    }
    return cuts;
}
} // namespace

TEST (DenoiseTest, NoiseGoesDownInThePausesAndTalkersKeepTheirLevelAndTurns)
{
    for (const auto& [rate, options] : { Case { 16000.0, {} }, Case { 48000.0, {} }, Case { 48000.0, { "--live" } } })
    {
        SCOPED_TRACE (std::to_string ((int) rate) + (options.empty() ? "" : " " + options[0]));
        parlotest::MixFolder mf ("parlo-denoise");
        auto setup = parlotest::uniformSetup (2, 20.0, 15.0, 3.0, 23);
        setup.sampleRate = rate;
        setup.noiseDb = -50.0; // steady white noise in every mic, 30 dB under the voices
        setup.turns = { { 0, 0.5, 5.5 }, { 1, 7.5, 12.5 }, { 0, 14.5, 19.5 } };
        const auto c = parlotest::makeConversation (setup);
        const auto files = mf.writeMics (c, 32);

        std::string out, e;
        auto args = options;
        args.insert (args.end(), { "--format", "float", "--quiet" });
        ASSERT_EQ (mf.mix (files, "plain", args, out, e), 0) << e;
        args.push_back ("--denoise");
        ASSERT_EQ (mf.mix (files, "clean", args, out, e), 0) << e;

        std::vector<juce::AudioBuffer<float>> plain, clean;
        for (const auto* name : { "mic0.wav", "mic1.wav", "mix.wav" })
        {
            plain.push_back (mf.read ("plain", name));
            clean.push_back (mf.read ("clean", name));
            ASSERT_EQ (clean.back().getNumSamples(), c.mics[0].getNumSamples()) << name;
        }

        // The pauses, 150 ms clear of any talk and after the first 2 s the noise estimate needs.
        auto pause = [&] (int j)
        {
            for (int k = std::max (0, j - 15); k <= std::min (c.steps() - 1, j + 15); ++k)
                if (c.truth[0][(size_t) k] != 0 || c.truth[1][(size_t) k] != 0)
                    return false;
            return j >= 200;
        };
        EXPECT_LT (powerDb (clean[2], rate, pause) - powerDb (plain[2], rate, pause), -12.0) << "the mix's noise in the pauses";

        // Each talker alone in their own turn, away from its edges: the track's level stays.
        for (int k = 0; k < 2; ++k)
        {
            auto talks = [&] (int j) { return j >= 20 && j + 20 < c.steps() && c.truth[(size_t) k][(size_t) (j - 20)] != 0 && c.truth[(size_t) k][(size_t) (j + 20)] != 0; };
            int judged = 0;
            EXPECT_NEAR (powerDb (clean[(size_t) k], rate, talks, &judged), powerDb (plain[(size_t) k], rate, talks), 1.0) << "talker " << k;
            EXPECT_GT (judged, 100) << "talker " << k << "'s steps alone in a turn";
        }

        // The tracks still add up to the mix.
        float worst = 0.0f;
        for (int i = 0; i < clean[2].getNumSamples(); ++i)
            worst = std::max (worst, std::abs (clean[0].getSample (0, i) + clean[1].getSample (0, i) - clean[2].getSample (0, i)));
        EXPECT_LT (worst, 1e-6f);

        // The mics as the cleaned run heard them: the same cleaning, done here.
        std::vector<juce::AudioBuffer<float>> cleanedMics;
        for (int m = 0; m < 2; ++m)
        {
            std::string why;
            const auto copy = parloapp::denoiseAudio (*parlotest::memoryAudio ("mic", rate, c.mics[(size_t) m]), mf.folder(), {}, why);
            ASSERT_NE (copy, nullptr) << why;
            cleanedMics.emplace_back (1, (int) copy->numSamples);
            ASSERT_TRUE (copy->createReader()->readAudioSamples (0, copy->numSamples, cleanedMics.back().getArrayOfWritePointers()));
        }
        int plainJudged = 0, cleanJudged = 0;
        const int plainCuts = talkerCuts (c, plain, c.mics, plainJudged), cleanCuts = talkerCuts (c, clean, cleanedMics, cleanJudged);
        EXPECT_GT (cleanJudged, 100) << "steps of loud speech looked at";
        EXPECT_EQ (cleanJudged, plainJudged);
        EXPECT_LE (cleanCuts, plainCuts) << "steps of loud speech cut by more than 3 dB: plain " << plainCuts << ", cleaned " << cleanCuts;
    }
}

TEST (DenoiseTest, TheCommandSaysNothingOfItsOwnOnStandardErrorWhenQuiet)
{
    // The cleaning library writes its own warnings straight to the process's standard error.
    parlotest::MixFolder mf ("parlo-denoise-quiet");
    auto setup = parlotest::uniformSetup (2, 4.0, 15.0, 3.0, 5);
    setup.noiseDb = -50.0;
    const auto files = mf.writeMics (parlotest::makeConversation (setup));
    juce::StringArray args { PARLO_BINARY, "mix", "--denoise", "--quiet", "--out", mf.path ("out") };
    for (const auto& file : files)
        args.add (file);
    juce::ChildProcess parlo;
    ASSERT_TRUE (parlo.start (args, juce::ChildProcess::wantStdErr));
    const auto said = parlo.readAllProcessOutput().toStdString();
    ASSERT_TRUE (parlo.waitForProcessToFinish (60000)) << said;
    EXPECT_EQ ((int) parlo.getExitCode(), 0) << said;
    EXPECT_EQ (said, "");
    EXPECT_TRUE (mf.file ("out/mix.wav").existsAsFile());
}

TEST (DenoiseTest, TheCleanedCopyLinesUpWithTheRecordingToTheSample)
{
    // Speech-like bursts over steady noise, stereo, 16 and 48 kHz: the cleaned copy correlates
    // best with the recording at no lag, has its length, and its noise is down in the gaps.
    for (const double rate : { 16000.0, 48000.0 })
    {
        SCOPED_TRACE (rate);
        auto setup = parlotest::uniformSetup (2, 8.0, 15.0, 3.0, 5);
        setup.sampleRate = rate;
        setup.noiseDb = -50.0;
        setup.turns = { { 0, 3.0, 5.0 } };
        const auto c = parlotest::makeConversation (setup);
        const auto audio = parlotest::memoryAudio ("host", rate, parlotest::makeBuffer (c.mics[0].getNumSamples(), 2, [&] (int ch, int64_t i) {
            return (ch == 0 ? 1.0f : 0.5f) * c.mics[0].getSample (0, (int) i);
        }));
        int reports = 0;
        std::string error;
        const auto cleaned = parloapp::denoiseAudio (*audio, juce::File::getSpecialLocation (juce::File::tempDirectory), [&] (double) { ++reports; }, error);
        ASSERT_NE (cleaned, nullptr) << error;
        EXPECT_GT (reports, 0);
        ASSERT_EQ (cleaned->numSamples, audio->numSamples);
        ASSERT_EQ (cleaned->numChannels, 2);
        juce::AudioBuffer<float> out (2, (int) cleaned->numSamples);
        ASSERT_TRUE (cleaned->createReader()->readAudioSamples (0, cleaned->numSamples, out.getArrayOfWritePointers()));

        const int from = (int) (3.2 * rate), n = (int) (1.5 * rate);
        int best = 0;
        double bestSum = -1.0;
        for (int lag = -(int) (0.03 * rate); lag <= (int) (0.03 * rate); ++lag)
        {
            double sum = 0.0;
            for (int i = from; i < from + n; ++i)
                sum += (double) audio->buffer->getSample (0, i) * out.getSample (0, i + lag);
            if (sum > bestSum)
                bestSum = sum, best = lag;
        }
        EXPECT_EQ (best, 0) << "samples late";
        auto gap = [&] (const juce::AudioBuffer<float>& x, int ch) { return x.getRMSLevel (ch, (int) (6.0 * rate), (int) (1.5 * rate)); };
        for (int ch = 0; ch < 2; ++ch)
            EXPECT_LT (20.0 * std::log10 (gap (out, ch) / gap (*audio->buffer, ch)), -15.0) << "channel " << ch;
    }
}

namespace
{
/** The cleaned copy of a buffer, read back whole. */
juce::AudioBuffer<float> cleanedCopy (const juce::AudioBuffer<float>& samples, double rate)
{
    std::string why;
    const auto copy = parloapp::denoiseAudio (*parlotest::memoryAudio ("mic", rate, samples), juce::File::getSpecialLocation (juce::File::tempDirectory), {}, why);
    EXPECT_NE (copy, nullptr) << why;
    juce::AudioBuffer<float> out (samples.getNumChannels(), samples.getNumSamples());
    out.clear();
    if (copy != nullptr)
    {
        EXPECT_TRUE (copy->createReader()->readAudioSamples (0, copy->numSamples, out.getArrayOfWritePointers()));
    }
    return out;
}

/** A noisy mic of a two-person conversation, scaled to peak at exactly peak. */
juce::AudioBuffer<float> noisyMic (double rate, double seconds, float peak)
{
    auto setup = parlotest::uniformSetup (2, seconds, 15.0, 3.0, 11);
    setup.sampleRate = rate;
    setup.noiseDb = -50.0;
    auto mic = parlotest::makeConversation (setup).mics[0];
    mic.applyGain (peak / mic.getMagnitude (0, mic.getNumSamples()));
    return mic;
}
} // namespace

TEST (DenoiseTest, AMicIsCleanedAlikeAtAnyLevelAboveFullScaleOrFarBelowTheSixteenBitStep)
{
    // Cleaning is linear in the level: a mic at k times the level comes out k times the cleaned
    // mic, above full scale unclipped and far below the 16-bit step not rounded away.
    const double rate = 16000.0;
    const auto mic = noisyMic (rate, 8.0, 1.0f);
    const auto reference = cleanedCopy (mic, rate);
    const float referencePeak = reference.getMagnitude (0, reference.getNumSamples());
    ASSERT_GT (referencePeak, 0.5f);
    struct Level
    {
        float k, tolerance; // tolerance: of the largest difference, against the reference's peak
    };
    for (const auto [k, tolerance] : { Level { 2.0f, 1e-6f },          // +6 dBFS, above full scale
                                       Level { 0x1p-17f, 1e-6f },      // -102 dBFS, the whole mic under half a 16-bit step
                                       Level { 1e-5f, 2e-2f } })       // -100 dBFS, heard 3.7 dB lower against the 16-bit steps
    {
        SCOPED_TRACE (20.0 * std::log10 (k));
        auto scaled = mic;
        scaled.applyGain (k);
        const auto out = cleanedCopy (scaled, rate);
        float worst = 0.0f;
        for (int i = 0; i < out.getNumSamples(); ++i)
            worst = std::max (worst, std::abs (out.getSample (0, i) / k - reference.getSample (0, i)));
        EXPECT_LT (worst, tolerance * referencePeak);
    }
}

TEST (DenoiseTest, WhatLiesBelowTheSixteenBitStepPassesThroughToTheSample)
{
    // A mic whose samples are whole 16-bit steps of the level it is cleaned at, plus a tone at
    // -100 dBFS, smaller than half a step: the preprocessor hears the same either way, so the
    // cleaned mic with the tone is the cleaned mic without it plus the tone, sample for sample.
    const double rate = 48000.0;
    auto steps = noisyMic (rate, 4.0, 0.7f);
    for (int i = 0; i < steps.getNumSamples(); ++i)
        steps.setSample (0, i, std::round (steps.getSample (0, i) * 16384.0f) / 16384.0f); // peak 0.7: cleaned at half scale
    auto withTone = steps;
    for (int i = 0; i < withTone.getNumSamples(); ++i)
        withTone.addSample (0, i, 1e-5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * i / rate));

    const auto without = cleanedCopy (steps, rate), with = cleanedCopy (withTone, rate);
    float worst = 0.0f;
    double tone = 0.0;
    for (int i = 0; i < with.getNumSamples(); ++i)
    {
        const float added = withTone.getSample (0, i) - steps.getSample (0, i), came = with.getSample (0, i) - without.getSample (0, i);
        worst = std::max (worst, std::abs (came - added));
        tone += (double) came * came;
    }
    EXPECT_LT (worst, 1e-7f) << "the tone is 1e-5";
    EXPECT_NEAR (10.0 * std::log10 (tone / with.getNumSamples()), 20.0 * std::log10 (1e-5 / std::sqrt (2.0)), 0.1) << "the tone's level";
}

namespace
{
/** Session audio that counts how many of its readers read at once, at most. */
class WatchedAudio final : public parlohost::SessionAudio
{
public:
    WatchedAudio (std::shared_ptr<parlohost::BufferAudio> audio, std::shared_ptr<std::atomic<int>> readingNow, std::shared_ptr<std::atomic<int>> mostAtOnce)
        : inner (std::move (audio)), now (std::move (readingNow)), most (std::move (mostAtOnce))
    {
        name = inner->name, sampleRate = inner->sampleRate, numChannels = inner->numChannels, numSamples = inner->numSamples;
    }

    std::unique_ptr<parlohost::HostAudioReader> createReader() const override
    {
        struct Reader final : public parlohost::HostAudioReader
        {
            std::unique_ptr<parlohost::HostAudioReader> inner;
            const WatchedAudio* audio = nullptr;
            bool readAudioSamples (int64_t position, int64_t count, float* const* buffers) noexcept override
            {
                const int reading = ++*audio->now;
                for (int m = audio->most->load(); reading > m && ! audio->most->compare_exchange_weak (m, reading);)
                {
                }
                std::this_thread::sleep_for (std::chrono::milliseconds (2));
                const bool read = inner->readAudioSamples (position, count, buffers);
                --*audio->now;
                return read;
            }
        };
        auto reader = std::make_unique<Reader>();
        reader->inner = inner->createReader();
        reader->audio = this;
        return reader;
    }

    std::shared_ptr<parlohost::BufferAudio> inner;
    std::shared_ptr<std::atomic<int>> now, most;
};

/** Every region's audio of the session, read back whole. */
std::vector<juce::AudioBuffer<float>> readRegions (const parlohost::Session& session)
{
    std::vector<juce::AudioBuffer<float>> all;
    for (const auto& track : session.tracks)
        for (const auto& region : track.regions)
        {
            all.emplace_back (region.audio->numChannels, (int) region.audio->numSamples);
            EXPECT_TRUE (region.audio->createReader()->readAudioSamples (0, region.audio->numSamples, all.back().getArrayOfWritePointers()));
        }
    return all;
}
} // namespace

TEST (DenoiseTest, MicsCleanedSideBySideComeOutAsCleanedOneAfterAnother)
{
    // Three mics (one stereo, one shared by two regions), cleaned on one thread and on three:
    // the copies are the same to the bit, the threads did read at once, and progress ends at 1.
    const double rate = 16000.0;
    auto readingNow = std::make_shared<std::atomic<int>> (0);
    auto mostAtOnce = std::make_shared<std::atomic<int>> (0);
    std::vector<std::shared_ptr<parlohost::SessionAudio>> audios;
    for (int m = 0; m < 3; ++m)
    {
        const auto mic = noisyMic (rate, 6.0 + m, 0.5f / (float) (m + 1));
        auto samples = parlotest::makeBuffer (mic.getNumSamples(), m == 1 ? 2 : 1, [&] (int ch, int64_t i) { return (ch == 0 ? 1.0f : -0.25f) * mic.getSample (0, (int) i); });
        audios.push_back (std::make_shared<WatchedAudio> (parlotest::memoryAudio ("mic" + std::to_string (m), rate, samples), readingNow, mostAtOnce));
    }
    parlohost::Session session;
    for (const auto& regions : std::vector<std::vector<size_t>> { { 0 }, { 1, 2 }, { 2 } })
    {
        parlohost::TrackSpec track;
        for (const auto a : regions)
            track.regions.push_back ({ audios[a], 2.0 * (double) track.regions.size(), 0.0, -1.0, {} });
        session.tracks.push_back (track);
    }
    ASSERT_EQ (parloapp::audiosToClean (session).size(), 3u);

    std::vector<std::vector<juce::AudioBuffer<float>>> cleaned;
    for (const int threads : { 1, 3 })
    {
        SCOPED_TRACE (threads);
        auto copy = session;
        std::vector<double> reported;
        std::string error;
        mostAtOnce->store (0);
        ASSERT_TRUE (parloapp::denoiseSession (copy, { juce::File::getSpecialLocation (juce::File::tempDirectory), {}, threads, [&] (double f) { reported.push_back (f); } }, error)) << error;
        EXPECT_EQ (mostAtOnce->load() > 1, threads > 1) << "readers at once: " << mostAtOnce->load();
        ASSERT_FALSE (reported.empty());
        EXPECT_EQ (reported.back(), 1.0);
        EXPECT_TRUE (std::is_sorted (reported.begin(), reported.end()));
        EXPECT_EQ (copy.tracks[1].regions[1].audio, copy.tracks[2].regions[0].audio) << "a shared audio is cleaned once";
        cleaned.push_back (readRegions (copy));
    }
    ASSERT_EQ (cleaned[0].size(), 4u);
    for (size_t r = 0; r < cleaned[0].size(); ++r)
        for (int ch = 0; ch < cleaned[0][r].getNumChannels(); ++ch)
            EXPECT_EQ (std::memcmp (cleaned[0][r].getReadPointer (ch), cleaned[1][r].getReadPointer (ch), sizeof (float) * (size_t) cleaned[0][r].getNumSamples()), 0)
                << "region " << r << " channel " << ch;
}

TEST (DenoiseTest, TheFirstFailureStopsTheCleaningWithItsSentenceAndLeavesTheSessionAsItWas)
{
    struct Case
    {
        const char* what;
        int64_t failFrom;         // of mic1's reads; -1 never
        bool inMemory;            // the plan's choice for every copy
        std::string sentence;     // empty: the cleaning succeeds
    };
    const auto nowhere = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile ("parlo-no-such-folder");
    const std::vector<Case> cases {
        { "a mic that cannot be read to its end", 70000, true, "'mic1' could not be read for --denoise." },
        { "copies kept in memory, however the disk is", -1, true, "" },
        { "copies on a disk that takes none", -1, false, "The folder '" + nowhere.getFullPathName().toStdString() + "' takes no file to keep 'mic" },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        std::vector<std::shared_ptr<parlohost::BufferAudio>> mics;
        for (int m = 0; m < 3; ++m)
            mics.push_back (parlotest::memoryAudio ("mic" + std::to_string (m), 16000.0, noisyMic (16000.0, 5.0, 0.5f)));
        mics[1]->failFrom->store (c.failFrom);
        auto session = parlotest::sessionOf (mics);
        std::string error;
        const bool cleaned = parloapp::denoiseSession (session, { nowhere, { c.inMemory, c.inMemory, c.inMemory }, 3, {} }, error);
        EXPECT_EQ (cleaned, c.sentence.empty()) << error;
        EXPECT_EQ (error.substr (0, c.sentence.size()), c.sentence);
        for (size_t m = 0; m < mics.size(); ++m)
            EXPECT_EQ (session.tracks[m].regions[0].audio == mics[m], ! cleaned) << "mic " << m;
    }
}

TEST (DenoiseTest, TheDiskCheckCountsTheCleanedCopiesThatDoNotFitInMemory)
{
    // Two mono mics of a second at 16 kHz, a mono mix, 16-bit files: the outputs take 3 * 32000
    // bytes, each cleaned copy 64000 and the tracks between two passes 128000. A copy is held in
    // memory while it takes at most half of what is left, in the order the copies are made; the
    // rest count against the disk.
    constexpr int64_t outputs = 96000, copy = 64000, between = 128000;
    struct Case
    {
        const char* what;
        bool twoPasses;
        int64_t memory;
        std::vector<bool> cleanedInMemory;
        bool passInMemory;
        int64_t needed; // on the disk
    };
    const std::vector<Case> cases {
        { "both copies in memory", false, 1ll << 40, { true, true }, false, outputs },
        { "no memory: both copies on the disk", false, 0, { false, false }, false, outputs + 2 * copy },
        { "memory for the first copy only", false, 2 * copy + copy / 2, { true, false }, false, outputs + copy },
        { "the copies in memory leave too little for the passes", true, 2 * copy + 2 * between - 1, { true, true }, false, outputs + between },
        { "room for the copies and the passes", true, 2 * copy + 2 * between, { true, true }, true, outputs },
    };
    parlotest::MixFolder mf ("parlo-denoise-disk");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        parloapp::MixOptions o;
        o.denoise = true;
        o.format = parloapp::SampleFormat::pcm16;
        o.levelVoices = c.twoPasses;
        parloapp::MixPlan plan;
        plan.session = parlotest::sessionOf ({ parlotest::memoryAudio ("a", 16000.0, juce::AudioBuffer<float> (1, 16000)),
                                               parlotest::memoryAudio ("b", 16000.0, juce::AudioBuffer<float> (1, 16000)) });
        plan.rate = 16000.0;
        plan.totalSamples = 16000;
        plan.outDir = mf.file ("out");

        juce::String error;
        EXPECT_TRUE (parloapp::checkDiskRoom (o, plan, c.memory, c.needed, error)) << error;
        EXPECT_EQ (plan.cleanedInMemory, c.cleanedInMemory);
        EXPECT_EQ (plan.passInMemory, c.passInMemory);
        EXPECT_FALSE (parloapp::checkDiskRoom (o, plan, c.memory, c.needed - 1, error));
        const bool spilt = std::find (c.cleanedInMemory.begin(), c.cleanedInMemory.end(), false) != c.cleanedInMemory.end();
        EXPECT_EQ (error.contains ("of it the mics cleaned by --denoise, too large for memory"), spilt) << error;
        EXPECT_TRUE (error.startsWith ("The tracks and the mix need about ")) << error;
        EXPECT_TRUE (error.endsWith ("' has " + juce::File::descriptionOfSizeInBytes (c.needed - 1) + " free.")) << error;
    }
}
