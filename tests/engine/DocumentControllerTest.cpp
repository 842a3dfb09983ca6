/*
 * Runs a document controller inside a simulated host and checks what it holds from tick to tick:
 * the settings it starts with, the table of reported gains and the sources that are due for a
 * read. Ticks start the analysis jobs and rebuild the pieces, the jobs run in the background, and
 * a snapshot of the controller shows the outcome. So the tests keep to an order: change something
 * through the host, tick, wait for the jobs, then look. Two tests bring in threads of their own,
 * for racing gain reports and for rendering during an edit.
 */
#include "engine/LiltDocumentController.h"
#include "engine/LiltPlaybackRenderer.h"
#include "plugin/LiltDefaults.h"
#include "plugin/PluginContext.h"
#include "plugin/PluginProcessor.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
// A mono sine at 48 kHz, about 535 Hz (48000 x 0.07 / 2 pi), one second long unless told
// otherwise.
std::shared_ptr<parlohost::BufferAudio> tone (const std::string& name, int64_t samples = 48000)
{
    return parlotest::memoryAudio (name, 48000, parlotest::makeBuffer (samples, 1, [] (int, int64_t i) { return 0.2f * std::sin ((float) i * 0.07f); }));
}

/** Ticks until the next analysis round has had its chance (past the edit guard). */
void tickPastTheEditGuard (parlohost::SessionHost& host)
{
    // The clock jumps 3000 ms at once, more than the 2500 ms after an edit in which no source is
    // read. The ticks come after the jump so that they find the guard already over.
    host.clock().advance (3000);
    for (int i = 0; i < 6; ++i)
        host.tick();
    // A failed ASSERT leaves only this helper, not the test that called it.
    ASSERT_TRUE (parlotest::waitFor ([&] { return host.controller().areJobsIdle(); }));
}
/** Moves the second track's region, so the next tick rebuilds the pieces. */
void rebuildPieces (parlohost::SessionHost& host)
{
    // Works on a copy that is handed back below. The host must already have a second track with a
    // region.
    auto moved = host.regions (1)[0];
    // The start is set, not shifted, so a second call on the same host would move nothing.
    moved.start = 0.5;
    host.updateRegion (1, 0, moved);
    host.tick();
}
} // namespace

TEST (DocumentControllerTest, ANewDocumentStartsWithTheSettingsItIsGiven)
{
    lilt::MemoryLog log;
    auto options = parlotest::hostOptions (&log);
    options.engine.initialSettings.range2 = 17.0f;
    options.engine.initialSettings.bleedOn = true;
    parlohost::SessionHost host (options);
    const auto s = host.controller().getSettings();
    EXPECT_EQ (s.range2, 17.0f);
    EXPECT_TRUE (s.bleedOn);
    // Attack and hold were not touched above: they show that the other settings keep their
    // built-in values.
    EXPECT_EQ (s.attack, 120.0f);
    EXPECT_EQ (s.hold, 250.0f);
    EXPECT_TRUE (log.contains ("document controller created"));
}

TEST (DocumentControllerTest, ThePlugInsDocumentsStartWithTheUsersSavedDefaults)
{
    // Files left by an earlier test would otherwise decide which defaults are found.
    parlotest::resetUserFiles();
    lilt::Settings s;
    s.range2 = 17.0f;
    s.bleedOn = true;
    liltdefaults::save (s);

    // The defaults are saved first and the host is created last, because a document takes its
    // settings when it is created.
    liltplugin::useForNewDocuments();
    auto options = parlotest::hostOptions();
    options.pluginContext = true; // as in a workstation
    parlohost::SessionHost host (options);
    EXPECT_EQ (host.controller().getSettings().range2, 17.0f);
    EXPECT_TRUE (host.controller().getSettings().bleedOn);
    // Joined into one string so that part of a line can match; a search of the array itself would
    // compare whole lines.
    EXPECT_TRUE (parlotest::logLines().joinIntoString ("\n").contains ("  document controller created"));
}

