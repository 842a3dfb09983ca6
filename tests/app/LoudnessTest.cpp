// Loudness: the targets the command line takes, the meter, voice levelling, the true-peak
// limiter and pass 2 from float temporaries to the final files, checked on the written files
// with libebur128 (the measure the ceiling is promised against).

#include "app/Loudness.h"
#include "app/PassTracks.h"
#include "app/OutputTransaction.h"
#include "app/OutputWriter.h"
#include "fixtures/Conversation.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

#include <ebur128.h>

#include <cmath>
#include <random>

namespace
{
using parloapp::LoudnessMeter;
using parloapp::TruePeakLimiter;

// A file that no registered format can open gives a buffer with no channels and no samples, not a
// failure here; a length check at the caller is what catches it.
juce::AudioBuffer<float> readAll (const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    juce::AudioBuffer<float> audio;
    if (reader != nullptr)
    {
        // The buffer is sized from the reader first, because read fills existing memory and does
        // not grow it. Integer formats come back scaled to float, so 16-bit, 24-bit and float
        // files can be compared directly.
        audio.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
        reader->read (&audio, 0, (int) reader->lengthInSamples, 0, true, true);
    }
    return audio;
}

struct Measure
{
    double lufs, lra, truePeak;
};

// The first option turns the true-peak measure on; without it truePeakDbtp gives NaN. The second
// leaves the meter on the calling thread.
Measure measure (const juce::AudioBuffer<float>& audio, double rate = 48000.0)
{
    LoudnessMeter meter (rate, audio.getNumChannels(), { true, false });
    meter.add (audio, audio.getNumSamples());
    return { meter.integratedLufs(), meter.loudnessRangeLu(), meter.truePeakDbtp() };
}

// Writes the same sine to each channel. peakDb is the level of the crest, not of the RMS, which
// lies 3.01 dB lower; phase is in radians.
juce::AudioBuffer<float> sine (int channels, double seconds, double hz, double peakDb, double rate = 48000.0, double phase = 0.0)
{
    juce::AudioBuffer<float> b (channels, (int) (seconds * rate));
    // Decibels to amplitude: -20 dB gives 0.1, and 0 dB gives 1.0.
    const auto a = std::pow (10.0, peakDb / 20.0);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample (c, i, (float) (a * std::sin (2.0 * M_PI * hz * i / rate + phase)));
    return b;
}

// Runs the limiter over a whole buffer in blocks and returns the output with the latency removed.
juce::AudioBuffer<float> limitWhole (TruePeakLimiter& limiter, const juce::AudioBuffer<float>& input, int block,
                                     std::vector<float>* curve = nullptr, double rate = 48000.0)
{
    // Parameters must be set before this call, and block is the longest block the loop below will
    // hand over. The latency is read after prepare, when the rate is known.
    limiter.prepare ({ rate, (juce::uint32) block, (juce::uint32) input.getNumChannels() });
    const int latency = limiter.getLatencySamples();
    // The limiter's output comes late by its latency, so the input is followed by that many zeros;
    // without them the last samples would still be inside the limiter at the end.
    const int total = input.getNumSamples() + latency;
    juce::AudioBuffer<float> stream (input.getNumChannels(), total);
    stream.clear();
    for (int c = 0; c < input.getNumChannels(); ++c)
        stream.copyFrom (c, 0, input, c, 0, input.getNumSamples());
    if (curve != nullptr)
        curve->clear();
    for (int at = 0; at < total; at += block)
    {
        const int n = std::min (block, total - at);
        // The view points into stream's own memory, so the replacing context writes the limited
        // samples straight back there. The last block may be shorter than the rest.
        juce::AudioBuffer<float> view (stream.getArrayOfWritePointers(), stream.getNumChannels(), at, n);
        juce::dsp::AudioBlock<float> audioBlock (view);
        limiter.process (juce::dsp::ProcessContextReplacing<float> (audioBlock));
        // The curve is read from its start after each call, n values for the n samples just
        // processed, so it has to be collected block by block.
        if (curve != nullptr)
            curve->insert (curve->end(), limiter.getGainCurve(), limiter.getGainCurve() + n);
    }
    juce::AudioBuffer<float> out (input.getNumChannels(), input.getNumSamples());
    for (int c = 0; c < input.getNumChannels(); ++c)
        out.copyFrom (c, 0, stream, c, latency, input.getNumSamples());
    // Audio and curve lose the same number of leading entries, so curve[i] is the gain that was
    // applied to input sample i.
    if (curve != nullptr)
        curve->erase (curve->begin(), curve->begin() + latency);
    return out;
}

// Built once, on first use, and shared by the tests below. It is const because a test that changed
// it would change the input of the others; those that need another signal copy or mix it.
const parlotest::Conversation& conversation()
{
    static const auto c = []
    {
        auto setup = parlotest::uniformSetup (3, 40.0, 15.0, 3.0, 5);
        setup.voiceDb = { -14.0, -26.0, -20.0 };
        return parlotest::makeConversation (setup);
    }();
    return c;
}

// The name is one that does not exist yet, so leftovers of an earlier run are not picked up.
// Deleting the folder is left to the caller.
juce::File scratchFolder()
{
    auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("parlo-loudness", "");
    folder.createDirectory();
    return folder;
}
} // namespace

