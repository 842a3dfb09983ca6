// The audio thread's contract, proven: no heap allocation or free while rendering, and no
// crash or race while the host edits, sources go, jobs publish and blocks render at once.

#include "dsp/BleedPaths.h"
#include "engine/LiltDocumentController.h"
#include "engine/LiltPlaybackRenderer.h"
#include "plugin/PluginProcessor.h"
#include "support/AllocationCounter.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace
{
using Renderer = liltara::LiltPlaybackRenderer;

// Eight seconds of a sine in which half a second at full level is followed by one second at a
// tenth of it, so the peaks alternate between 0.2 and 0.02. Each further channel has a slightly
// higher pitch, so the channels differ.
std::shared_ptr<parlohost::BufferAudio> voice (const std::string& name, int channels, float pitch)
{
    return parlotest::memoryAudio (name, 48000, parlotest::makeBuffer (48000 * 8, channels, [pitch] (int c, int64_t i)
    {
        return 0.2f * std::sin ((float) i * pitch * (1.0f + 0.1f * (float) c)) * (((i / 24000) % 3) == 0 ? 1.0f : 0.1f);
    }));
}

std::shared_ptr<const lilt::Lilts> liltsFor (parlohost::SessionHost& host, float gain)
{
    auto lilts = std::make_shared<lilt::Lilts>();
    lilts->settings.bleedOn = true;
    for (int t = 0; t < host.numTracks(); ++t)
    {
        lilt::Lane lane;
        // The track's sequence is the key that ties everything together: the lanes here, both ends
        // of a feed in planFor and the selection of feeds in publish.
        lane.key = host.sequence (t);
        lane.gain.assign (1000, gain);
        lilts->lanes.push_back (lane);
    }
    return lilts;
}

/** Feeds between every pair of the first tracks. */
std::shared_ptr<const lilt::BleedPlan> planFor (parlohost::SessionHost& host, int tracks)
{
    auto plan = std::make_shared<lilt::BleedPlan>();
    for (int target = 0; target < tracks; ++target)
        for (int from = 0; from < tracks; ++from)
        {
            // A track does not feed itself, so 3 tracks give 6 feeds and 4 tracks give 12.
            if (from == target)
                continue;
            std::vector<float> taps ((size_t) lilt::bleedTaps (48000.0), 0.0f);
            // The main tap sits 37 samples after the lead, plus the number of the source track, so
            // each source arrives with a delay of its own.
            taps[(size_t) (lilt::bleedLead (48000.0) + 37 + from)] = 0.1f;
            taps[4000] = 0.01f;
            lilt::Feed feed;
            feed.targetKey = host.sequence (target);
            feed.sourceKey = host.sequence (from);
            feed.filter = lilt::PartitionedFilter::make (taps, lilt::bleedLead (48000.0), lilt::bleedPartition (48000.0));
            auto* source = host.sourceFor (*host.regions (from)[0].audio);
            // One clip over the whole source, from position 0 on and without an offset, matching
            // the first region of the source track.
            feed.clips.push_back ({ 0, source->getSampleCount(), 0, nullptr, source });
            plan->feeds.push_back (feed);
            // One link is added for every feed, so both lists stay the same length.
            plan->links.push_back ({});
        }
    return plan;
}

Renderer& rendererOf (parlohost::SessionHost& host, int track)
{
    return *host.processor (track).getPlaybackRenderer<Renderer>();
}

/** Hands every renderer a state with these results, as the controller does when it publishes. */
void publish (parlohost::SessionHost& host, std::shared_ptr<const lilt::Lilts> lilts, std::shared_ptr<const lilt::BleedPlan> plan,
              uint64_t serial, bool makeReaders = true)
{
    for (int t = 0; t < host.numTracks(); ++t)
    {
        auto state = std::make_unique<liltara::RenderState>();
        state->lilts = lilts;
        state->liltsSerial = serial;
        // The plan goes in before addFeedsInto is called, as that call is given only the track's
        // key.
        state->plan = plan;
        state->addFeedsInto (host.sequence (t));
        rendererOf (host, t).service();
        // The renderer takes ownership of the state, so it must be complete by now; the caller has
        // no pointer left to change it through.
        rendererOf (host, t).setState (std::move (state));
        // Left out on request, so a test can have a renderer meet a feed for which it has no
        // reader yet.
        if (makeReaders)
            rendererOf (host, t).createMissingReaders();
    }
}
} // namespace