TEST (DocumentControllerTest, ReportSlotsHold16LanesAndFreeUpWhenASourceGoes)
{
    parlohost::SessionHost host (parlotest::hostOptions());
    host.open (parlotest::sessionOf ({ tone ("a.wav") }));
    auto& dc = host.controller();

    // Only the addresses matter, as keys of the lanes; the values are never set or read.
    int lanes[17];
    for (int i = 0; i < 17; ++i)
        dc.reportLilt (&lanes[i], 0.5f);
    EXPECT_EQ (host.processor (0).getDisplay().liltReports.size(), 16u) << "the 17th lane is dropped";

    // The table is full at this point, so this report can only be stored by finding the lane's
    // existing slot.
    dc.reportLilt (&lanes[3], 0.25f);
    for (const auto& report : dc.snapshot().gains)
    {
        if (report.key != &lanes[3])
            continue;
        EXPECT_EQ (report.gain, 0.25f) << "a lane keeps its slot";
    }

    // The document's one source goes, and all 16 slots go with it, although these keys belong to
    // no track.
    host.removeSource (*host.session().tracks[0].regions[0].audio);
    EXPECT_TRUE (host.processor (0).getDisplay().liltReports.empty());
    // The lane that was turned away above gets a slot now: being dropped once has no lasting
    // effect.
    dc.reportLilt (&lanes[16], 0.5f);
    ASSERT_EQ (dc.snapshot().gains.size(), 1u);
    EXPECT_EQ (dc.snapshot().gains[0].key, &lanes[16]);
}

TEST (DocumentControllerTest, TwoRenderersOfOneLaneRacingForASlotShareIt)
{
    int laneKeys[16];
    // Each round uses up one of the 16 slots, so a batch ends after 16 rounds and the next begins
    // with a new host and an empty table. That makes 192 races in all.
    for (int batch = 0; batch < 12; ++batch)
    {
        parlohost::SessionHost host (parlotest::hostOptions());
        auto& dc = host.controller();
        for (int round = 0; round < 16; ++round)
        {
            // Both threads spin on this flag until it is set, so that their reports fall as close
            // together as possible. Without it the first thread could be done before the second
            // has started.
            std::atomic<bool> go { false };
            auto racer = [&] { while (! go.load()) {} dc.reportLilt (&laneKeys[round], 0.5f); };
            std::thread a (racer), b (racer);
            go = true;
            // Both threads must have ended before the count is taken, and before the flag they
            // hold by reference goes out of scope.
            a.join();
            b.join();
            ASSERT_EQ (dc.snapshot().gains.size(), (size_t) round + 1) << "one slot for the lane, not two";
        }
    }
}

TEST (DocumentControllerTest, ContentUpdatesAndSampleAccessMakeSourcesBeReadAgain)
{
    lilt::MemoryLog log;
    parlohost::SessionHost host (parlotest::hostOptions (&log));
    host.open (parlotest::sessionOf ({ tone ("a.wav") }));
    parlotest::settle (host);
    auto& dc = host.controller();
    auto& audio = *host.session().tracks[0].regions[0].audio;
    const auto reads = dc.snapshot().activity.analyses;
    ASSERT_EQ (reads, 1u);

    // Emptied here so that the first line in the log further down is the one about the changed
    // samples.
    log.clear();
    host.updateSourceContent (audio, ARA::ContentUpdateScopes::notesAreAffected());
    tickPastTheEditGuard (host);
    EXPECT_EQ (dc.snapshot().activity.analyses, reads);
    EXPECT_TRUE (log.lines().isEmpty()) << "unchanged samples neither log nor ask for a read";

    host.updateSourceContent (audio, ARA::ContentUpdateScopes::samplesAreAffected());
    EXPECT_EQ (log.lines()[0], "audio changed in 'a.wav', 48000 Hz, 1 ch, 48000 samples, access on'");
    // The content update restarts the edit guard, so the clock has to be moved on again before a
    // read can be expected.
    tickPastTheEditGuard (host);
    EXPECT_EQ (dc.snapshot().activity.analyses, reads + 1);

    host.enableSampleAccess (audio, false);
    EXPECT_TRUE (log.contains ("host disabled sample access for 'a.wav', 48000 Hz, 1 ch, 48000 samples, access off'"));
    tickPastTheEditGuard (host);
    EXPECT_EQ (dc.snapshot().activity.analyses, reads + 1) << "disabling only logs";
    // Switching access back on is what asks for the read: the count goes from 1 at the start to 2
    // after the changed samples and 3 here.
    host.enableSampleAccess (audio, true);
    tickPastTheEditGuard (host);
    EXPECT_EQ (dc.snapshot().activity.analyses, reads + 2);
}

TEST (DocumentControllerTest, WhileTheHostEditsRenderersAreSilent)
{
    parlohost::SessionHost host (parlotest::hostOptions());
    host.open (parlotest::sessionOf ({ tone ("a.wav") }));
    host.prepare (48000, 512, true);
    auto* renderer = host.processor (0).getPlaybackRenderer<liltara::LiltPlaybackRenderer>();

    host.beginEditing();
    juce::AudioBuffer<float> block (1, 512);
    // A sample that is not zero beforehand shows that the renderer writes silence rather than
    // leaving the block as it found it.
    block.setSample (0, 0, 1.0f);
    std::thread audio ([&] { host.renderBlock (0, block, 0); });
    // Joined before the edit ends, so the whole block is rendered during it. A renderer that
    // waited for the lock instead of giving up would hang here.
    audio.join();
    host.endEditing();

    EXPECT_EQ (renderer->lockFailures.load(), 1);
    EXPECT_EQ (block.getMagnitude (0, 512), 0.0f);
}