//==============================================================================
TEST (LoudnessTargets, AbsurdValuesAreRefusedWithOneSentence)
{
    struct Case
    {
        bool truePeak;
        const char* text;
        bool accepted;
    };
    // Both ends of a range are accepted: -70 to 0 for the loudness target, -20 to 0 for the true
    // peak. Text that is no number and empty text are refused as well as values outside.
    const Case cases[] = {
        { false, "-16", true }, { false, "-70", true }, { false, "0", true }, { false, "5", false },
        { false, "-70.5", false }, { false, "loud", false }, { true, "-1", true }, { true, "-20", true },
        { true, "0", true }, { true, "3", false }, { true, "-21", false }, { true, "", false },
    };
    for (const auto& c : cases)
    {
        // 99 lies outside both ranges, so a parser that reports success without storing its result
        // fails the comparison below.
        float value = 99.0f;
        std::string error;
        const bool ok = c.truePeak ? parloapp::parseTruePeakCeiling (c.text, value, error) : parloapp::parseLoudnessTarget (c.text, value, error);
        EXPECT_EQ (ok, c.accepted) << c.text;
        if (ok)
        {
            EXPECT_FLOAT_EQ (value, std::stof (c.text));
            EXPECT_TRUE (error.empty());
        }
        else
        {
            const std::string head = c.truePeak ? parloapp::truePeakLimitsSentence : parloapp::loudnessLimitsSentence;
            // The refusal is the sentence with the limits, then the rejected text as it was typed,
            // for instance: , not 'loud'.
            EXPECT_EQ (error, head + ", not '" + c.text + "'.");
        }
    }
}

TEST (LoudnessTargets, GainReachesTheTargetAndSilenceGetsNone)
{
    // The gain is the target minus the measured loudness: -16 - (-24) = 8 dB. Silence measures
    // minus infinity, which no finite gain can lift, so the result is empty and must be tested
    // before it is dereferenced.
    EXPECT_FLOAT_EQ (*parloapp::loudnessGainDb (-24.0, -16.0f), 8.0f);
    EXPECT_FLOAT_EQ (*parloapp::loudnessGainDb (-10.5, -16.0f), -5.5f);
    EXPECT_FALSE (parloapp::loudnessGainDb (-std::numeric_limits<double>::infinity(), -16.0f).has_value());
}

//==============================================================================
// EBU Tech 3341 case 1 and its mono counterpart, Tech 3342's two-level range, and silence.
TEST (LoudnessMeter, MeasuresTheEbuReferenceSignals)
{
    // The mean square of a sine is 3 dB under its peak, and adding two equal channels gives those
    // 3 dB back, so a peak of -23 dBFS reads -23 LUFS. The single channel further down lacks that
    // sum and reads -26.
    const auto stereo = measure (sine (2, 20.0, 1000.0, -23.0));
    EXPECT_NEAR (stereo.lufs, -23.0, 0.1);
    EXPECT_NEAR (stereo.truePeak, -23.0, 0.05);

    const auto mono = measure (sine (1, 20.0, 1000.0, -23.0));
    EXPECT_NEAR (mono.lufs, -26.0, 0.1) << "one channel at weight 1, as libebur128 and ffmpeg measure mono";

    // 20 s at -20 LUFS and then 20 s at -30 LUFS. The range is taken between a low and a high
    // percentile of the short-term loudness; these fall on the two plateaus, which gives 10 LU.
    juce::AudioBuffer<float> steps (2, 40 * 48000);
    const auto loud = sine (2, 20.0, 1000.0, -20.0), quiet = sine (2, 20.0, 1000.0, -30.0);
    for (int c = 0; c < 2; ++c)
    {
        steps.copyFrom (c, 0, loud, c, 0, loud.getNumSamples());
        steps.copyFrom (c, loud.getNumSamples(), quiet, c, 0, quiet.getNumSamples());
    }
    EXPECT_NEAR (measure (steps).lra, 10.0, 0.1);

    juce::AudioBuffer<float> silence (1, 48000 * 5);
    // A new AudioBuffer has undefined contents, so silence has to be written explicitly.
    silence.clear();
    LoudnessMeter meter (48000.0, 1);
    meter.add (silence, silence.getNumSamples());
    EXPECT_TRUE (std::isinf (meter.integratedLufs()) && meter.integratedLufs() < 0.0);
    // Silence has no range to speak of, and the meter answers 0 instead of NaN or an infinity,
    // while loudness and sample peak are both infinite.
    EXPECT_EQ (meter.loudnessRangeLu(), 0.0);
    EXPECT_TRUE (std::isinf (meter.samplePeakDbfs()));
    EXPECT_TRUE (std::isnan (meter.truePeakDbtp())) << "true peak was not asked for";
}

