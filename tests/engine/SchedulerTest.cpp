// The scheduler, ticked by hand on the host's own clock, observed as a host observes it: the
// published results, the jobs started and adopted, and the log.

#include "engine/LatestResult.h"
#include "engine/LiltDocumentController.h"
#include "fixtures/Conversation.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace
{
using Controller = liltara::LiltDocumentController;

// The usual path is to open a session, let analyseAll() bring in the first analyses and
// settleFully() the jobs that follow from them, then compare activity() with a copy taken earlier.
// The counters run on through the whole test, so a later stage is judged by its difference from
// that copy.
class SchedulerTest : public ::testing::Test
{
protected:
    /** Two or three mics that talk in turns. */
    void open (int mics, double seconds = 6.0)
    {
        for (int m = 0; m < mics; ++m)
            audios.push_back (parlotest::memoryAudio ("mic" + std::to_string (m) + ".wav", 48000,
                                                      parlotest::makeBuffer ((int64_t) (seconds * 48000), 1, [m, mics] (int, int64_t i)
                                                      {
                                                          // Integer division turns the sample index into whole
                                                          // seconds: with two mics, samples 0 to 47999 belong
                                                          // to mic 0, 48000 to 95999 to mic 1, then mic 0
                                                          // again. The quiet mic keeps a 0.02 tone, so it is
                                                          // low but not digital silence.
                                                          const bool talking = (i / 48000) % mics == m;
                                                          return (talking ? 0.3f : 0.02f) * std::sin ((float) i * (0.03f + 0.01f * (float) m));
                                                      })));
        host.open (parlotest::sessionOf (audios));
    }

    /** Two people in turns of 9 s, each heard 20 dB down and 3 ms late in the other's mic,
        analysed and measured. */
    void openConversation (uint32_t seed)
    {
        auto setup = parlotest::uniformSetup (2, 40.0, 20.0, 3.0, seed);
        // The generated turns are replaced by four fixed ones: 0.5 to 9.5 s, 10 to 19 s, 19.5 to
        // 28.5 s and 29 to 38 s, alternating between the two people with half a second between
        // them.
        setup.turns.clear();
        for (int t = 0; t < 4; ++t)
            setup.turns.push_back ({ t % 2, 0.5 + 9.5 * t, 9.5 + 9.5 * t });
        const auto conversation = parlotest::makeConversation (setup);
        for (int m = 0; m < 2; ++m)
            audios.push_back (parlotest::memoryAudio ("mic" + std::to_string (m) + ".wav", 48000, conversation.mics[(size_t) m]));
        host.open (parlotest::sessionOf (audios));
        parlotest::settle (host);
    }

    Controller& dc() { return host.controller(); }
    parlohost::SessionAudio& audio (int i) { return *audios[(size_t) i]; }
    Controller::Activity activity() { return dc().snapshot().activity; }

    void tick (int n = 1)
    {
        for (int i = 0; i < n; ++i)
            host.tick();
    }

    // Waits without ticking, so a result that is ready afterwards may still need a tick to be
    // adopted. A timeout fails the test but returns only from this helper; the caller runs on.
    void waitForJobs() { ASSERT_TRUE (parlotest::waitFor ([&] { return dc().areJobsIdle(); })); }

    /** Ticks and waits until the first analysis of every readable source is in. */
    void analyseAll()
    {
        // Ends on the wait, not on a tick: what the last jobs produced may not be published yet,
        // which is why callers tick or settle afterwards.
        tick (25);
        waitForJobs();
    }

    /** Ticks and waits until nothing more happens: analyses, lilts, bleed and arrival done. */
    void settleFully()
    {
        // Three quiet rounds in a row are needed, and one busy round starts the count again,
        // because an adopted result can ask for a further job: arrival hints, for instance, bring
        // one more lilt computation.
        for (int quiet = 0; quiet < 3;)
        {
            // Taken before the tick, so that a job started or a result adopted by this very tick
            // makes the round count as busy.
            const auto before = activity().total();
            tick();
            waitForJobs();
            quiet = activity().total() == before && dc().isSettled() ? quiet + 1 : 0;
        }
    }

    void setThreshold (float threshold)
    {
        // Starts from the current settings, so the threshold is the one field that changes.
        auto s = dc().getSettings();
        s.threshold = threshold;
        dc().setSettings (s);
    }

    // Declared before the host, which is given its address: members are destroyed in reverse
    // order, so the log outlives the host that writes to it.
    lilt::MemoryLog log;
    parlohost::SessionHost host { parlotest::hostOptions (&log) };
    std::vector<std::shared_ptr<parlohost::BufferAudio>> audios;
};
} // namespace

