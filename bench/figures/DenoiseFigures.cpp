// parlo_denoise_figures: noise reducers compared on generated noisy speech.
//
// One mic of a generated two-person conversation (speech-like voice at -20 dBFS RMS, the other
// voice 15 dB down and 3 ms late) with steady white noise of a known level (or, with --colour,
// pink, brown or a fan's hum at that level), at 16 and 48 kHz, through each candidate:
//   parlo        what parlo mix --denoise does: speexdsp as below, heard at 16 bits scaled to the
//                mic's peak, its effect added to the float samples (app/Denoiser.h)
//   speexdsp     speex_preprocess_run, denoise only (no AGC, VAD or dereverb), suppression -30 dB,
//                the mic rounded to 16 bits
//   speex-15     the same at its default suppression, -15 dB
//   webrtc       webrtc-audio-processing 0.3, noise suppression only, level "high"
//   afftdn       ffmpeg's afftdn (command line: the same filter libavfilter runs), noise floor told
//   afftdn-tn    the same told nothing: tracking the noise floor itself (tn=1) from -80 dB (where
//                it starts makes no difference)
//   afftdn-tr    that also tracking the residual (tr=1), which in ffmpeg 5.1 is no learning: the
//                floor becomes the residual floor, -38 dB, and the reduction unlimited
//   afftdn-sn    the noise's spectrum sampled from the first 0.25 s (before anyone talks, sn), its
//                level still told (sampling sets only the shape)
//   anlmdn       ffmpeg's anlmdn at strength 1 (--anlmdn S; its default, 1e-5, leaves the noise alone)
// Printed per candidate and rate:
//   pauses  dB the noise goes down where nobody talks (150 ms clear of any talk, after 2 s)
//   speech  dB the mic's level moves where its own talker talks alone
//   dented  % of the talker's loud 10 ms steps (within 10 dB of their mean) more than 3 dB down
//   lag     samples the output lags the input (by cross-correlation)
//   cost    seconds of processing per hour of audio on this machine (one core)
// With --mics N, then: seconds per hour of mic for parlo mix --denoise on N such mics (48 kHz),
// cleaned one after another and side by side on every core.
//
// Usage: parlo_denoise_figures [--seconds S] [--noise DB] [--colour C] [--only NAME] [--anlmdn STRENGTH]
//                              [--mics N]

#include "app/Denoiser.h"
#include "fixtures/Conversation.h"