// The meter weighs and gates on its own (libebur128 is four times slower at it); libebur128,
// fed the same audio, is the reference it must agree with.
TEST (LoudnessMeter, AgreesWithLibebur128)
{
    auto reference = [] (const juce::AudioBuffer<float>& audio, double rate)
    {
        const int channels = audio.getNumChannels();
        auto* st = ebur128_init ((unsigned) channels, (unsigned long) rate, EBUR128_MODE_I | EBUR128_MODE_LRA);
        // libebur128 takes interleaved frames, JUCE keeps one array per channel. In stereo, sample
        // 3 of channel 1 goes to index 3 * 2 + 1 = 7. The count passed on is in frames, not in
        // single samples.
        std::vector<float> frames ((size_t) (audio.getNumSamples() * channels));
        for (int i = 0; i < audio.getNumSamples(); ++i)
            for (int c = 0; c < channels; ++c)
                frames[(size_t) (i * channels + c)] = audio.getSample (c, i);
        ebur128_add_frames_float (st, frames.data(), (size_t) audio.getNumSamples());
        std::pair<double, double> lufsAndRange;
        ebur128_loudness_global (st, &lufsAndRange.first);
        ebur128_loudness_range (st, &lufsAndRange.second);
        ebur128_destroy (&st);
        return lufsAndRange;
    };

    std::mt19937 random (7);
    std::normal_distribution<float> noise (0.0f, 0.1f);
    juce::AudioBuffer<float> gaps (1, 30 * 44100); // noise bursts, silences and a rumble
    // The signal changes once a second: seconds 3, 7, 11 and so on are fully silent, the others
    // carry noise at one to five times the base level plus a sine of about 21 Hz. That exercises
    // the gates, the level changes and the low end of the weighting together.
    for (int i = 0; i < gaps.getNumSamples(); ++i)
        gaps.setSample (0, i, (i / 44100) % 4 == 3 ? 0.0f : noise (random) * (float) (1 + (i / 44100) % 5) + 0.3f * (float) std::sin (i * 0.003));
    juce::AudioBuffer<float> steps (2, 40 * 96000);
    // 60 Hz and 9 kHz lie where the loudness weighting treats a signal differently from 1 kHz, so
    // a filter that is wrong for 96 kHz shows here although a mid-range tone might hide it.
    const auto loud = sine (2, 20.0, 60.0, -12.0, 96000.0), quiet = sine (2, 20.0, 9000.0, -31.0, 96000.0, 1.0);
    for (int c = 0; c < 2; ++c)
    {
        steps.copyFrom (c, 0, loud, c, 0, loud.getNumSamples());
        steps.copyFrom (c, loud.getNumSamples(), quiet, c, 0, quiet.getNumSamples());
    }
    struct Case
    {
        const char* what;
        const juce::AudioBuffer<float>* audio;
        double rate;
    };
    const auto speech = conversation().mics[1];
    // 0.35 s does not fill one 400 ms gating block, so there is nothing to integrate and both
    // sides must report minus infinity.
    const auto shortSine = sine (1, 0.35, 440.0, -20.0);
    for (const auto& c : { Case { "speech", &speech, 48000.0 }, Case { "gaps at 44.1 kHz", &gaps, 44100.0 },
                           Case { "stereo steps at 96 kHz", &steps, 96000.0 }, Case { "shorter than a block", &shortSine, 48000.0 } })
    {
        LoudnessMeter meter (c.rate, c.audio->getNumChannels());
        meter.add (*c.audio, c.audio->getNumSamples());
        const auto [lufs, range] = reference (*c.audio, c.rate);
        // The difference of two infinities is NaN, which no tolerance can judge, so this case
        // checks for infinity and its sign instead.
        if (std::isinf (lufs))
            EXPECT_TRUE (std::isinf (meter.integratedLufs()) && meter.integratedLufs() < 0.0) << c.what;
        else
            EXPECT_NEAR (meter.integratedLufs(), lufs, 0.001) << c.what;
        EXPECT_NEAR (meter.loudnessRangeLu(), range, 0.001) << c.what;
    }
}

// Feeds one meter in a single call and a second one, with its own thread, in blocks of changing
// length. Block lengths run 1, 4, 13, 40 and on, and the modulus keeps them from 1 to 70001, so
// the cuts fall at irregular places in the meter's windows.
TEST (LoudnessMeter, OwnThreadMeasuresTheSameInAnyBlocks)
{
    const auto& mic = conversation().mics[0];
    LoudnessMeter direct (48000.0, 1), threaded (48000.0, 1, { false, true });
    direct.add (mic, mic.getNumSamples());
    for (int at = 0, block = 1; at < mic.getNumSamples(); at += block, block = block * 3 % 70001 + 1)
    {
        const int n = std::min (block, mic.getNumSamples() - at);
        const float* p = mic.getReadPointer (0, at);
        threaded.add (&p, n);
    }
    // The results are read straight after the last add, without an explicit wait, so they have to
    // include what the meter's thread had still to measure at that moment.
    EXPECT_EQ (threaded.samplesMeasured(), mic.getNumSamples());
    // EXPECT_DOUBLE_EQ allows a few units in the last place, so where the blocks were cut must not
    // influence the sums.
    EXPECT_DOUBLE_EQ (threaded.integratedLufs(), direct.integratedLufs());
    EXPECT_DOUBLE_EQ (threaded.loudnessRangeLu(), direct.loudnessRangeLu());
    EXPECT_DOUBLE_EQ (threaded.samplePeakDbfs(), direct.samplePeakDbfs());
}

//==============================================================================
TEST (VoiceLevelling, GainsGoToTheMedianClampedAndSkipTracksWithoutSpeech)
{
    const double inf = std::numeric_limits<double>::infinity();
    struct Case
    {
        std::vector<double> lufs;
        std::vector<float> gains;
    };
    // An even count takes the mean of the two middle values: -20 and -30 give -25. Minus infinity
    // stands for a track without speech; it is left out of the median and gets 0 dB. In the fourth
    // case the median is -20, so the track at -60 would need +40 dB and is held at +20.
    const Case cases[] = {
        { { -20, -30, -25 }, { -5, 5, 0 } },
        { { -20, -30 }, { -5, 5 } },
        { { -20, -inf, -30 }, { -5, 0, 5 } },
        { { -10, -60, -20 }, { -10, 20, 0 } },
        { { -23 }, { 0 } },
        { { -inf, -inf }, { 0, 0 } },
    };
    for (const auto& c : cases)
    {
        const auto gains = parloapp::voiceGainsDb (c.lufs);
        ASSERT_EQ (gains.size(), c.gains.size());
        for (size_t t = 0; t < gains.size(); ++t)
            EXPECT_FLOAT_EQ (gains[t], c.gains[t]) << "case of " << c.lufs.size() << " tracks, track " << t;
    }
}