TEST_F (SchedulerTest, WithoutAnalysedAudioTheAbsenceOfLiltsIsPublishedAndNoJobStarts)
{
    open (2);
    tick();
    // Publishing "no lilts" counts as an adoption too, so the counter rises although the pointer
    // stays null.
    EXPECT_EQ (activity().liltsAdopted, 1u) << "cleared once, for the new arrangement";
    EXPECT_EQ (dc().getLilts(), nullptr);
    EXPECT_EQ (dc().snapshot().trackCount, 2);
    EXPECT_EQ (dc().snapshot().readyTrackCount, 0);
    tick (3);
    EXPECT_EQ (activity().liltsAdopted, 1u) << "nothing changed, nothing happens";

    // The values are the same as before; the call itself is enough to have the lilts cleared
    // again.
    dc().setSettings (dc().getSettings());
    tick();
    EXPECT_EQ (activity().liltsAdopted, 2u) << "a settings change clears again";
    EXPECT_EQ (activity().lilts, 0u) << "but never starts a computation without audio";
}

TEST_F (SchedulerTest, ASettingsChangeStartsLiltsWithoutRebuildingPieces)
{
    open (2);
    analyseAll();
    settleFully();
    ASSERT_NE (dc().getLilts(), nullptr);
    // The log line of a track stands for one building of its pieces, so an unchanged count after
    // the new setting shows that the old ones were used again.
    const auto piecesBuilt = log.count ("mic: track='mic0'");
    const auto before = activity();

    auto s = dc().getSettings();
    s.range2 = 14.0f;
    dc().setSettings (s);
    settleFully();
    EXPECT_EQ (log.count ("mic: track='mic0'"), piecesBuilt) << "the same pieces";
    EXPECT_EQ (activity().lilts, before.lilts + 1);
    EXPECT_EQ (activity().bleed, before.bleed) << "only the threshold asks for a new bleed estimate";
    EXPECT_EQ (activity().arrival, before.arrival);
    EXPECT_EQ (dc().getLilts()->settings.range2, 14.0f);

    // Both fields go in with one call. The amount must come back as 1 and the threshold as 12, so
    // the result shows which settings reach the computation as given.
    s.amount = 0.5f;
    s.threshold = 12.0f;
    dc().setSettings (s);
    settleFully();
    EXPECT_EQ (dc().getLilts()->settings.amount, 1.0f) << "lilts are always computed with amount 1";
    EXPECT_EQ (dc().getLilts()->settings.threshold, 12.0f);
    // Still measured against the copy from before the first change: the range added nothing and
    // the threshold added one.
    EXPECT_EQ (activity().bleed, before.bleed + 1) << "a threshold change with every track ready asks for bleed";
    EXPECT_EQ (activity().arrival, before.arrival) << "but not for arrival times";
}