#include <speex/speex_preprocess.h>
#include <webrtc/modules/audio_processing/include/audio_processing.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace
{
using Samples = std::vector<float>;

Samples speex (const Samples& in, double rate, int suppress = -30)
{
    const int frame = (int) rate / 100;
    auto* st = speex_preprocess_state_init (frame, (int) rate);
    int on = 1, off = 0;
    speex_preprocess_ctl (st, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl (st, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl (st, SPEEX_PREPROCESS_SET_VAD, &off);
    speex_preprocess_ctl (st, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    speex_preprocess_ctl (st, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
    Samples out (in.size(), 0.0f);
    std::vector<spx_int16_t> buf ((size_t) frame);
    for (size_t at = 0; at + (size_t) frame <= in.size(); at += (size_t) frame)
    {
        for (int i = 0; i < frame; ++i)
            buf[(size_t) i] = (spx_int16_t) std::lrint (std::clamp (in[at + (size_t) i] * 32768.0f, -32768.0f, 32767.0f));
        speex_preprocess_run (st, buf.data());
        for (int i = 0; i < frame; ++i)
            out[at + (size_t) i] = (float) buf[(size_t) i] / 32768.0f;
    }
    speex_preprocess_state_destroy (st);
    return out;
}

Samples parlo (const Samples& in, double rate)
{
    juce::AudioBuffer<float> buffer (1, (int) in.size());
    std::copy (in.begin(), in.end(), buffer.getWritePointer (0));
    const parlohost::BufferAudio audio ("mic", rate, std::move (buffer));
    std::string error;
    const auto cleaned = parloapp::denoiseAudio (audio, juce::File::getSpecialLocation (juce::File::tempDirectory), {}, error);
    Samples out (in.size(), 0.0f);
    float* channels[] = { out.data() };
    if (cleaned == nullptr || ! cleaned->createReader()->readAudioSamples (0, (int64_t) out.size(), channels))
        return {};
    return out;
}

/** Seconds per hour of mic of --denoise on mics mics of the conversation, on threads threads. */
double sessionCost (const juce::AudioBuffer<float>& mic, double rate, int mics, int threads)
{
    parlohost::Session session;
    for (int m = 0; m < mics; ++m)
    {
        parlohost::TrackSpec track;
        track.regions.push_back ({ std::make_shared<parlohost::BufferAudio> ("mic" + std::to_string (m), rate, mic), 0.0, 0.0, -1.0, {} });
        session.tracks.push_back (track);
    }
    std::string error;
    const auto started = std::chrono::steady_clock::now();
    if (! parloapp::denoiseSession (session, { juce::File::getSpecialLocation (juce::File::tempDirectory), {}, threads, {} }, error))
    {
        std::fprintf (stderr, "%s\n", error.c_str());
        return -1.0;
    }
    const double took = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    return took / (mics * mic.getNumSamples() / rate) * 3600.0;
}

Samples webrtcNs (const Samples& in, double rate)
{
    std::unique_ptr<webrtc::AudioProcessing> apm (webrtc::AudioProcessing::Create());
    apm->noise_suppression()->set_level (webrtc::NoiseSuppression::kHigh);
    apm->noise_suppression()->Enable (true);
    const webrtc::StreamConfig config ((int) rate, 1, false);
    const size_t frame = (size_t) rate / 100;
    Samples out (in.size(), 0.0f);
    for (size_t at = 0; at + frame <= in.size(); at += frame)
    {
        const float* src = in.data() + at;
        float* dst = out.data() + at;
        apm->ProcessStream (&src, config, config, &dst);
    }
    return out;
}

/** Steady room noise at levelDb RMS: pink (equal power in every octave: one-pole low-passed
    noises an octave apart, each weighted by its corner), brown (a rumble, falling 6 dB an octave
    above 20 Hz) or hum (a fan: its 100 Hz blade tone and five harmonics, and noise falling above
    300 Hz, half the power each). Empty for another colour. */
Samples roomNoise (const std::string& colour, size_t length, double rate, double levelDb)
{
    std::vector<std::pair<double, double>> bands; // corner (Hz), weight (amplitude below the corner)
    int harmonics = 0;
    if (colour == "pink")
        for (double corner = 20.0; corner < rate / 2.0; corner *= 2.0)
            bands.push_back ({ corner, 1.0 / std::sqrt (corner) });
    else if (colour == "brown")
        bands.push_back ({ 20.0, 1.0 });
    else if (colour == "hum")
        bands.push_back ({ 300.0, 1.0 }), harmonics = 6;
    else
        return {};

    const auto toUnitRms = [] (Samples& x) {
        double sum = 0.0;
        for (const float s : x)
            sum += (double) s * s;
        const double gain = 1.0 / std::sqrt (std::max (1e-30, sum / (double) x.size()));
        for (auto& s : x)
            s = (float) (s * gain);
    };
    std::mt19937 rng (11);
    std::normal_distribution<double> gauss (0.0, 1.0);
    Samples noise (length, 0.0f), tones (length, 0.0f);
    for (const auto& [corner, weight] : bands)
    {
        const double pole = std::exp (-2.0 * M_PI * corner / rate);
        double y = 0.0;
        for (auto& s : noise)
            s += (float) (weight * (y = pole * y + (1.0 - pole) * gauss (rng)));
    }
    toUnitRms (noise);
    for (int h = 1; h <= harmonics; ++h)
    {
        const double phase = std::uniform_real_distribution<double> (0.0, 2.0 * M_PI) (rng);
        for (size_t i = 0; i < length; ++i)
            tones[i] += (float) (std::sin (2.0 * M_PI * 100.0 * h * (double) i / rate + phase) / h);
    }
    if (harmonics > 0)
        toUnitRms (tones);
    const double gain = std::pow (10.0, levelDb / 20.0) * (harmonics > 0 ? std::sqrt (0.5) : 1.0);
    for (size_t i = 0; i < length; ++i)
        noise[i] = (float) (gain * (noise[i] + tones[i]));
    return noise;
}

/** Runs ffmpeg's filter over the samples through raw float files. */
Samples ffmpegFilter (const Samples& in, double rate, const std::string& filter)
{
    const std::string dir = "/tmp/parlo-denoise-" + std::to_string ((long) getpid());
    std::system (("mkdir -p " + dir).c_str());
    {
        std::ofstream f (dir + "/in.f32", std::ios::binary);
        f.write ((const char*) in.data(), (std::streamsize) (in.size() * sizeof (float)));
    }
    const auto r = std::to_string ((int) rate);
    const auto cmd = "ffmpeg -v error -y -threads 1 -filter_threads 1 -f f32le -ar " + r + " -ac 1 -i " + dir + "/in.f32 -af '" + filter + "'"
                     + " -f f32le -ar " + r + " -ac 1 " + dir + "/out.f32";
    Samples out (in.size(), 0.0f);
    if (std::system (cmd.c_str()) != 0)
        return {};
    std::ifstream f (dir + "/out.f32", std::ios::binary);
    f.read ((char*) out.data(), (std::streamsize) (out.size() * sizeof (float)));
    std::system (("rm -rf " + dir).c_str());
    return out;
}

int lagOf (const Samples& in, const Samples& out, double rate)
{
    // Two seconds of the loudest part, lags up to 100 ms.
    const size_t from = (size_t) (2.0 * rate), n = (size_t) (2.0 * rate);
    int best = 0;
    double bestSum = -1e300;
    for (int lag = 0; lag < (int) (0.1 * rate); ++lag)
    {
        double sum = 0.0;
        for (size_t i = from; i < from + n && i + (size_t) lag < out.size(); ++i)
            sum += (double) in[i] * out[i + (size_t) lag];
        if (sum > bestSum)
            bestSum = sum, best = lag;
    }
    return best;
}

/** Share (%) of the speech steps within 10 dB of their mean that come out more than 3 dB lower. */
double dentedPercent (const Samples& in, const Samples& out, const std::vector<char>& steps, size_t stepSamples, int lag)
{
    std::vector<double> pin, pout;
    double mean = 0.0;
    for (size_t j = 0; j < steps.size(); ++j)
        if (steps[j] != 0 && (j + 1) * stepSamples + (size_t) lag <= out.size())
        {
            double a = 0.0, b = 0.0;
            for (size_t i = j * stepSamples; i < (j + 1) * stepSamples; ++i)
                a += (double) in[i] * in[i], b += (double) out[i + (size_t) lag] * out[i + (size_t) lag];
            pin.push_back (a), pout.push_back (b), mean += a;
        }
    mean /= (double) std::max<size_t> (1, pin.size());
    int loud = 0, dented = 0;
    for (size_t j = 0; j < pin.size(); ++j)
        if (pin[j] >= 0.1 * mean)
            ++loud, dented += pout[j] < 0.5 * pin[j] ? 1 : 0;
    return 100.0 * dented / std::max (1, loud);
}

double powerOver (const Samples& s, const std::vector<char>& steps, size_t stepSamples, int lag)
{
    double sum = 0.0;
    size_t count = 0;
    for (size_t j = 0; j < steps.size(); ++j)
        if (steps[j] != 0)
            for (size_t i = j * stepSamples; i < (j + 1) * stepSamples; ++i)
                if (i + (size_t) lag < s.size())
                {
                    sum += (double) s[i + (size_t) lag] * s[i + (size_t) lag];
                    ++count;
                }
    return count > 0 ? sum / (double) count : 0.0;
}
} // namespace

int main (int argc, char** argv)
{
    double seconds = 60.0, noiseDb = -50.0;
    std::string only, anlmdnStrength = "1", colour = "white";
    int mics = 0;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string a = argv[i];
        if (a == "--seconds") seconds = std::atof (argv[i + 1]);
        else if (a == "--noise") noiseDb = std::atof (argv[i + 1]);
        else if (a == "--only") only = argv[i + 1];
        else if (a == "--anlmdn") anlmdnStrength = argv[i + 1];
        else if (a == "--mics") mics = std::atoi (argv[i + 1]);
        else if (a == "--colour") colour = argv[i + 1];
    }
    if (colour != "white" && roomNoise (colour, 1, 16000.0, noiseDb).empty())
    {
        std::fprintf (stderr, "unknown noise colour %s (white, pink, brown or hum)\n", colour.c_str());
        return 1;
    }

    struct Candidate
    {
        std::string name;
        std::function<Samples (const Samples&, double)> run;
    };
    std::vector<Candidate> candidates {
        { "parlo", parlo },
        { "speexdsp", [] (const Samples& s, double r) { return speex (s, r); } },
        { "webrtc", webrtcNs },
        { "speex-15", [] (const Samples& s, double r) { return speex (s, r, -15); } },
    };
    const auto floor = std::to_string ((int) std::lrint (noiseDb));
    const std::pair<std::string, std::string> ffmpegRows[] {
        { "afftdn", "afftdn=nr=30:nf=" + floor },
        { "afftdn-tn", "afftdn=nr=30:nf=-80:tn=1" },
        { "afftdn-tr", "afftdn=nr=30:nf=-80:tn=1:tr=1" },
        { "afftdn-sn", "asendcmd=0 afftdn sn start,asendcmd=0.25 afftdn sn stop,afftdn=nr=30:nf=" + floor },
        { "anlmdn", "anlmdn=s=" + anlmdnStrength },
    };
    for (const auto& [name, filter] : ffmpegRows)
        candidates.push_back ({ name, [filter] (const Samples& s, double r) { return ffmpegFilter (s, r, filter); } });

    std::printf ("%-9s %6s %8s %8s %8s %6s %10s\n", "name", "rate", "pauses", "speech", "dented", "lag", "s/hour");
    for (const double rate : { 16000.0, 48000.0 })
    {
        auto setup = parlotest::uniformSetup (2, seconds, 15.0, 3.0, 7);
        setup.sampleRate = rate;
        setup.noiseDb = noiseDb;
        const auto conversation = parlotest::makeConversation (setup);
        const auto& mic = conversation.mics[0];
        Samples in (mic.getReadPointer (0), mic.getReadPointer (0) + mic.getNumSamples());
        if (colour != "white")
        {
            // The voices as the mic hears them, over the other noise instead of the fixture's white.
            in = roomNoise (colour, in.size(), rate, noiseDb);
            for (int k = 0; k < setup.talkers; ++k)
            {
                const auto voice = conversation.componentIn (k, 0);
                for (size_t i = 0; i < in.size(); ++i)
                    in[i] += voice[i];
            }
        }

        // Pauses: nobody talks within 150 ms; own speech: talker 0 alone.
        const int steps = conversation.steps();
        std::vector<char> pauses ((size_t) steps, 0), speech ((size_t) steps, 0);
        const auto solo = conversation.soloTalker();
        for (int j = 200; j < steps; ++j)
        {
            bool quiet = true;
            for (int k = std::max (0, j - 15); k < std::min (steps, j + 16) && quiet; ++k)
                for (const auto& t : conversation.truth)
                    quiet = quiet && t[(size_t) k] == 0;
            pauses[(size_t) j] = quiet ? 1 : 0;
            speech[(size_t) j] = solo[(size_t) j] == 0 ? 1 : 0;
        }
        const auto stepSamples = (size_t) (rate / 100.0);

        for (const auto& c : candidates)
        {
            if (! only.empty() && c.name != only)
                continue;
            const auto started = std::chrono::steady_clock::now();
            const auto out = c.run (in, rate);
            const double took = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
            if (out.empty())
            {
                std::printf ("%-9s %6d  failed\n", c.name.c_str(), (int) rate);
                continue;
            }
            const int lag = lagOf (in, out, rate);
            const double down = 10.0 * std::log10 (powerOver (in, pauses, stepSamples, 0) / std::max (1e-20, powerOver (out, pauses, stepSamples, lag)));
            const double moved = 10.0 * std::log10 (powerOver (out, speech, stepSamples, lag) / powerOver (in, speech, stepSamples, 0));
            std::printf ("%-9s %6d %8.1f %8.2f %8.1f %6d %10.1f\n", c.name.c_str(), (int) rate, down, moved, dentedPercent (in, out, speech, stepSamples, lag), lag,
                         took / seconds * 3600.0);
        }
    }
    if (mics > 0)
    {
        auto setup = parlotest::uniformSetup (2, seconds, 15.0, 3.0, 7);
        setup.noiseDb = noiseDb;
        const auto mic = parlotest::makeConversation (setup).mics[0];
        std::printf ("\n%d mics at 48 kHz, s per hour of mic: one after another %.1f, side by side on %u cores %.1f\n", mics,
                     sessionCost (mic, setup.sampleRate, mics, 1), std::thread::hardware_concurrency(), sessionCost (mic, setup.sampleRate, mics, 0));
    }
    return 0;
}
