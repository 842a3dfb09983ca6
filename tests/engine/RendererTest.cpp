// The playback renderer, driven block by block with lilts and bleed plans handed to it by hand.

#include "engine/LiltDocumentController.h"
#include "dsp/BleedPaths.h"
#include "engine/LiltPlaybackRenderer.h"
#include "plugin/PluginProcessor.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
using Renderer = liltara::LiltPlaybackRenderer;

// A sample's value depends on nothing but its channel and index, so a test can recompute what the
// renderer must have read at a timeline position and compare without tolerance.
float wave (int channel, int64_t i)
{
    // Channel 0 runs at 0.013 radians per sample around zero, channel 1 at 0.020 around 0.01, so a
    // swapped or mixed channel shows up as a wrong value.
    return 0.25f * std::sin ((float) i * (0.013f + 0.007f * (float) channel)) + 0.01f * (float) channel;
}

// Its pitch and phase differ from those of wave, so a trace of it left in or taken out of a wave
// signal can be told apart.
float other (int, int64_t i)
{
    return 0.2f * std::sin ((float) i * 0.021f + 1.0f);
}

// Runs a renderer without the rest of a playback chain. A test opens a session, prepares a
// renderer directly, publishes a state if it wants gains or bleed feeds, and then pulls blocks
// from positions it chooses. The audio objects stay in the fixture because tests read their read
// counters and change their shape while the host plays them.
class RendererTest : public ::testing::Test
{
protected:
    // Durations are matched to tracks by index and replace the length of the track's first region;
    // tracks without an entry keep the length that sessionOf gave them. The list must not be
    // longer than the list of audios.
    void open (std::vector<std::shared_ptr<parlohost::BufferAudio>> list, const std::vector<double>& durations = {})
    {
        audios = std::move (list);
        auto session = parlotest::sessionOf (audios);
        for (size_t i = 0; i < durations.size(); ++i)
            session.tracks[i].regions[0].duration = durations[i];
        host.open (session);
    }

    // Neither the track nor the renderer is checked, so the session must be open before this is
    // called.
    Renderer& renderer (int track) { return *host.processor (track).getPlaybackRenderer<Renderer>(); }

    /** Lilts with one constant gain per track. */
    std::shared_ptr<const lilt::Lilts> constantLilts (std::vector<float> gains, bool bleedOn = false)
    {
        // The lanes hold 2000 steps of 10 ms, which matches the 20 seconds stated below and covers
        // the audio these tests open. Gains must be above zero because of the logarithm: 0.25
        // becomes about -12 dB, the figure the crossfade test looks for in the description.
        auto lilts = std::make_shared<lilt::Lilts>();
        lilts->settings.bleedOn = bleedOn;
        for (size_t t = 0; t < gains.size(); ++t)
        {
            lilt::Lane lane;
            // A lane is tied to its track by the host's sequence key, so the gains must be given
            // in track order.
            lane.key = host.sequence ((int) t);
            lane.gain.assign (2000, gains[t]);
            lane.gainDb.assign (2000, 20.0f * std::log10 (gains[t]));
            lane.levels.assign (2000, -20.0f);
            lilts->lanes.push_back (lane);
        }
        lilts->durationSeconds = 20.0;
        return lilts;
    }

    /** Hands every renderer these results, as the controller does when it publishes. */
    void publish (std::shared_ptr<const lilt::Lilts> lilts, std::shared_ptr<const lilt::BleedPlan> plan = nullptr)
    {
        // A new number for each call marks the results as new even when their contents are equal.
        // A state without lilts carries 0 instead.
        ++serial;
        for (int t = 0; t < host.numTracks(); ++t)
        {
            // Ownership of a state moves into its renderer, so each track needs its own, while the
            // lilts and the plan inside are shared between them.
            auto state = std::make_unique<liltara::RenderState>();
            state->lilts = lilts;
            state->liltsSerial = lilts != nullptr ? serial : 0;
            state->plan = plan;
            // The plan has to be in the state before this call, which is given nothing else but
            // the track's key.
            state->addFeedsInto (host.sequence (t));
            // This stands in for the message thread's tick between two publications, so that the
            // renderer has done its housekeeping before the next state arrives.
            renderer (t).service();
            renderer (t).setState (std::move (state));
        }
    }