TEST_F (SchedulerTest, BleedAndArrivalAreRequestedOnlyOnceEveryTrackIsReady)
{
    open (2);
    // Access is taken away before the first tick, so the second mic has not been analysed at any
    // point up to here.
    host.enableSampleAccess (audio (1), false);
    analyseAll();
    settleFully();
    EXPECT_EQ (dc().snapshot().readyTrackCount, 1);
    ASSERT_NE (dc().getLilts(), nullptr) << "lilts come for the ready tracks";
    // The track that cannot be read still has its lane, so lanes follow the tracks and not the
    // ready ones.
    EXPECT_EQ (dc().getLilts()->lanes.size(), 2u);
    EXPECT_EQ (activity().arrival, 0u) << "no arrival job";
    EXPECT_EQ (activity().bleed, 0u) << "no bleed job";
    // Null means that no bleed request has been answered yet, unlike the empty plan that a single
    // lane gets.
    EXPECT_EQ (dc().snapshot().bleed, nullptr);

    host.enableSampleAccess (audio (1), true);
    host.clock().advance (3000);
    settleFully();
    EXPECT_EQ (dc().snapshot().readyTrackCount, 2);
    // Both counters were 0 above, so 1 means one request for the complete set and none per track.
    EXPECT_EQ (activity().arrival, 1u) << "requested once the last track is ready, started with the lilts";
    EXPECT_EQ (activity().bleed, 1u);
    EXPECT_NE (dc().snapshot().bleed, nullptr);
}

TEST_F (SchedulerTest, AdoptedArrivalHintsCauseExactlyOneMoreLiltComputation)
{
    open (2);
    analyseAll();
    settleFully();
    ASSERT_EQ (activity().arrivalAdopted, 1u);

    const auto lines = log.lines();
    const auto measured = lines.indexOf ("arrival times measured: 2 mics");
    // A missing line gives -1, and the loop would then start at 0 and count the updates from
    // before the measurement as well.
    ASSERT_GE (measured, 0);
    int updatesAfter = 0;
    for (int i = measured + 1; i < lines.size(); ++i)
        updatesAfter += lines[i].startsWith ("lilts updated: ") ? 1 : 0;
    EXPECT_EQ (updatesAfter, 1) << "exactly one more computation, with the hints";
}

TEST_F (SchedulerTest, TheLogCountsEveryStepOfThePublishedLilts)
{
    // 0.275 s of audio make 29 steps; 29 x 0.01 / 0.01 is 28.999... in floating point.
    audios.push_back (parlotest::memoryAudio ("short.wav", 48000, parlotest::makeBuffer (13200, 1, [] (int, int64_t i) { return 0.2f * std::sin ((float) i * 0.05f); })));
    host.open (parlotest::sessionOf (audios));
    analyseAll();
    settleFully();
    ASSERT_NE (dc().getLilts(), nullptr);
    ASSERT_EQ (dc().getLilts()->lanes[0].levels.size(), 29u);
    // Cutting 28.999... down to a whole number would log 28 steps for lanes that hold 29, so the
    // text is checked against the size asserted just above.
    EXPECT_TRUE (log.contains ("lilts updated: 1 mics, 29 steps")) << log.lines().joinIntoString ("\n");
}

TEST_F (SchedulerTest, ABleedRequestWithFewerThanTwoLanesPublishesAnEmptyPlan)
{
    open (1);
    analyseAll();
    settleFully();
    // The request is answered even though there is nothing to subtract: a plan is there, with no
    // feeds in it.
    ASSERT_NE (dc().snapshot().bleed, nullptr);
    EXPECT_TRUE (dc().snapshot().bleed->feeds.empty());
    EXPECT_EQ (activity().arrival, 0u) << "no arrival job for one lane";
}

TEST_F (SchedulerTest, ResultsOfRunningJobsAreAdoptedWhileTheHostEdits)
{
    open (2);
    analyseAll();
    // A single tick instead of settling, so that work can still be under way when the edit begins.
    // The tick before endEditing() then has to adopt during the edit.
    tick();
    host.beginEditing();
    waitForJobs();
    tick();
    EXPECT_NE (dc().getLilts(), nullptr);
    host.endEditing();
}

