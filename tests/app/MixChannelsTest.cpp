// Mono or stereo: the mix is as wide as its widest input unless --channels says otherwise, the
// summary says when a stereo input decided it, a stereo track in a mono mix is folded so the
// tracks still add up to the mix, and --loudness podcast lands on -16 LUFS stereo, -19 mono.

#include "app/MixChannels.h"
#include "fixtures/Conversation.h"
#include "support/MixFolder.h"

#include <ebur128.h>
#include <gtest/gtest.h>

#include <cmath>

namespace
{
// Integrated loudness by libebur128, as a measure independent of the program's own meter. The
// library wants interleaved samples, hence channels in the inner loop, and a count of frames: 100
// stereo frames are 200 floats but are passed as 100.
double lufsOf (const juce::AudioBuffer<float>& audio, double rate)
{
    auto* state = ebur128_init ((unsigned) audio.getNumChannels(), (unsigned long) rate, EBUR128_MODE_I);
    std::vector<float> frames;
    for (int i = 0; i < audio.getNumSamples(); ++i)
        for (int c = 0; c < audio.getNumChannels(); ++c)
            frames.push_back (audio.getSample (c, i));
    ebur128_add_frames_float (state, frames.data(), (size_t) audio.getNumSamples());
    double l = 0.0;
    ebur128_loudness_global (state, &l);
    ebur128_destroy (&state);
    return l;
}
} // namespace

TEST (MixChannelsTest, TheMixIsAsWideAsAskedOrAsItsInputsAndTheTracksStillAddUp)
{
    parlotest::MixFolder mf ("parlo-channels");
    auto setup = parlotest::uniformSetup (2, 16.0, 15.0, 3.0, 7);
    setup.turns = { { 0, 0.5, 5.5 }, { 1, 6.0, 10.5 }, { 0, 11.0, 15.5 } };
    const auto conversation = parlotest::makeConversation (setup);
    const double rate = setup.sampleRate;
    parlotest::writeWav (mf.file ("host.wav"), conversation.mics[0], rate);
    parlotest::writeWav (mf.file ("guest.wav"), conversation.mics[1], rate);
    // The guest's recorder: the voice a little to the left.
    const auto& g = conversation.mics[1];
    // The right channel is 0.7 of the left, about 3.1 dB lower. With two equal channels, a fold
    // that simply took one of them could go unnoticed.
    parlotest::writeWav (mf.file ("stereoguest.wav"), parlotest::makeBuffer (g.getNumSamples(), 2, [&g] (int c, int64_t i) { return (c == 0 ? 1.0f : 0.7f) * g.getSample (0, (int) i); }),
                         rate);

    struct Case
    {
        const char* name;
        const char* second;
        std::vector<std::string> options;
        // The guest's written track is not always as wide as the mix: in the last case a mono
        // guest stays mono in a stereo mix.
        int mixChannels, guestChannels;
        const char* says; // in the summary; nullptr: no word about the width
        // The targets are 3 dB apart because the loudness measure adds up the power of the
        // channels, and a mono file counts as one.
        float podcastLufs;
    } cases[] = {
        { "mono mics", "guest.wav", {}, 1, 1, nullptr, -19.0f },
        { "a stereo guest decides", "stereoguest.wav", {}, 2, 2, "mix: stereo, because 'stereoguest.wav' is stereo", -16.0f },
        { "mono asked over a stereo guest", "stereoguest.wav", { "--channels", "mono" }, 1, 1, "stereo inputs folded to mono", -19.0f },
        { "stereo asked over mono mics", "guest.wav", { "--channels", "stereo" }, 2, 1, "mix: stereo (as asked)", -16.0f },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The cases write the same file names, so a leftover from the case before could otherwise
        // be read as this one's result.
        mf.file ("out").deleteRecursively();
        std::vector<std::string> more { "--format", "float", "--loudness", "podcast", "--quiet" };
        more.insert (more.end(), c.options.begin(), c.options.end());
        std::string o, e;
        ASSERT_EQ (mf.mix ({ mf.path ("host.wav"), mf.path (c.second) }, "out", more, o, e), 0) << e;
        if (c.says != nullptr)
            EXPECT_NE (o.find (c.says), std::string::npos) << o;
        else
            EXPECT_EQ (o.find ("mix: "), std::string::npos) << o;

        // Tracks are written under the names of their inputs, so the guest's file is looked up by
        // the case's own input name.
        const auto mix = mf.read ("out", "mix.wav"), a = mf.read ("out", "host.wav"), b = mf.read ("out", c.second);
        ASSERT_EQ (mix.getNumChannels(), c.mixChannels);
        EXPECT_EQ (a.getNumChannels(), 1);
        ASSERT_EQ (b.getNumChannels(), c.guestChannels);
        float worst = 0.0f;
        // A mono track feeds both sides of a stereo mix: for channel 1 the index falls back to 0
        // when the guest has one channel and stays 1 when it has two. The host is mono in every
        // case, so its channel 0 serves throughout.
        for (int ch = 0; ch < mix.getNumChannels(); ++ch)
            for (int i = 0; i < mix.getNumSamples(); ++i)
                worst = std::max (worst, std::abs (a.getSample (0, i) + b.getSample (std::min (ch, b.getNumChannels() - 1), i) - mix.getSample (ch, i)));
        // So small a difference can be asked for because everything is written as float, with no
        // rounding to whole steps.
        EXPECT_LT (worst, 1e-6f) << "the written tracks add up to the mix";
        EXPECT_NEAR (lufsOf (mix, rate), c.podcastLufs, 0.3);
        EXPECT_NE (o.find ("target " + juce::String (c.podcastLufs, 1).toStdString()), std::string::npos) << o;
    }

    std::string o, e;
    // Both inputs are valid mono files, so only the option can cause the refusal, which has its
    // own exit code, 2.
    EXPECT_EQ (mf.mix ({ mf.path ("host.wav"), mf.path ("guest.wav") }, "refused", { "--channels", "5.1" }, o, e), 2);
    EXPECT_NE (e.find ("--channels takes mono or stereo, not '5.1'"), std::string::npos) << e;
}