    /** Renders a block directly through the renderer with the given output channels. */
    juce::AudioBuffer<float> render (int track, int64_t position, int channels, int samples = 512, bool playing = true)
    {
        // JUCE does not clear a new buffer, so where a test finds silence, the renderer has
        // written it. The result of processBlock is dropped here; a test that needs it calls the
        // renderer itself.
        juce::AudioBuffer<float> out (channels, samples);
        juce::AudioPlayHead::PositionInfo info;
        info.setTimeInSamples (position);
        info.setIsPlaying (playing);
        renderer (track).processBlock (out, juce::AudioProcessor::Realtime::no, info);
        return out;
    }

    void prepareDirect (int track, int channels, int block = 512)
    {
        // Always non-realtime gives direct readers, which read on the calling thread, so a block
        // is complete when render returns and no test has to wait for it. The block argument is
        // the largest size the renderer prepares for.
        renderer (track).prepareToPlay (48000, block, channels, juce::AudioProcessor::singlePrecision, juce::ARARenderer::AlwaysNonRealtime::yes);
    }

    parlohost::SessionHost host { parlotest::hostOptions() };
    std::vector<std::shared_ptr<parlohost::BufferAudio>> audios;
    // Starts at 0 and is raised before use, so the first published lilts carry 1 and never the 0
    // that stands for none.
    uint64_t serial = 0;
};
} // namespace

TEST_F (RendererTest, MonoSourcesFeedEveryOutputAndSurplusChannelsAreDropped)
{
    open ({ parlotest::memoryAudio ("mono.wav", 48000, parlotest::makeBuffer (48000, 1, wave)),
            parlotest::memoryAudio ("stereo.wav", 48000, parlotest::makeBuffer (48000, 2, wave)) });
    // Track 0 has fewer source channels than outputs and track 1 has more.
    prepareDirect (0, 2);
    prepareDirect (1, 1);

    const auto monoOnStereo = render (0, 1000, 2);
    const auto stereoOnMono = render (1, 1000, 1);
    for (int i = 0; i < 512; ++i)
    {
        // Exact equality is possible because no lilts were published and the samples pass through
        // without a gain.
        ASSERT_EQ (monoOnStereo.getSample (0, i), wave (0, 1000 + i));
        ASSERT_EQ (monoOnStereo.getSample (1, i), wave (0, 1000 + i));
        ASSERT_EQ (stereoOnMono.getSample (0, i), wave (0, 1000 + i)) << "the left channel only";
    }
    EXPECT_TRUE (renderer (0).describeLilt().startsWith ("no lilts yet; problems: this track's audio not ready 0"));
}

TEST_F (RendererTest, ARegionLongerThanItsSourceFallsSilentWhereTheSourceEnds)
{
    // The region lasts 1.0 s, or 48000 samples, over a source of only 1000.
    open ({ parlotest::memoryAudio ("short.wav", 48000, parlotest::makeBuffer (1000, 1, wave)) }, { 1.0 });
    prepareDirect (0, 1);
    const auto out = render (0, 800, 1);
    // The block starts at 800, so its first 200 samples are source samples 800 to 999 and the
    // remaining 312 lie past the end of the source but still inside the region.
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ (out.getSample (0, i), wave (0, 800 + i));
    for (int i = 200; i < 512; ++i)
        ASSERT_EQ (out.getSample (0, i), 0.0f);
}