TEST (RealtimeTest, RenderingAllocatesAndFreesNothingOnTheAudioThread)
{
    if (! parlotest::ScopedAllocationCounter::available())
        GTEST_SKIP() << "allocation counting is not available under a sanitizer";

    {
        parlotest::ScopedAllocationCounter check; // the counter sees operator new and malloc alike
        // The compiler may drop a new and delete pair whose pointer is never used. Storing it in a
        // volatile variable forces both calls to happen, so the counter has something to count.
        static void* volatile sink = nullptr;
        auto* number = new int (1);
        sink = number;
        delete number;
        sink = std::malloc (16);
        std::free (sink);
        ASSERT_EQ (check.allocations(), 2);
        ASSERT_EQ (check.frees(), 2);
    }

    parlohost::SessionHost host (parlotest::hostOptions());
    host.open (parlotest::sessionOf ({ voice ("a.wav", 1, 0.02f), voice ("b.wav", 2, 0.03f), voice ("c.wav", 1, 0.05f),
                                       voice ("d.wav", 1, 0.04f) }));
    host.prepare (48000, 512, true); // the real-time path: buffering readers, timeouts
    publish (host, liltsFor (host, 0.5f), planFor (host, 3), 1);

    int64_t position = 0;
    auto renderAll = [&] (int blocks)
    {
        // All tracks render a block at the same position before the position moves on by 512, as
        // they would in a host.
        for (int b = 0; b < blocks; ++b, position += 512)
            for (int t = 0; t < host.numTracks(); ++t)
            {
                juce::AudioBuffer<float> block (host.channelsOf (t), 512);
                host.renderBlock (t, block, position);
            }
    };

    renderAll (20); // warm up; the reading thread fills the buffers meanwhile
    juce::Thread::sleep (200);
    // New lilts (every track crossfades) and a plan that also feeds track d's mic into the
    // others, whose renderers have no reader for it yet: a missing reader is only flagged.
    publish (host, liltsFor (host, 0.25f), planFor (host, 4), 2, false);

    // Starts at -1, so the test fails if the audio thread never stores its counts.
    int64_t allocations = -1, frees = -1;
    // The blocks are made before the thread starts, so their memory is not charged to rendering.
    std::vector<juce::AudioBuffer<float>> blocks;
    for (int t = 0; t < host.numTracks(); ++t)
        blocks.emplace_back (host.channelsOf (t), 512);
    std::thread audio ([&]
    {
        // The counter covers only the render loop, and its counts are copied out right after it,
        // so starting and ending the thread stay outside.
        parlotest::ScopedAllocationCounter counter;
        for (int b = 0; b < 40; ++b, position += 512)
            for (int t = 0; t < host.numTracks(); ++t)
                host.renderBlock (t, blocks[(size_t) t], position);
        allocations = counter.allocations();
        frees = counter.frees();
    });
    audio.join();

    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (frees, 0);
    auto& r = *host.processor (0).getPlaybackRenderer<Renderer>();
    EXPECT_GE (r.segmentsWithLilt.load(), 40);
    // The new lilts are met in the first of the 40 blocks and counted once, not once per block.
    EXPECT_EQ (r.liltsReplaced.load(), 1);
    EXPECT_GT (r.bleedReadFailures.load(), 0) << "d's feed could not be read yet";
    EXPECT_GT (blocks[0].getMagnitude (0, 512), 0.0f);

    // The message thread's next service makes the missing reader; then d's feed is read.
    r.service();
    juce::Thread::sleep (200);
    // Taken after the new reader had time to fill its buffer. Five more blocks must add no
    // failure, which shows that the feed from track d is now read.
    const auto failures = r.bleedReadFailures.load();
    for (int b = 0; b < 5; ++b, position += 512)
        host.renderBlock (0, blocks[0], position);
    EXPECT_EQ (r.bleedReadFailures.load(), failures);
}