TEST_F (SchedulerTest, DestroyingASourceDropsWhatWasDerivedFromTheArrangement)
{
    open (2);
    analyseAll();
    settleFully();
    ASSERT_NE (dc().snapshot().hints, nullptr);
    // Hints and bleed must go within this call, before any tick: the hints become null, the bleed
    // an empty plan. The fixture's own pointer keeps the audio object alive beyond its removal.
    host.removeSource (audio (1));
    EXPECT_EQ (dc().snapshot().hints, nullptr);
    ASSERT_NE (dc().snapshot().bleed, nullptr);
    EXPECT_TRUE (dc().snapshot().bleed->feeds.empty());
    EXPECT_NE (dc().getLilts(), nullptr) << "the lilts stay until the next tick rebuilds";

    // The track count follows at once, but lilts with one lane need a job and a second tick to
    // adopt it.
    tick();
    EXPECT_EQ (dc().snapshot().trackCount, 1);
    waitForJobs();
    tick();
    EXPECT_EQ (dc().getLilts()->lanes.size(), 1u);
}

TEST_F (SchedulerTest, ABleedJobReadsThePiecesItsLiltsWereComputedFrom)
{
    // Bleed is requested with the lilts of one arrangement; before they arrive the arrangement
    // changes (both mics move 1 s later, and a track that cannot be read yet comes in, so no new
    // request is made). The bleed job must read the moved pieces the new lilts were made from.
    openConversation (61);
    ASSERT_NE (dc().snapshot().bleed, nullptr);
    ASSERT_FALSE (dc().snapshot().bleed->feeds.empty());

    // Ask for bleed with new lilts, and change the arrangement before they are adopted (lilts
    // computed and adopted within the asking tick are the other order: ask again).
    for (float threshold = 9.0f;; threshold += 0.5f)
    {
        // Tries 9.0, 9.5 and so on up to 13.5, ten values at most. Each try needs a new threshold,
        // since it is the change of threshold that asks for bleed.
        ASSERT_LT (threshold, 14.0f);
        const auto updates = log.count ("lilts updated");
        setThreshold (threshold);
        tick();
        // No new update line after the tick means that the lilts just asked for are still on their
        // way, which is the moment the edit below must hit.
        if (log.count ("lilts updated") == updates)
            break;
        parlotest::settle (host);
    }
    host.edit ([&]
    {
        for (int t = 0; t < 2; ++t)
        {
            auto moved = host.regions (t)[0];
            moved.start = 1.0;
            host.updateRegion (t, 0, moved);
        }
        const auto late = parlotest::memoryAudio ("late.wav", 48000, parlotest::makeBuffer (48000, 1, [] (int, int64_t) { return 0.0f; }));
        host.addTrack ({ std::string ("late"), {}, { { late, 0.0, 0.0, 1.0, {} } } });
    });
    parlotest::settle (host);

    const auto plan = dc().snapshot().bleed;
    ASSERT_NE (plan, nullptr);
    ASSERT_FALSE (plan->feeds.empty());
    for (const auto& feed : plan->feeds)
    {
        ASSERT_EQ (feed.clips.size(), 1u);
        // The regions now start at 1.0 s, which is sample 48000 at 48 kHz. Pieces from before the
        // edit would give another start.
        EXPECT_EQ (feed.clips[0].start, 48000) << "the clip of the moved region";
    }
}

TEST_F (SchedulerTest, MovedAudioDropsItsBleedPathsAndArrivalTimesUntilTheyAreMeasuredAgain)
{
    openConversation (62);
    ASSERT_FALSE (dc().snapshot().bleed->feeds.empty());
    ASSERT_NE (dc().snapshot().hints, nullptr);

    host.edit ([&]
    {
        for (int t = 0; t < 2; ++t) // both mics, so the voices still meet in them as they did
        {
            auto moved = host.regions (t)[0];
            moved.start = 1.0;
            host.updateRegion (t, 0, moved);
        }
    });
    // One tick and no settling, because settling would measure again and hide whether the old
    // paths were dropped.
    tick();
    EXPECT_TRUE (dc().snapshot().bleed->feeds.empty()) << "paths measured where the audio was would be subtracted at the wrong place";
    EXPECT_EQ (dc().snapshot().hints, nullptr);

    // The new name arrives before the new measurement has been seen, and must not keep it from
    // coming in at the new place.
    host.renameTrack (0, std::string ("Anna"));
    parlotest::settle (host);
    ASSERT_FALSE (dc().snapshot().bleed->feeds.empty()) << "measured again where it is now";
    EXPECT_EQ (dc().snapshot().bleed->feeds[0].clips[0].start, 48000);
    const auto measured = activity();
    host.renameTrack (0, std::string ("Ben"));
    parlotest::settle (host);
    // The name is carried by the lilts, so they are renewed for it while the bleed and arrival
    // counters stand still.
    EXPECT_EQ (dc().getLilts()->lanes[0].name, "Ben");
    EXPECT_EQ (activity().bleed, measured.bleed) << "a renamed track keeps its measurements";
    EXPECT_EQ (activity().arrival, measured.arrival);
    EXPECT_FALSE (dc().snapshot().bleed->feeds.empty());
}