TEST_F (RendererTest, TheFirstLiltsApplyAtOnceAndLaterOnesCrossfadeOver40Ms)
{
    open ({ parlotest::memoryAudio ("a.wav", 48000, parlotest::makeBuffer (48000 * 4, 1, wave)) });
    prepareDirect (0, 1);
    // Nothing played before these lilts, so there is no earlier gain to fade from and sample 0
    // already has the full 0.5.
    publish (constantLilts ({ 0.5f }));
    auto out = render (0, 0, 1);
    for (int i = 0; i < 512; ++i)
        ASSERT_FLOAT_EQ (out.getSample (0, i), 0.5f * wave (0, i));

    publish (constantLilts ({ 0.25f }));
    // Five blocks make 2560 samples: the fade takes 1920 of them, ending inside the fourth block,
    // and the last 640 show that the new gain then holds.
    for (int block = 0; block < 5; ++block)
    {
        out = render (0, 512 * (block + 1), 1);
        for (int i = 0; i < 512; ++i)
        {
            // The fade is counted from the first sample rendered after the publication, not from
            // its timeline position.
            const int elapsed = block * 512 + i;
            // 40 ms at 48000 Hz are 1920 samples. The gain falls in a straight line from 0.5 to
            // 0.25, so at 960 elapsed samples it is 0.25 + 0.25 x 960 / 1920 = 0.375.
            const float g = elapsed < 1920 ? 0.25f + 0.25f * (float) (1920 - elapsed) / 1920.0f : 0.25f;
            ASSERT_NEAR (out.getSample (0, i), g * wave (0, 512 * (block + 1) + i), 1e-6) << elapsed;
        }
    }
    // The first lilts replaced nothing and are not counted.
    EXPECT_EQ (renderer (0).liltsReplaced.load(), 1);
    EXPECT_TRUE (renderer (0).describeLilt().startsWith ("lilt applied (-12 dB); problems:"));
    // The controller's snapshot reports the gain the renderer last applied, under the key of the
    // track's sequence.
    const auto gains = host.controller().snapshot().gains;
    ASSERT_EQ (gains.size(), 1u);
    EXPECT_NEAR (gains[0].gain, 0.25f, 1e-6);
    EXPECT_EQ (gains[0].key, host.sequence (0));
}

TEST_F (RendererTest, GainsAreInterpolatedBetweenSteps)
{
    // The source is a constant 1.0, so an output sample is the gain itself.
    open ({ parlotest::memoryAudio ("a.wav", 48000, parlotest::makeBuffer (48000, 1, [] (int, int64_t) { return 1.0f; })) });
    prepareDirect (0, 1, 960);
    auto lilts = std::make_shared<lilt::Lilts>();
    lilt::Lane lane;
    lane.key = host.sequence (0);
    // A step is 480 samples, so these values belong to samples 0, 480 and 960. Between them the
    // gain runs straight: at 240 it is 1.0 - 0.5 x 240 / 480 = 0.75.
    lane.gain = { 1.0f, 0.5f, 0.5f };
    lilts->lanes.push_back (lane);
    publish (lilts);

    const auto out = render (0, 0, 1, 960);
    EXPECT_FLOAT_EQ (out.getSample (0, 0), 1.0f);
    EXPECT_FLOAT_EQ (out.getSample (0, 240), 0.75f) << "half way through the first 10 ms step";
    EXPECT_FLOAT_EQ (out.getSample (0, 959), 0.5f);
    // Sample 47040 is the start of step 98, far beyond the three steps of the lane.
    const auto beyond = render (0, 48000 - 960, 1, 960);
    EXPECT_FLOAT_EQ (beyond.getSample (0, 0), 0.5f) << "after the last step the last gain holds";

    // Lilts cut short of the timeline (a document longer than lanes can be) do not freeze the
    // last gain: beyond them every mic plays at unity, reached over one step.
    auto cut = std::make_shared<lilt::Lilts> (*lilts);
    // The lane is the same as before; this flag alone changes what happens after its last step.
    cut->cut = true;
    // Published lilts would otherwise blend with the old ones for 1920 samples, which is why two
    // blocks of 960 are rendered and thrown away before the gains are checked.
    publish (cut);
    render (0, 48000 - 2880, 1, 960); // the crossfade to the new lilts is over after these
    render (0, 48000 - 1920, 1, 960);
    // Sample 960 is the last step, with gain 0.5. At 240 samples further the gain is 0.5 + 0.5 x
    // 240 / 480 = 0.75, and from 480 on it is 1.0.
    const auto past = render (0, 960, 1, 960);
    EXPECT_FLOAT_EQ (past.getSample (0, 0), 0.5f) << "the last step";
    EXPECT_FLOAT_EQ (past.getSample (0, 240), 0.75f) << "half way back to unity";
    EXPECT_FLOAT_EQ (past.getSample (0, 959), 1.0f);
}

TEST_F (RendererTest, ABypassedTrackPlaysUnprocessedButInTime)
{
    open ({ parlotest::memoryAudio ("a.wav", 48000, parlotest::makeBuffer (48000, 1, wave)) });
    prepareDirect (0, 1);
    publish (constantLilts ({ 0.1f }));
    // The lilts stay published, so it is the bypass and not their absence that leaves the samples
    // untouched. The block still counts as one without lilts.
    renderer (0).bypassed = true;
    const auto out = render (0, 4800, 1);
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ (out.getSample (0, i), wave (0, 4800 + i));
    EXPECT_EQ (renderer (0).blocksWithoutLilts.load(), 1);
    EXPECT_TRUE (renderer (0).describeLilt().startsWith ("no lilts yet"));
}