// Voices at -14, -26 and -20 dBFS in their own mics, with each other's bleed 15 dB down and room
// noise: measured over their solo steps, the gains bring all three to the middle one.
TEST (VoiceLevelling, BringsTalkersToTheSameSpeechLoudness)
{
    const auto& c = conversation();
    const auto solo = c.soloTalker();
    // Turns the talker per step into one mask per track. A negative entry names no single talker,
    // so that step stays 0 in all three masks and does not count for anyone.
    std::vector<std::vector<char>> soloSteps (3, std::vector<char> (solo.size(), 0));
    for (size_t s = 0; s < solo.size(); ++s)
        if (solo[s] >= 0)
            soloSteps[(size_t) solo[s]][s] = 1;

    const std::vector<const juce::AudioBuffer<float>*> tracks = { &c.mics[0], &c.mics[1], &c.mics[2] };
    // The masks go by steps of 480 samples, which is 10 ms at 48 kHz; this length must match the
    // steps of soloTalker, or the masks would point at other audio.
    const auto gains = parloapp::levelVoices (tracks, soloSteps, 48000.0, 480, 1);
    ASSERT_EQ (gains.size(), 3u);
    // The median of -14, -26 and -20 is -20, hence -6, +6 and 0 dB. The half decibel of tolerance
    // leaves room for bleed, room noise and the difference between the generated voices.
    EXPECT_NEAR (gains[0], -6.0f, 0.5f);
    EXPECT_NEAR (gains[1], 6.0f, 0.5f);
    EXPECT_NEAR (gains[2], 0.0f, 0.5f);

    // Someone who never talks alone, or too briefly to judge, stays where they are.
    auto fewSteps = soloSteps;
    fewSteps[1].assign (fewSteps[1].size(), 0);
    // 200 steps of 10 ms are marked by position, whoever talks in them. This leaves track 0 as the
    // one track with enough speech, so the median is its own loudness and its gain is 0 too.
    std::fill_n (fewSteps[2].begin(), 200, 1); // 2 s
    std::fill (fewSteps[2].begin() + 200, fewSteps[2].end(), 0);
    const auto kept = parloapp::levelVoices (tracks, fewSteps, 48000.0, 480, 1);
    EXPECT_EQ (kept[1], 0.0f);
    EXPECT_EQ (kept[2], 0.0f);
    EXPECT_EQ (kept[0], 0.0f) << "one measured talker has no one to be levelled with";
}

//==============================================================================
TEST (TruePeakLimiter, UnderTheCeilingItOnlyDelaysAndApplyTheGain)
{
    const auto input = sine (2, 2.0, 440.0, -12.0);
    TruePeakLimiter limiter;
    // The order is gain, then ceiling. The sine peaks at -12 dBFS, and with 3 dB of gain at -9,
    // well under -1, so nothing may be limited.
    limiter.setParameters ({ 3.0f, -1.0f });
    std::vector<float> curve;
    const auto out = limitWhole (limiter, input, 1000, &curve);
    // The comparisons below are exact, so the gain is computed in single precision, and each
    // sample may meet one multiplication by it and nothing more.
    const float gain = std::pow (10.0f, 3.0f / 20.0f);
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < input.getNumSamples(); ++i)
            ASSERT_EQ (out.getSample (c, i), input.getSample (c, i) * gain) << i;
    for (float g : curve)
        ASSERT_EQ (g, gain);
    // The reduction counts what limiting takes off, not the fixed gain: it is 0 although the curve
    // stands at about 1.41. The input's true peak, in contrast, is taken after the gain: -12 + 3 =
    // -9.
    EXPECT_EQ (limiter.getMaxReductionDb(), 0.0f);
    EXPECT_NEAR (limiter.getInputTruePeakDbtp(), -9.0f, 0.01f);
    EXPECT_LT (limiter.getLatencySamples(), 48 * 8) << "a look-ahead of a few ms";
}

// Blocks of any size give the same output, with a side chain steering too (its windows reach
// back into the block before).
TEST (TruePeakLimiter, AnyBlockSizeGivesTheSameOutput)
{
    auto input = sine (1, 1.0, 3000.0, 0.0, 48000.0, 0.3);
    // The amplitude rises from 0.2 to 2.0 while the side chain stays at 1.41. The two cross after
    // roughly two thirds of the buffer, so the side chain steers first and the input near the end.
    input.applyGainRamp (0, input.getNumSamples(), 0.2f, 2.0f);
    const auto side = sine (1, 1.0, 5100.0, 3.0, 48000.0, 1.0); // louder than the input: it sets the gain
    const int n = input.getNumSamples();

    auto run = [&] (int block, std::vector<float>& curve)
    {
        // A new limiter for each run, so no delay line or gain state carries over from one block
        // size to the next.
        TruePeakLimiter limiter;
        limiter.setSidechainChannels (1);
        limiter.prepare ({ 48000.0, (juce::uint32) block, 1 });
        auto out = input;
        curve.clear();
        for (int at = 0; at < n; at += block)
        {
            const int len = std::min (block, n - at);
            float* p = out.getWritePointer (0, at);
            const float* s = side.getReadPointer (0, at);
            // The block is limited in place, while the side chain is read from the same position
            // and only steers the gain. The delay is not removed here; it is the same in each run
            // and cancels out in the comparison.
            limiter.process (&p, len, &s);
            curve.insert (curve.end(), limiter.getGainCurve(), limiter.getGainCurve() + len);
        }
        EXPECT_LT (limiter.getMaxReductionDb(), -3.0f);
        return out;
    };
    std::vector<float> reference, curve;
    const auto whole = run (4096, reference);
    for (int block : { 1, 7, 333 })
    {
        const auto out = run (block, curve);
        // Exact equality, not a tolerance: the result must not depend on where blocks end, even
        // when each block is a single sample and the look-ahead spans hundreds of them.
        for (int i = 0; i < n; ++i)
            ASSERT_EQ (out.getSample (0, i), whole.getSample (0, i)) << "block " << block << ", sample " << i;
        EXPECT_EQ (curve, reference);
    }
}

