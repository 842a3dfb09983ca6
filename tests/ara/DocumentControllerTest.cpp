/*
 * Drives the document controller the way a host does: it opens sessions, edits, renders and
 * destroys the document, and checks the state shared between threads. Renderers report into a
 * fixed set of slots claimed by lane, and results are handed out as plain pointers, so a replaced
 * result is kept for a while before a tick releases it. Sources carry a flag that says their
 * samples must be read again. Where time or threads matter, the tests control them with a fake
 * clock, explicit ticks and joined threads.
 */
#include "ara/LiltDocumentController.h"
#include "ara/LiltPlaybackRenderer.h"
#include "plugin/PluginProcessor.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
class DocumentControllerTest : public ::testing::Test
{
protected:
    void SetUp() override { parlotest::resetUserFiles(); }
};

// A mono sine of about 535 Hz (0.07 x 48000 / 2 pi) at an amplitude of 0.2, one second long unless
// told otherwise.
std::shared_ptr<parlohost::BufferAudio> tone (const std::string& name, int64_t samples = 48000)
{
    return parlotest::memoryAudio (name, 48000, parlotest::makeBuffer (samples, 1, [] (int, int64_t i) { return 0.2f * std::sin ((float) i * 0.07f); }));
}
} // namespace

TEST_F (DocumentControllerTest, ConstructionLoadsTheUserDefaultsAndBumpsTheGeneration)
{
    lilt::Settings s;
    s.range2 = 17.0f;
    s.bleedOn = true;
    // Saved before the host exists, because the controller reads the defaults while it is
    // constructed.
    liltdefaults::save (s);

    parlohost::SessionHost host;
    auto& dc = host.controller();
    EXPECT_EQ (dc.range2.load(), 17.0f);
    EXPECT_TRUE (dc.bleedOn.load());
    EXPECT_EQ (dc.settingsGeneration.load(), 1);
    EXPECT_EQ (dc.currentPieces->size(), 0u);
    EXPECT_TRUE (parlotest::logLines().joinIntoString ("\n").contains ("  document controller created"));
}

TEST_F (DocumentControllerTest, ReportSlotsHold16LanesAndFreeUpWhenASourceGoes)
{
    parlohost::SessionHost host;
    host.open (parlotest::sessionOf ({ tone ("a.wav") }));
    auto& dc = host.controller();

    // Only the addresses are used, as the keys that tell lanes apart; the values are never read.
    int lanes[17];
    for (int i = 0; i < 17; ++i)
        dc.reportLilt (&lanes[i], 0.5f);
    EXPECT_EQ (host.processor (0).getDisplay().liltReports.size(), 16u) << "the 17th lane is dropped";

    dc.reportLilt (&lanes[3], 0.25f);
    // With a single thread reporting, slots are filled in order, so lane 3 is in slot 3. Reporting
    // again updates that slot instead of taking another.
    EXPECT_EQ (dc.liltReports[3].value.load(), 0.25f) << "a lane keeps its slot";

    // Removing a source clears all the slots, even though these keys have nothing to do with it.
    // Lanes still in use get a slot again with their next report.
    host.edit ([&] (aramodel::DocumentController& c) { c.destroyAudioSource (host.sourceFor (*host.session().tracks[0].regions[0].audio)); });
    EXPECT_TRUE (host.processor (0).getDisplay().liltReports.empty());
    dc.reportLilt (&lanes[16], 0.5f);
    EXPECT_EQ (dc.liltReports[0].key.load(), &lanes[16]) << "the first lane to report takes the first free slot";
}

TEST_F (DocumentControllerTest, TwoRenderersOfOneLaneRacingForASlotShareIt)
{
    parlohost::SessionHost host;
    auto& dc = host.controller();
    // A race may not show in one attempt, so it is repeated, with all slots emptied each time. If
    // finding a free slot and claiming it were separate steps, both threads could claim one for
    // the same lane and used would be 2.
    for (int round = 0; round < 200; ++round)
    {
        for (auto& slot : dc.liltReports)
            slot.key = nullptr;
        int laneKey = 0;
        std::atomic<bool> go { false };
        // Both threads spin until go is set, so that their reports start as close together as
        // possible.
        auto racer = [&] { while (! go.load()) {} dc.reportLilt (&laneKey, 0.5f); };
        std::thread a (racer), b (racer);
        go = true;
        a.join();
        b.join();
        int used = 0;
        for (auto& slot : dc.liltReports)
            used += slot.key.load() != nullptr ? 1 : 0;
        ASSERT_EQ (used, 1);
    }
}