TEST_F (RendererTest, BleedFeedsSubtractTheFilteredSourceIncludingTapsBeforeTheDirectSound)
{
    open ({ parlotest::memoryAudio ("target.wav", 48000, parlotest::makeBuffer (48000, 1, wave)),
            parlotest::memoryAudio ("source.wav", 48000, parlotest::makeBuffer (48000, 1, other)) });
    auto* sourceOfBleed = host.sourceFor (*audios[1]);
    // The lead is the index in the filter that stands for no delay; the places before it hold taps
    // that come earlier than the direct sound.
    const int lead = lilt::bleedLead (48000.0), taps = lilt::bleedTaps (48000.0);

    // Filters of a few taps (delay in samples, gain): late, early (before the direct sound), a
    // fractional delay as two taps, and a long one near the end of the filter.
    const std::vector<std::vector<std::pair<int, float>>> cases = {
        { { 48, 0.3f } }, { { -48, 0.3f } }, { { 2, 0.15f }, { 3, 0.15f } }, { { 8000, 0.2f }, { 10, -0.1f } } };
    for (const auto& c : cases)
    {
        std::vector<float> h ((size_t) taps, 0.0f);
        // A delay of -48 lands 48 places before the lead and one of 8000 lands 8000 after it, so
        // the filter must be long enough on both sides for the cases above.
        for (const auto& [delay, gain] : c)
            h[(size_t) (delay + lead)] = gain;
        auto plan = std::make_shared<lilt::BleedPlan>();
        lilt::Feed feed;
        feed.targetKey = host.sequence (0);
        feed.sourceKey = host.sequence (1);
        feed.filter = lilt::PartitionedFilter::make (h, lead, lilt::bleedPartition (48000.0));
        // The source plays from the start of the timeline, so a timeline position is also an index
        // into its samples.
        feed.clips.push_back ({ 0, 48000, 0, nullptr, sourceOfBleed });
        plan->feeds.push_back (feed);
        plan->links.push_back ({ "source", "target", -10.5f, 1.0f, 0.9f });
        // Gains of 1 leave the target as it is, so any difference from wave comes from the
        // subtracted bleed.
        publish (constantLilts ({ 1.0f, 1.0f }, true), plan);
        // Preparing has to follow the publication, or the renderer would not know which sources
        // the feeds need.
        prepareDirect (0, 1); // readers for the plan's sources are made here

        // The second block begins where the first one ends, so a filter tail carried wrongly
        // across the boundary would be noticed.
        for (const int64_t at : { (int64_t) 20000, (int64_t) 20512 })
        {
            const auto out = render (0, at, 1);
            for (int i = 0; i < 512; ++i)
            {
                const int64_t n = at + i;
                float expected = wave (0, n);
                // Each tap takes away the source as it was delay samples ago. With a delay of 48
                // and a gain of 0.3, sample 20000 loses 0.3 x other (19952); with -48 it needs
                // sample 20048, which is still ahead of the playhead.
                for (const auto& [delay, gain] : c)
                    expected -= gain * (n - delay >= 0 && n - delay < 48000 ? other (0, n - delay) : 0.0f);
                ASSERT_NEAR (out.getSample (0, i), expected, 2e-5) << "sample " << n;
            }
        }
        EXPECT_EQ (renderer (0).bleedReadFailures.load(), 0);
    }
}

TEST_F (RendererTest, AStoppedPlayheadPrimesOnceAndThenReadsNothing)
{
    open ({ parlotest::memoryAudio ("a.wav", 48000, parlotest::makeBuffer (48000, 1, wave)) });
    prepareDirect (0, 1);
    // Counted after preparing, so reads made while the readers were set up do not matter.
    const auto reads = audios[0]->reads->load();

    auto out = render (0, 9600, 1, 512, false);
    EXPECT_EQ (out.getMagnitude (0, 512), 0.0f) << "silence while stopped";
    EXPECT_EQ (audios[0]->reads->load(), reads + 1) << "a moved playhead primes the reader once";
    for (int i = 0; i < 5; ++i)
        render (0, 9600, 1, 512, false);
    EXPECT_EQ (audios[0]->reads->load(), reads + 1) << "a playhead that does not move reads nothing";
    // Another move of the playhead costs one more read, which shows that the priming follows the
    // position and is not a single event after preparing.
    render (0, 20000, 1, 512, false);
    EXPECT_EQ (audios[0]->reads->load(), reads + 2);
    EXPECT_FALSE (renderer (0).playing.load());
    // The position is reported to the controller even though the transport is stopped.
    EXPECT_EQ (host.controller().snapshot().playhead.samplePosition, 20000);
}

