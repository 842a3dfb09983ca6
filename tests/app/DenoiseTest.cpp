// --denoise: on a generated conversation with steady noise of a known level, the noise in the
// pauses goes down, each talker's speech keeps its level, the tracks still add up to the mix,
// and no talker is cut more than without it (offline and live, at 16 and 48 kHz).

#include "fixtures/Conversation.h"
#include "app/Denoiser.h"
#include "support/MixFolder.h"

#include <gtest/gtest.h>

#include <cmath>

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