TEST (RealtimeTest, HostEditsSourceRemovalJobsAndRenderingRaceSafely)
{
    auto host = std::make_unique<parlohost::SessionHost> (parlotest::hostOptions());
    host->open (parlotest::sessionOf ({ voice ("a.wav", 1, 0.02f), voice ("b.wav", 2, 0.03f), voice ("c.wav", 1, 0.05f) }));
    auto& dc = host->controller();
    auto settings = dc.getSettings();
    settings.bleedOn = true;
    dc.setSettings (settings);
    host->prepare (48000, 256, true);

    // pauseLast is the request of the editing thread and lastPaused the answer of the audio
    // thread; together they let a source be removed while no block of its track is being rendered.
    std::atomic<bool> stop { false }, pauseLast { false }, lastPaused { false };
    std::atomic<int64_t> rendered { 0 };
    std::thread audio ([&]
    {
        std::vector<juce::AudioBuffer<float>> blocks;
        for (int t = 0; t < 3; ++t)
            blocks.emplace_back (host->channelsOf (t), 256);
        int64_t position = 0;
        while (! stop.load())
        {
            // The host stops rendering the last track while it takes that track's audio away
            // (ARA assigns regions to a renderer only outside render state).
            const bool skipLast = pauseLast.load();
            // Stored before the round is rendered, but after the previous round has finished. Once
            // the other thread sees true, no block of the last track is in progress, and none
            // starts until pauseLast is cleared.
            lastPaused = skipLast;
            for (int t = 0; t < (skipLast ? 2 : 3); ++t)
                host->renderBlock (t, blocks[(size_t) t], position);
            // Starts again after 384000 samples, the length of the voices, so that there is always
            // audio to read.
            position = (position + 256) % (48000 * 8);
            ++rendered;
        }
    });

    const auto end = juce::Time::getMillisecondCounter() + 2500;
    int round = 0;
    bool destroyed = false;
    while (juce::Time::getMillisecondCounter() < end)
    {
        ++round;
        host->tick();
        juce::Thread::sleep (1);

        if (round % 40 == 0) // rare enough that analyses run in between
        {
            auto moved = host->regions (0)[0];
            // Gives the region a new place each time: round 40 moves it to 0.01 s, round 80 to
            // 0.02 s.
            moved.start = 0.01 * (round % 13);
            host->updateRegion (0, 0, moved);
        }
        if (round % 5 == 0)
        {
            // In rounds 5, 10, 15 and 20 this gives 9, 10, 11 and 8, so every call really changes
            // the settings.
            settings.threshold = 8.0f + (float) (round % 4);
            dc.setSettings (settings);
            host->processor (1).setFavoured ("b", round % 10 == 0);
        }
        if (round % 11 == 0)
            host->updateSourceContent (*host->session().tracks[1].regions[0].audio, ARA::ContentUpdateScopes::samplesAreAffected());
        // The removal waits until the other work is well under way. The check at the end needs 150
        // rounds within the 2.5 seconds, so a round may take about 16 ms on average.
        if (round == 150 && ! destroyed)
        {
            pauseLast = true;
            // Removing the source without waiting for this answer could pull it away from a block
            // being rendered.
            while (! lastPaused.load())
                juce::Thread::yield();
            host->removeSource (*host->session().tracks[2].regions[0].audio);
            // From here the audio thread renders the last track again, now without its source,
            // which it has to survive.
            pauseLast = false;
            destroyed = true;
        }
        if (round % 3 == 0)
            (void) host->processor (round % 2).getDisplay();
    }

    stop = true;
    // The audio thread uses host until it ends, so it must be joined before host is destroyed
    // below.
    audio.join();
    EXPECT_GT (rendered.load(), 50);
    EXPECT_TRUE (destroyed);
    host.reset();
}