TEST_F (RendererTest, ASourceAtAnotherRateOrWithNineChannelsFailsTheBlock)
{
    open ({ parlotest::memoryAudio ("slow.wav", 44100, parlotest::makeBuffer (44100, 1, wave)),
            parlotest::memoryAudio ("nine.wav", 48000, parlotest::makeBuffer (48000, 9, wave)) });
    // Track 0 has the wrong sample rate and track 1 too many channels; both must end in the same
    // refusal.
    for (int t = 0; t < 2; ++t)
    {
        prepareDirect (t, 2);
        juce::AudioBuffer<float> out (2, 512);
        juce::AudioPlayHead::PositionInfo info;
        info.setTimeInSamples (0);
        info.setIsPlaying (true);
        // The block is refused through the return value, and the buffer must be silent as well,
        // not left with whatever was in it.
        EXPECT_FALSE (renderer (t).processBlock (out, juce::AudioProcessor::Realtime::no, info)) << t;
        EXPECT_EQ (out.getMagnitude (0, 512), 0.0f);
    }
}

TEST_F (RendererTest, AHostBlockLongerThanPreparedRendersLikePreparedSizeBlocks)
{
    // Hosts sometimes send more than they prepared for; the renderer works through such a block
    // in pieces of the prepared size, with the same gains, crossfade and output.
    auto audio = [] { return parlotest::memoryAudio ("a.wav", 48000, parlotest::makeBuffer (48000 * 2, 1, wave)); };
    // The same session is rendered twice, first in blocks of 512 and then as one of 4096, and the
    // two outputs are compared.
    std::vector<float> pieces, whole;
    for (const bool oneBlock : { false, true })
    {
        // Each pass gets its own host, so no reader position or fade left over from the first can
        // influence the second.
        parlohost::SessionHost other (parlotest::hostOptions());
        other.open (parlotest::sessionOf ({ audio() }));
        auto& r = *other.processor (0).getPlaybackRenderer<Renderer>();
        r.prepareToPlay (48000, 512, 1, juce::AudioProcessor::singlePrecision, juce::ARARenderer::AlwaysNonRealtime::yes);
        auto lilts = std::make_shared<lilt::Lilts>();
        lilt::Lane lane;
        lane.key = other.sequence (0);
        // The gain changes every three or four steps of 480 samples, so ramps fall across the
        // 512-sample boundaries and a piece that used the wrong step would be heard.
        for (int i = 0; i < 200; ++i)
            lane.gain.push_back (i % 7 < 3 ? 1.0f : 0.2f);
        lilts->lanes.push_back (lane);
        for (uint64_t number : { 1u, 2u })
        {
            auto state = std::make_unique<liltara::RenderState>();
            state->lilts = lilts;
            state->liltsSerial = number;
            r.setState (std::move (state));
            // One block is played with the first state, so the second one arrives as a replacement
            // and not as the first lilts, which would apply at once.
            if (number == 1)
            {
                juce::AudioBuffer<float> first (1, 512);
                juce::AudioPlayHead::PositionInfo info;
                info.setTimeInSamples (0);
                info.setIsPlaying (true);
                r.processBlock (first, juce::AudioProcessor::Realtime::no, info);
                r.service();
            }
        }

        // After the first block a new result arrives: the next 4096 samples crossfade.
        auto& out = oneBlock ? whole : pieces;
        const int blockSize = oneBlock ? 4096 : 512;
        // Both passes cover samples 512 to 4607, as eight blocks or as a single one.
        for (int64_t p = 512; p < 512 + 4096; p += blockSize)
        {
            juce::AudioBuffer<float> block (1, blockSize);
            juce::AudioPlayHead::PositionInfo info;
            info.setTimeInSamples (p);
            info.setIsPlaying (true);
            ASSERT_TRUE (r.processBlock (block, juce::AudioProcessor::Realtime::no, info));
            out.insert (out.end(), block.getReadPointer (0), block.getReadPointer (0) + blockSize);
        }
    }
    ASSERT_EQ (pieces.size(), whole.size());
    // Equality is exact: splitting a long block must lead to the very same arithmetic.
    for (size_t i = 0; i < pieces.size(); ++i)
        ASSERT_EQ (pieces[i], whole[i]) << i;
}