// Signals that make inter-sample peaks: a square wave, a quarter-rate sine between its samples
// (+3 dB over them), lone clicks, dense noise bursts and speech, all pushed well over the
// ceiling. libebur128 must find the output's true peak at or under the ceiling, and the
// limiter's own view of the input's true peak must be libebur128's.
TEST (TruePeakLimiter, KeepsLibebur128sTruePeakUnderTheCeiling)
{
    const int n = 48000 * 4;
    std::mt19937 random (3);
    std::normal_distribution<float> noise (0.0f, 0.3f);
    struct Case
    {
        const char* name;
        std::function<float (int)> signal;
        float gainDb;
    };
    const auto& speech = conversation().mics[0];
    // The square wave has a period of 48 samples, 1 kHz at this rate. The clicks come in pairs of
    // opposite sign every 4801 samples, so they fall at a different place in each 4096-sample
    // block.
    const Case cases[] = {
        { "square", [] (int i) { return (i / 24) % 2 == 0 ? 0.9f : -0.9f; }, 6.0f },
        { "quarter rate", [] (int i) { return (float) std::sin (M_PI / 2.0 * i + M_PI / 4.0); }, 2.0f },
        { "clicks", [] (int i) { return i % 4801 == 100 ? 1.0f : i % 4801 == 101 ? -0.8f : 0.0f; }, 4.0f },
        { "noise bursts", [&] (int i) { return (i / 2400) % 3 == 0 ? noise (random) : 0.0f; }, 10.0f },
        { "speech", [&] (int i) { return speech.getSample (0, i); }, 20.0f },
    };
    for (const auto& c : cases)
    {
        // The signal is generated once per case and used for both ceilings. The noise case draws
        // from a running generator, so calling it again would give other samples.
        juce::AudioBuffer<float> input (1, n);
        for (int i = 0; i < n; ++i)
            input.setSample (0, i, c.signal (i));
        for (float ceiling : { -1.0f, -6.0f })
        {
            TruePeakLimiter limiter;
            limiter.setParameters ({ c.gainDb, ceiling });
            const auto out = limitWhole (limiter, input, 4096);
            EXPECT_LE (measure (out).truePeak, ceiling) << c.name;
            // Guards the test itself: a signal that never reached the ceiling would pass the check
            // above without any limiting.
            EXPECT_LT (limiter.getMaxReductionDb(), -0.5f) << c.name << " was meant to need limiting";

            // The limiter measures its input after the gain, so the reference gets the same gain
            // on a copy before it is measured.
            auto gained = input;
            gained.applyGain (std::pow (10.0f, c.gainDb / 20.0f));
            EXPECT_NEAR (limiter.getInputTruePeakDbtp(), measure (gained).truePeak, 0.001) << c.name;
        }
    }

    // libebur128 oversamples 2x from 96 kHz on; the detector follows it there too.
    for (double rate : { 44100.0, 96000.0 })
    {
        // A quarter-rate sine shifted by 45 degrees has its samples at 0.707 while the wave
        // between them reaches 1. With 3 dB of gain the true peak is +3 dBTP, 4 dB over the
        // ceiling, at either rate.
        auto input = sine (1, 2.0, rate / 4.0, 0.0, rate, M_PI / 4.0);
        TruePeakLimiter limiter;
        limiter.setParameters ({ 3.0f, -1.0f });
        const auto out = limitWhole (limiter, input, 4096, nullptr, rate);
        EXPECT_LE (measure (out, rate).truePeak, -1.0) << rate;
        input.applyGain (std::pow (10.0f, 3.0f / 20.0f));
        EXPECT_NEAR (limiter.getInputTruePeakDbtp(), measure (input, rate).truePeak, 0.001) << rate;
    }
}

// One click 6 dB over the ceiling: the gain glides down over the look-ahead, is exactly what
// the click needs when it passes, and glides back up; no step anywhere.
TEST (TruePeakLimiter, OpensBeforeThePeakAndReleasesSmoothly)
{
    juce::AudioBuffer<float> input (1, 48000 * 2);
    input.clear();
    const int click = 24000;
    // 1.78 is +5 dBFS, 6 dB above the default ceiling of -1 dBTP that this limiter keeps, as no
    // parameters are set.
    input.setSample (0, click, 1.78f);
    TruePeakLimiter limiter;
    std::vector<float> curve;
    limitWhole (limiter, input, 512, &curve);

    // The limiter aims 0.02 dB under its ceiling. -1.02 dB is an amplitude of about 0.889, and
    // divided by 1.78 that gives a gain of about 0.5.
    const float needed = std::pow (10.0f, (-1.0f - 0.02f) / 20.0f) / 1.78f;
    EXPECT_NEAR (curve[(size_t) click], needed, 0.002f);
    // The tolerance is lopsided on purpose: the gain may lie slightly under the needed one, but
    // hardly above it, since that would let the click through the ceiling.
    EXPECT_LE (curve[(size_t) click], needed * 1.0001f);
    EXPECT_LT (curve[(size_t) click - 48], 1.0f) << "already lower 1 ms before the click";
    EXPECT_EQ (curve[(size_t) click - 48 * 8], 1.0f) << "untouched 8 ms before it";
    float steepest = 0.0f;
    for (size_t i = 1; i < curve.size(); ++i)
        steepest = std::max (steepest, std::abs (curve[i] - curve[i - 1]));
    // At most 0.01 per sample means that the drop from 1 to 0.5 is spread over at least 50
    // samples, about 1 ms, so it cannot be a step.
    EXPECT_LT (steepest, 0.01f);
    EXPECT_GT (curve[(size_t) click + 4800], 0.75f) << "mostly back after 100 ms";
    EXPECT_EQ (curve.back(), 1.0f) << "all the way back 1.5 s later";
}