TEST_F (DocumentControllerTest, ReplacedResultsStayAliveForASecondAfterPublication)
{
    parlotest::FakeClock clock;
    parlohost::SessionHost host;
    auto& dc = host.controller();
    // From here on, retired results are released by the test's own ticks and not by a timer.
    dc.stopTicking();

    auto first = std::make_shared<const lilt::Lilts>();
    // The weak pointer watches the result without keeping it alive, and moving first into setLilts
    // leaves the test with no share in it.
    std::weak_ptr<const lilt::Lilts> watch = first;
    dc.setLilts (std::move (first));
    EXPECT_EQ (dc.tryGetLilts(), watch.lock().get());

    // tryGetLilts gives a plain pointer, which does not own the result. A reader may still be
    // using it when the next one is published, so the old result must not be freed at once.
    dc.setLilts (nullptr);
    EXPECT_EQ (dc.tryGetLilts(), nullptr);
    EXPECT_FALSE (watch.expired()) << "retired, not released";

    // The limit is exclusive: a result goes when it is more than 1000 ms old, and only when a tick
    // looks.
    clock.advance (1000);
    dc.tick();
    EXPECT_FALSE (watch.expired()) << "exactly 1000 ms old is kept";
    clock.advance (1);
    dc.tick();
    EXPECT_TRUE (watch.expired());
}

TEST_F (DocumentControllerTest, ContentUpdatesAndSampleAccessMarkSourcesForReading)
{
    parlohost::SessionHost host;
    host.open (parlotest::sessionOf ({ tone ("a.wav") }));
    auto& dc = host.controller();
    auto* source = static_cast<liltara::LiltAudioSource*> (host.sourceFor (*host.session().tracks[0].regions[0].audio));

    // Cleared by hand before each step, so that a flag found set was set by the call under test.
    source->needsRead = false;
    // This empties the log too, which the check for no new lines depends on.
    parlotest::resetUserFiles();
    dc.updateAudioSourceContent (source, aramodel::ContentUpdateScopes::otherContentOnly());
    EXPECT_FALSE (source->needsRead.load());
    EXPECT_TRUE (parlotest::logLines().isEmpty()) << "unchanged samples neither log nor mark";

    dc.updateAudioSourceContent (source, aramodel::ContentUpdateScopes::samplesOnly());
    EXPECT_TRUE (source->needsRead.load());
    EXPECT_TRUE (parlotest::logLines()[0].endsWith ("audio changed in 'a.wav', 48000 Hz, 1 ch, 48000 samples, access on'"));

    source->needsRead = false;
    dc.enableAudioSourceSamplesAccess (source, false);
    EXPECT_FALSE (source->needsRead.load()) << "disabling only logs";
    dc.enableAudioSourceSamplesAccess (source, true);
    EXPECT_TRUE (source->needsRead.load());
    const auto lines = parlotest::logLines();
    // The second line from the end, because enabling the access again has logged a line after it.
    EXPECT_TRUE (lines[lines.size() - 2].endsWith ("host disabled sample access for 'a.wav', 48000 Hz, 1 ch, 48000 samples, access off'"));
}

TEST_F (DocumentControllerTest, WhileTheHostEditsRenderersAreSilent)
{
    parlohost::SessionHost host;
    host.open (parlotest::sessionOf ({ tone ("a.wav") }));
    host.prepare (48000, 512, true);
    auto& dc = host.controller();
    auto* renderer = host.processor (0).getPlaybackRenderer<liltara::LiltPlaybackRenderer>();

    dc.beginEditing();
    EXPECT_TRUE (dc.hostEditing.load());
    juce::AudioBuffer<float> block (1, 512);
    // A sample that is not zero shows that the renderer clears the block, and does not just leave
    // it untouched.
    block.setSample (0, 0, 1.0f);
    // Rendered on a thread of its own, as in a host, so the renderer meets a lock held by another
    // thread. It must give up and count a failure, not wait. The join comes before endEditing, or
    // the edit could be over before the block is rendered.
    std::thread audio ([&] { host.renderBlock (0, block, 0); });
    audio.join();
    dc.endEditing();

    EXPECT_EQ (renderer->lockFailures.load(), 1);
    EXPECT_EQ (block.getMagnitude (0, 512), 0.0f);
    EXPECT_FALSE (dc.hostEditing.load());
}

TEST_F (DocumentControllerTest, DestroyingTheDocumentWhileJobsRunDiscardsTheirResults)
{
    const auto started = juce::Time::getMillisecondCounter();
    {
        parlotest::FakeClock clock;
        auto host = std::make_unique<parlohost::SessionHost>();
        // Two sources of ten minutes each, 28.8 million samples apiece, keep the jobs busy long
        // enough to be caught running.
        host->open (parlotest::sessionOf ({ tone ("a.wav", 48000 * 600), tone ("b.wav", 48000 * 600) }));
        for (int i = 0; i < 30; ++i)
            host->tick();
        EXPECT_FALSE (host->controller().areJobsIdle());
        // Destroyed inside the scope of the fake clock, which therefore outlives the controller
        // and its jobs.
        host.reset();
    }
    // The time includes making the audio and opening the session, so the limit is a wide one: it
    // catches a destructor that hangs or waits for all the work to be finished.
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 10000u);
}