TEST_F (RendererTest, AReaderWhoseSourceChangedShapeIsReplacedAndTheTrackPlaysAgain)
{
    open ({ parlotest::memoryAudio ("a.wav", 48000, parlotest::makeBuffer (48000, 1, wave)) });
    prepareDirect (0, 1);
    EXPECT_EQ (render (0, 1000, 1).getSample (0, 10), wave (0, 1010));

    // The host changes the source's sample count: every reader made for the old shape is dead.
    host.updateSourceShape (*audios[0], 96000, 48000.0, 1);
    // The failure is counted and gives silence; the reader is not replaced during the block, since
    // that is left to the message thread.
    EXPECT_EQ (render (0, 1000, 1).getMagnitude (0, 512), 0.0f) << "the dead reader fails";
    EXPECT_EQ (renderer (0).readFailures.load(), 1);

    host.tick(); // the message thread replaces the dead reader
    const auto out = render (0, 2000, 1);
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ (out.getSample (0, i), wave (0, 2000 + i)) << "the next blocks play";
}

TEST_F (RendererTest, PreparedOfflineThenAskedForRealTimeItNeverReadsTheDiskOnTheAudioThread)
{
    open ({ parlotest::memoryAudio ("a.wav", 48000, parlotest::makeBuffer (48000 * 4, 1, wave)) });
    prepareDirect (0, 1); // offline: direct readers
    // Differs from render in asking for real time, which is what forbids the renderer to read
    // directly.
    auto realtimeBlock = [&] (int64_t position)
    {
        juce::AudioBuffer<float> out (1, 512);
        juce::AudioPlayHead::PositionInfo info;
        info.setTimeInSamples (position);
        info.setIsPlaying (true);
        renderer (0).processBlock (out, juce::AudioProcessor::Realtime::yes, info);
        return out;
    };

    // Stopped blocks after a playhead move prime the readers; on a real-time thread a direct
    // reader is not read, and the buffered readers are asked for at once, not at playback.
    const auto reads = audios[0]->reads->load();
    // Reused for both stopped blocks below, since the read counter is checked and not the samples.
    juce::AudioBuffer<float> stopped (1, 512);
    juce::AudioPlayHead::PositionInfo at;
    at.setTimeInSamples (24000);
    at.setIsPlaying (false);
    renderer (0).processBlock (stopped, juce::AudioProcessor::Realtime::yes, at);
    EXPECT_EQ (audios[0]->reads->load(), reads) << "no direct read on the audio thread while stopped";
    renderer (0).service(); // the message thread's next tick makes buffered readers
    renderer (0).processBlock (stopped, juce::AudioProcessor::Realtime::yes, at); // and the playhead primes them
    ASSERT_TRUE (parlotest::waitFor ([&] { return audios[0]->reads->load() > reads; }))
        << "the buffered reader fills from the reading thread before playback starts";
    // Polled, because the buffer is filled by another thread and a block may come out silent until
    // then. Silence cannot pass for the expected value, which is not zero.
    ASSERT_TRUE (parlotest::waitFor ([&] { return realtimeBlock (24000).getSample (0, 5) == wave (0, 24005); }));

    // A renderer prepared offline again, asked to play in real time.
    prepareDirect (0, 1);
    // Taken after preparing again, so that the check below counts the reads of the real-time block
    // alone.
    const auto readsNow = audios[0]->reads->load();
    EXPECT_EQ (realtimeBlock (0).getMagnitude (0, 512), 0.0f) << "silent rather than waiting for the disk";
    EXPECT_EQ (audios[0]->reads->load(), readsNow) << "no direct read on the audio thread";

    host.tick(); // buffered readers are made on the message thread
    ASSERT_TRUE (parlotest::waitFor ([&] { return realtimeBlock (48000).getSample (0, 5) == wave (0, 48005); }));

    // And the other order: prepared for real time, an offline block reads through the buffered
    // reader, waiting for it as long as needed.
    const auto offline = render (0, 96000, 1);
    for (int i = 0; i < 512; ++i)
        ASSERT_EQ (offline.getSample (0, i), wave (0, 96000 + i));
}