// The tracks, given the limiter's curve late by its latency (as the second pass gives it),
// still add up to the limited mix, in blocks longer and shorter than the delay.
TEST (TruePeakLimiter, TracksGivenTheCurveSumToTheMix)
{
    const auto& c = conversation();
    const int n = 48000 * 10, maxBlock = 2048;
    juce::AudioBuffer<float> mix (1, n);
    // addFrom adds to what is there, so the mix has to start from zeros.
    mix.clear();
    for (const auto& mic : c.mics)
        mix.addFrom (0, 0, mic, 0, 0, n);
    TruePeakLimiter limiter;
    limiter.setParameters ({ 16.0f, -1.0f });
    limiter.prepare ({ 48000.0, (juce::uint32) maxBlock, 1 });
    const int latency = limiter.getLatencySamples();
    std::vector<float> curve;
    // The sizes are used in turn; none may exceed the maximum given to prepare. Each call limits
    // the mix in place and appends its part of the curve, so the curve keeps the output's delayed
    // timing.
    const int blocks[] = { maxBlock, 7, 300, 1, 1500 };
    for (int at = 0, k = 0; at < n; ++k)
    {
        const int block = std::min (blocks[k % 5], n - at);
        float* m = mix.getWritePointer (0, at);
        limiter.process (&m, block);
        curve.insert (curve.end(), limiter.getGainCurve(), limiter.getGainCurve() + block);
        at += block;
    }
    // Without real limiting the curve would be a constant, and the sum below would prove nothing
    // about timing.
    ASSERT_LT (limiter.getMaxReductionDb(), -1.0f);
    float worst = 0.0f;
    // Output sample i is input sample i - latency times curve[i], so the tracks are read late by
    // the latency and the curve is not shifted. The curve already contains the 16 dB of gain, so
    // the tracks need no other. The first samples have no input to match and are skipped.
    for (int i = latency; i < n; ++i)
    {
        float sum = 0.0f;
        for (const auto& mic : c.mics)
            sum += mic.getSample (0, i - latency) * curve[(size_t) i];
        worst = std::max (worst, std::abs (sum - mix.getSample (0, i)));
    }
    EXPECT_LT (worst, 1e-6f);
}

//==============================================================================
// The limiter takes loudness off with the peaks; the forecast from the meter's 2 ms peaks and
// 100 ms energies says how much, so the gain it gives lands the limited mix on the target.
TEST (LoudnessForecast, LimitedMixLandsOnTheTarget)
{
    const auto& c = conversation();
    juce::AudioBuffer<float> mix (1, c.mics[0].getNumSamples());
    mix.clear();
    for (const auto& mic : c.mics)
        mix.addFrom (0, 0, mic, 0, 0, mix.getNumSamples());
    LoudnessMeter meter (48000.0, 1);
    meter.add (mix, mix.getNumSamples());

    TruePeakLimiter::Parameters unlimited { 3.0f, 0.0f };
    unlimited.ceilingDbtp = 20.0f; // clamped to 0 dBTP; the peaks stay under it at -3 dB
    unlimited.gainDb = -9.0f;
    // Loudness follows a plain gain decibel for decibel, so with no peak at the ceiling the
    // forecast must be the measured value minus 9.
    EXPECT_NEAR (meter.forecastLufs (unlimited), meter.integratedLufs() - 9.0, 0.002) << "no limiting: the gain alone";

    for (float target : { -19.0f, -16.0f, -14.0f })
    {
        TruePeakLimiter::Parameters p;
        // p supplies the ceiling and then receives the gain. The result is dereferenced without a
        // check because the mix contains speech; for silence it would be empty.
        p.gainDb = *meter.gainForTargetDb (target, p);
        // The plain difference between target and measurement would land too low once peaks are
        // cut, so the gain has to be larger than that by what the limiter removes.
        EXPECT_GT (p.gainDb, target - meter.integratedLufs()) << "the limiter takes some off at " << target;
        TruePeakLimiter limiter;
        limiter.setParameters (p);
        const auto landed = measure (limitWhole (limiter, mix, 8192));
        EXPECT_NEAR (landed.lufs, target, 0.05);
        EXPECT_LE (landed.truePeak, -1.0);
    }

    // A ceiling that leaves no room: the gain stops at the most it may add.
    TruePeakLimiter::Parameters tight;
    tight.ceilingDbtp = -20.0f;
    // With the ceiling at -20 dBTP a loudness of -10 is out of reach, so the search ends at its
    // cap: the plain difference plus 6 dB. A mix measured at -22, for instance, would get 12 + 6 =
    // 18 dB.
    EXPECT_FLOAT_EQ (*meter.gainForTargetDb (-10.0f, tight, 6.0f), (float) (-10.0 - meter.integratedLufs()) + 6.0f);
}