TEST (DocumentControllerTest, DestroyingTheDocumentWhileJobsRunDiscardsTheirResults)
{
    // Only the teardown is timed: it must stop the running jobs, not wait for them to finish
    // ten-minute tracks (writing the tracks and the first reads take long under sanitizers).
    auto host = std::make_unique<parlohost::SessionHost> (parlotest::hostOptions());
    host->open (parlotest::sessionOf ({ tone ("a.wav", 48000 * 600), tone ("b.wav", 48000 * 600) }));
    // Thirty ticks of 100 ms are 3 s, enough to get past the guard that opening the session
    // starts.
    for (int i = 0; i < 30; ++i)
        host->tick();
    // The test means nothing unless jobs are still running when the document is destroyed.
    EXPECT_FALSE (host->controller().areJobsIdle());

    const auto started = juce::Time::getMillisecondCounter();
    host.reset();
    // The counter is unsigned, so the difference stays right even if it wraps round in between.
    EXPECT_LT (juce::Time::getMillisecondCounter() - started, 5000u);
}

TEST (DocumentControllerTest, ALiveLaneKeepsItsOneSlotWhenSlotsBeforeItAreFreed)
{
    // Eight lanes that will go report first and take slots 0 to 7; the two live tracks take 8
    // and 9. Rebuilding the pieces frees 0 to 7, and the live lanes must go on using their own
    // slots rather than claim the freed ones as well.
    parlohost::SessionHost host (parlotest::hostOptions());
    host.open (parlotest::sessionOf ({ tone ("a.wav"), tone ("b.wav") }));
    auto& dc = host.controller();
    host.tick();

    int gone[8];
    for (auto& key : gone)
        dc.reportLilt (&key, 0.5f);
    // The live lanes are keyed by the host's own sequences, which is how the rebuild can tell them
    // from the made-up keys.
    const void* live[] = { host.sequence (0), host.sequence (1) };
    for (const auto* key : live)
        dc.reportLilt (key, 0.5f);
    ASSERT_EQ (dc.snapshot().gains.size(), 10u);

    rebuildPieces (host);
    ASSERT_EQ (dc.snapshot().gains.size(), 2u) << "the gone lanes' slots are free";

    // Each lane must be looked for in the whole table before a free slot is taken. Stopping at the
    // first free one, slot 0, would list both lanes twice and give four entries.
    for (const auto* key : live)
        dc.reportLilt (key, 0.25f);
    auto gains = dc.snapshot().gains;
    ASSERT_EQ (gains.size(), 2u) << "each live lane is listed once";
    for (const auto& g : gains)
        EXPECT_EQ (g.gain, 0.25f) << "and shows its newest gain";

    // Fourteen new lanes fill the other slots; a fifteenth finds none.
    int later[15];
    for (auto& key : later)
        dc.reportLilt (&key, 0.5f);
    gains = dc.snapshot().gains;
    EXPECT_EQ (gains.size(), 16u);
    EXPECT_EQ (std::count_if (gains.begin(), gains.end(), [&] (const auto& g) { return g.key == &later[14]; }), 0);
    // 2 live lanes and 14 new ones make 16, so the fourteenth, at index 13, has the last slot.
    EXPECT_EQ (std::count_if (gains.begin(), gains.end(), [&] (const auto& g) { return g.key == &later[13]; }), 1);
}

TEST (DocumentControllerTest, ReportSlotsOfLanesThatAreGoneAreFreedWhenThePiecesAreRebuilt)
{
    parlohost::SessionHost host (parlotest::hostOptions());
    host.open (parlotest::sessionOf ({ tone ("a.wav"), tone ("b.wav") }));
    auto& dc = host.controller();
    host.tick();

    // Sixteen tracks that have since gone once reported their gains.
    int gone[16];
    // This fills the table completely: without a clean-up the report of the live lane below would
    // be dropped.
    for (auto& key : gone)
        dc.reportLilt (&key, 0.5f);

    // The arrangement changes: the pieces are rebuilt, and only lanes that exist keep a slot.
    rebuildPieces (host);
    dc.reportLilt (host.sequence (0), 0.25f);
    const auto gains = dc.snapshot().gains;
    ASSERT_EQ (gains.size(), 1u) << "a new lane finds a free slot";
    EXPECT_EQ (gains[0].key, host.sequence (0));
}