// begin() hands out a generation and makes the earlier ones stale. A result is checked against the
// current generation when it is handed in, so the older job is refused even while nothing newer is
// waiting.
TEST (LatestResultTest, OnlyTheNewestJobsResultIsAdoptedAndOnlyOnce)
{
    liltara::LatestResult<int> result;
    const auto older = result.begin();
    const auto newer = result.begin();
    EXPECT_FALSE (result.isCurrent (older));
    EXPECT_TRUE (result.isCurrent (newer));

    result.handIn (std::make_shared<const int> (1), older);
    EXPECT_FALSE (result.hasPending()) << "a stale job's result is dropped";
    EXPECT_EQ (result.adopt(), nullptr);

    result.handIn (std::make_shared<const int> (2), newer);
    EXPECT_TRUE (result.hasPending());
    const auto adopted = result.adopt();
    ASSERT_NE (adopted, nullptr);
    EXPECT_EQ (*adopted, 2);
    EXPECT_EQ (result.adopt(), nullptr) << "adopted once";

    const auto last = result.begin();
    result.handIn (std::make_shared<const int> (3), last);
    // Cancelling also retires the generation, so a job that is still running can no longer count
    // as current.
    result.cancel();
    EXPECT_FALSE (result.hasPending()) << "cancelling drops a result not yet adopted";
    EXPECT_FALSE (result.isCurrent (last));
}

// Threads of one job that take their steps at once still say 1 of n, 2 of n, ... in that order,
// every one of them and nothing after n of n: whoever is told of the words sees the job go
// forward step by step. A stale job says nothing.
TEST (LatestResultTest, StepsTakenByManyThreadsAtOnceAreToldInOrder)
{
    std::mutex lock;
    std::vector<float> told;
    liltara::LatestResult<int> result ([&] (float f)
    {
        // The lock only protects the vector. The order checked below has to come from LatestResult
        // and ProgressSteps themselves.
        const std::lock_guard<std::mutex> l (lock);
        told.push_back (f);
    });
    constexpr int threads = 8, each = 400, steps = threads * each;
    const auto generation = result.begin();
    liltara::ProgressSteps<int> progress (result, generation, steps);
    {
        // The jthreads join when this scope closes, so all 3200 steps (8 x 400) are taken before
        // the lines below go on and read the vector without the lock.
        std::vector<std::jthread> workers;
        for (int t = 0; t < threads; ++t)
            workers.emplace_back ([&]
            {
                for (int k = 0; k < each; ++k)
                    progress.step();
            });
    }
    progress.step(); // one ask more than the steps counted
    progress.finish();
    ASSERT_EQ (told.size(), (size_t) steps);
    // Exact values in exact places: 1/3200 first, 0.5 at k = 1599, 1 at the end. A step told
    // twice, left out or overtaken by another would break the row.
    for (int k = 0; k < steps; ++k)
        ASSERT_EQ (told[(size_t) k], (float) ((k + 1) / (double) steps)) << k;
    EXPECT_EQ (result.progress(), 1.0f);

    // begin() was called once on this result, so the generation before it is not current.
    liltara::ProgressSteps<int> stale (result, generation - 1, 2);
    stale.step();
    stale.finish();
    EXPECT_EQ (told.size(), (size_t) steps) << "a stale job's words are dropped";
}