//==============================================================================
// Pass 2 end to end: three tracks in float temporaries, the mix metered, brought to -16 LUFS
// under -1 dBTP and written as 24-bit, float and 16-bit WAV.
class LoudnessPassTest : public ::testing::Test
{
protected:
    // Prepares what pass 1 would leave behind: the tracks, in memory and on the disk, and a meter
    // that has seen mix and tracks. The gain is worked out last, since it needs the finished
    // measurement.
    void SetUp() override
    {
        folder = scratchFolder();
        const auto& c = conversation();
        mix.setSize (1, c.mics[0].getNumSamples());
        mix.clear();
        for (int t = 0; t < 3; ++t)
        {
            held.push_back (parloapp::passTrackInMemory (1, mix.getNumSamples(), "mic" + std::to_string (t)));
            onDisk.push_back (parloapp::passTrackOnDisk (folder, 1, mix.getNumSamples(), "mic" + std::to_string (t)));
            for (auto* track : { held.back().get(), onDisk.back().get() })
            {
                // The way pass 1 will hand them over: in rendering-sized blocks.
                for (int at = 0; at < mix.getNumSamples(); at += 65536)
                {
                    const float* p = c.mics[(size_t) t].getReadPointer (0, at);
                    track->write (&p, std::min (65536, mix.getNumSamples() - at));
                }
                // A track has to be finished before the pass may read it. A fatal failure here
                // keeps the test body from running on incomplete tracks.
                ASSERT_TRUE (track->finish()) << track->error();
            }
            mix.addFrom (0, 0, c.mics[(size_t) t], 0, 0, mix.getNumSamples());
        }
        // No true peak, a thread of its own, and three tracks that are handed to add along with
        // the mix, one channel pointer per track.
        meter = std::make_unique<LoudnessMeter> (48000.0, 1, LoudnessMeter::Options { false, true, 3 });
        const float* tracks[] = { c.mics[0].getReadPointer (0), c.mics[1].getReadPointer (0), c.mics[2].getReadPointer (0) };
        meter->add (mix.getArrayOfReadPointers(), mix.getNumSamples(), tracks);
        // The default parameters set the ceiling of -1 dBTP that the written files are checked
        // against.
        gainDb = *meter->gainForTargetDb (-16.0f, {});
    }

    void TearDown() override
    {
        // The tracks go first, because those on the disk have their storage in the folder that is
        // deleted last.
        held.clear();
        onDisk.clear();
        folder.deleteRecursively();
    }

    // Appends six writers to outputs, three tracks and then three mixes. The pass holds plain
    // pointers to them, to the fixture's tracks and to the meter, so the caller must keep outputs
    // alive while the pass is used.
    parloapp::LoudnessPass pass (std::vector<std::unique_ptr<parloapp::OutputWriter>>& outputs, const juce::String& subfolder = {},
                                 bool fromDisk = false)
    {
        const auto into = subfolder.isEmpty() ? folder : folder.getChildFile (subfolder);
        into.createDirectory();
        parloapp::LoudnessPass p;
        p.gainDb = gainDb;
        p.meter = meter.get();
        for (int t = 0; t < 3; ++t)
        {
            p.tracks.push_back ((fromDisk ? onDisk : held)[(size_t) t].get());
            outputs.push_back (std::make_unique<parloapp::OutputWriter> (into.getChildFile ("track" + juce::String (t) + ".wav"), 48000.0, 1));
            p.trackOutputs.push_back (outputs.back().get());
        }
        for (auto format : { parloapp::SampleFormat::pcm24, parloapp::SampleFormat::float32, parloapp::SampleFormat::pcm16 })
        {
            // The number in the name is the format's enum value, which is how the tests find each
            // mix file again.
            outputs.push_back (std::make_unique<parloapp::OutputWriter> (into.getChildFile ("mix" + juce::String ((int) format) + ".wav"), 48000.0, 1,
                                                                         parloapp::OutputFormat { format }));
            p.mixOutputs.push_back (outputs.back().get());
        }
        return p;
    }

    juce::File folder;
    std::vector<std::unique_ptr<parloapp::PassTrack>> held, onDisk; // the same tracks in memory and on the disk
    // The plain sum of the three mics, before gain and limiting; its length is what the written
    // files are compared with.
    juce::AudioBuffer<float> mix;
    std::unique_ptr<LoudnessMeter> meter;
    float gainDb = 0.0f;
};

TEST_F (LoudnessPassTest, WrittenMixReachesTheTargetUnderTheCeilingAndTracksStillSumToIt)
{
    std::vector<std::unique_ptr<parloapp::OutputWriter>> outputs;
    auto p = pass (outputs);
    std::vector<double> reported;
    p.progress = [&] (double f) { reported.push_back (f); };
    parloapp::LoudnessOutcome outcome;
    std::string error;
    ASSERT_TRUE (parloapp::renderLoudnessPass (p, outcome, error)) << error;
    parloapp::OutputTransaction transaction;
    juce::String why;
    // Writers keep their audio in temporaries, so the files are read back by their final names
    // only after the commit.
    for (auto& o : outputs)
        ASSERT_TRUE (transaction.add (*o, why)) << why;
    ASSERT_TRUE (transaction.commit (why)) << why;
    EXPECT_EQ (outcome.samples, mix.getNumSamples());
    // Progress may not run backwards and must end at exactly 1.0, or a display that waits for
    // completion would never finish.
    EXPECT_TRUE (std::is_sorted (reported.begin(), reported.end()) && ! reported.empty() && reported.back() == 1.0);

    for (const char* name : { "mix1.wav", "mix2.wav", "mix0.wav" }) // 24-bit, float, 16-bit
    {
        const auto written = readAll (folder.getChildFile (name));
        // Equal length shows that the pass takes the limiter's delay out again and does not lose
        // the end of the mix.
        ASSERT_EQ (written.getNumSamples(), mix.getNumSamples()) << name;
        const auto m = measure (written);
        EXPECT_NEAR (m.lufs, -16.0, 0.05) << name;
        EXPECT_NEAR (outcome.estimatedLufs, m.lufs, 0.02) << name;
        // Measured on the file as read back, so rounding to 24 or 16 bits is included and may not
        // lift a peak over the ceiling either.
        EXPECT_LE (m.truePeak, -1.0) << name;
        std::cout << "[ figures  ] " << name << ": " << m.lufs << " LUFS (estimated " << outcome.estimatedLufs << "), true peak " << m.truePeak
                  << " dBTP; mix true peak before limiting " << outcome.inputTruePeakDbtp << " dBTP, deepest limiting " << outcome.maxReductionDb
                  << " dB\n";
    }

    const auto mix24 = readAll (folder.getChildFile ("mix1.wav"));
    std::vector<juce::AudioBuffer<float>> tracks;
    for (int t = 0; t < 3; ++t)
    {
        tracks.push_back (readAll (folder.getChildFile ("track" + juce::String (t) + ".wav")));
        EXPECT_LE (measure (tracks.back()).truePeak, -1.0) << "track " << t << " peaks over the mix where the others cancel it";
    }
    float worst = 0.0f;
    for (int i = 0; i < mix24.getNumSamples(); ++i)
        worst = std::max (worst, std::abs (tracks[0].getSample (0, i) + tracks[1].getSample (0, i) + tracks[2].getSample (0, i) - mix24.getSample (0, i)));
    // 8388608 is 2^23, so one 24-bit step is 1 / 8388608 of full scale. Three tracks and the mix,
    // each off by half a step, make two steps; the bound of four leaves the other two for the
    // float sums.
    EXPECT_LE (worst, 4.0f / 8388608.0f) << "four roundings of half a 24-bit step, and float rounding in the sums";
}

TEST_F (LoudnessPassTest, TracksKeptOnTheDiskGiveTheSameFilesAsTracksKeptInMemory)
{
    EXPECT_EQ (folder.findChildFiles (juce::File::findFiles, false).size(), 0) << "the kept tracks are in files no folder lists";
    std::vector<std::unique_ptr<parloapp::OutputWriter>> fromMemory, fromDisk;
    auto a = pass (fromMemory, "a");
    auto b = pass (fromDisk, "b", true); // same names, so the same dither
    // The other pass keeps the default thread count, so the comparison also shows that the number
    // of threads does not change the files.
    b.threads = 1;
    a.releaseTracks = true; // the memory goes as it is read, and nothing the outputs need with it
    parloapp::LoudnessOutcome outcome;
    std::string error;
    ASSERT_TRUE (parloapp::renderLoudnessPass (a, outcome, error)) << error;
    ASSERT_TRUE (parloapp::renderLoudnessPass (b, outcome, error)) << error;
    // A float sample takes 4 bytes, so under 4096 bytes means that fewer than 1024 samples remain
    // of a track many seconds long.
    for (auto* track : a.tracks)
        EXPECT_LT (track->bytesHeld(), 4096) << track->name();
    EXPECT_GT (b.tracks[0]->bytesHeld(), 0) << "kept when not asked to release";
    for (size_t i = 0; i < fromMemory.size(); ++i)
    {
        // Both writers must be finished before their temporaries are compared. The comparison is
        // byte by byte, headers included, and pairs the files by the order in which pass created
        // them.
        ASSERT_TRUE (fromMemory[i]->finish() && fromDisk[i]->finish());
        EXPECT_TRUE (fromMemory[i]->temporary().hasIdenticalContentTo (fromDisk[i]->temporary())) << i;
    }
}

TEST_F (LoudnessPassTest, KeptTracksThatAreTooLongUnfinishedOrUnevenAreReported)
{
    const float* p = mix.getReadPointer (0);
    // Room for 500 samples, then 1000 are written. The failure is remembered rather than thrown:
    // ok turns false, finish refuses, and the error names the track.
    auto small = parloapp::passTrackInMemory (1, 500, "short");
    small->write (&p, 1000);
    EXPECT_FALSE (small->ok());
    EXPECT_FALSE (small->finish());
    EXPECT_NE (small->error().find ("short"), std::string::npos) << small->error();

    auto other = parloapp::passTrackInMemory (1, 1000, "other");
    other->write (&p, 1000);
    std::vector<std::unique_ptr<parloapp::OutputWriter>> outputs;
    auto uneven = pass (outputs);
    // This track is full but not finished, which is the first reason to refuse it. After finish
    // the same pass fails for the second one, its 1000 samples against the far longer tracks
    // beside it.
    uneven.tracks[1] = other.get();
    parloapp::LoudnessOutcome outcome;
    std::string error;
    EXPECT_FALSE (parloapp::renderLoudnessPass (uneven, outcome, error)) << "not finished";
    EXPECT_NE (error.find ("other"), std::string::npos) << error;
    ASSERT_TRUE (other->finish());
    // Cleared so that the next search cannot find the track's name in the message of the first
    // failure.
    error.clear();
    EXPECT_FALSE (parloapp::renderLoudnessPass (uneven, outcome, error)) << "shorter than the others";
    EXPECT_NE (error.find ("other"), std::string::npos) << error;

    // The folder is never created, so no file can be opened in it. The call still returns an
    // object, and the failure is read from ok and error instead of from a null pointer.
    auto nowhere = parloapp::passTrackOnDisk (folder.getChildFile ("missing"), 1, 1000, "guest");
    EXPECT_FALSE (nowhere->ok());
    EXPECT_NE (nowhere->error().find ("guest"), std::string::npos) << nowhere->error();
}
