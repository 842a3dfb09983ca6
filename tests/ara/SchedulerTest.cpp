// The scheduler, ticked by hand on a fake clock.

#include "ara/LiltDocumentController.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace
{
using Controller = liltara::LiltDocumentController;

// clock is declared before host, so it exists before the host is built and is destroyed after it.
// Tests call open() first, then move the scheduler with the tick helpers. Job results reach the
// controller in two stages: a job hands its result in, and a later tick adopts it, so most checks
// on results follow a wait and one more tick.
class SchedulerTest : public ::testing::Test
{
protected:
    void SetUp() override { parlotest::resetUserFiles(); }

    /** Two or three mics that talk in turns. */
    void open (int mics, double seconds = 6.0)
    {
        std::vector<std::shared_ptr<parlohost::BufferAudio>> list;
        for (int m = 0; m < mics; ++m)
            list.push_back (parlotest::memoryAudio ("mic" + std::to_string (m) + ".wav", 48000,
                                                      parlotest::makeBuffer ((int64_t) (seconds * 48000), 1, [m, mics] (int, int64_t i)
                                                      {
                                                          // Mic m talks in the seconds whose number modulo
                                                          // mics is m: with two mics, mic 0 has seconds 0, 2
                                                          // and 4, and mic 1 has 1, 3 and 5. With one mic it
                                                          // talks throughout. The other mics stay at 0.02
                                                          // instead of falling silent.
                                                          const bool talking = (i / 48000) % mics == m;
                                                          return (talking ? 0.3f : 0.02f) * std::sin ((float) i * (0.03f + 0.01f * (float) m));
                                                      })));
        host.open (parlotest::sessionOf (list));
        // From here on only tick() moves the scheduler, so the tests can count exactly what one
        // tick does.
        dc().stopTicking();
        audios = list;
    }

    Controller& dc() { return host.controller(); }
    // The cast is unchecked and relies on the host's sources being made by this controller. Valid
    // only after open(), with i in the order of the mics, and not for a source that has been
    // destroyed.
    liltara::LiltAudioSource& source (int i) { return *static_cast<liltara::LiltAudioSource*> (host.sourceFor (*audios[(size_t) i])); }

    void tick (int n = 1)
    {
        for (int i = 0; i < n; ++i)
            host.tick();
    }

    // A failed ASSERT leaves only this helper: a timeout is recorded as a failure, but the calling
    // test goes on.
    void waitForJobs() { ASSERT_TRUE (parlotest::waitFor ([&] { return dc().areJobsIdle(); })); }

    /** Ticks and waits until the first analysis of every readable source is in. */
    void analyseAll()
    {
        tick (25);
        waitForJobs();
    }

    /** Ticks and waits until nothing more happens: analyses, lilts, bleed and arrival done. */
    void settleFully()
    {
        // One quiet round proves little, because a tick can adopt a result and only the next one
        // starts the work that follows from it. Three quiet rounds in a row are needed, and
        // activity in between sets the count back to 0.
        for (int quiet = 0; quiet < 3;)
        {
            const auto before = dc().activity;
            tick();
            waitForJobs();
            quiet = dc().activity == before && dc().isSettled() ? quiet + 1 : 0;
        }
    }

    parlotest::FakeClock clock;
    parlohost::SessionHost host;
    std::vector<std::shared_ptr<parlohost::BufferAudio>> audios;
};
} // namespace

TEST_F (SchedulerTest, WithoutAnalysedAudioTheAbsenceOfLiltsIsPublishedAndNoJobStarts)
{
    open (2);
    const auto generation = dc().liltsGeneration.load();
    tick();
    // The generation counts clearings as well as started jobs, so it rises here although the pool
    // stays empty.
    EXPECT_EQ (dc().liltsGeneration.load(), generation + 1) << "cleared once, for the new arrangement";
    EXPECT_EQ (dc().tryGetLilts(), nullptr);
    EXPECT_EQ (dc().trackCount.load(), 2);
    EXPECT_EQ (dc().readyTrackCount.load(), 0);
    tick (3);
    EXPECT_EQ (dc().liltsGeneration.load(), generation + 1) << "nothing changed, nothing happens";
    EXPECT_EQ (dc().liltsPool->getNumJobs(), 0);

    ++dc().settingsGeneration;
    tick();
    EXPECT_EQ (dc().liltsGeneration.load(), generation + 2) << "a settings change clears again";
    EXPECT_EQ (dc().liltsPool->getNumJobs(), 0);
}

TEST_F (SchedulerTest, ASettingsChangeStartsLiltsWithoutRebuildingPieces)
{
    open (2);
    analyseAll();
    settleFully();
    ASSERT_NE (dc().tryGetLilts(), nullptr);
    const auto pieces = dc().currentPieces;
    const auto generation = dc().liltsGeneration.load();
    const auto bleedKey = dc().lastBleedKey;

    dc().range2 = 14.0f;
    // The tick notices a change by this counter, so it is raised after the setting is written.
    ++dc().settingsGeneration;
    tick();
    EXPECT_EQ (dc().currentPieces, pieces) << "the same pieces";
    EXPECT_EQ (dc().liltsGeneration.load(), generation + 1);
    EXPECT_EQ (dc().lastBleedKey, bleedKey) << "only the threshold asks for a new bleed estimate";
    EXPECT_FALSE (dc().arrivalDirty);
    waitForJobs();
    // The job has finished, but its lilts are published only by this tick.
    tick();
    EXPECT_EQ (dc().tryGetLilts()->settings.range2, 14.0f);
    EXPECT_EQ (dc().tryGetLilts()->settings.amount, 1.0f);

    // Taken before the threshold changes, so that the end of the test can tell one new bleed job
    // from none and show that arrival was left alone.
    const auto bleedJobs = dc().bleedGeneration.load(), arrivalJobs = dc().arrivalGeneration.load();
    dc().amount = 0.5f;
    dc().threshold = 12.0f;
    ++dc().settingsGeneration;
    tick();
    EXPECT_NE (dc().lastBleedKey, bleedKey) << "a threshold change with every track ready asks for bleed";
    EXPECT_FALSE (dc().arrivalDirty) << "but not for arrival times";
    waitForJobs();
    // Adopts the new lilts and, in the same tick, starts the bleed job that was waiting for them.
    tick();
    EXPECT_EQ (dc().tryGetLilts()->settings.amount, 1.0f) << "lilts are always computed with amount 1";
    EXPECT_FALSE (dc().bleedDirty) << "the bleed request went with the published lilts";
    EXPECT_EQ (dc().bleedGeneration.load(), bleedJobs + 1);
    EXPECT_EQ (dc().arrivalGeneration.load(), arrivalJobs);
}

TEST_F (SchedulerTest, BleedAndArrivalAreRequestedOnlyOnceEveryTrackIsReady)
{
    open (2);
    // Set before the first tick, so that no analysis of mic 1 can have started.
    source (1).needsRead = false; // mic 1 is not read yet
    analyseAll();
    settleFully();
    EXPECT_EQ (dc().readyTrackCount.load(), 1);
    ASSERT_NE (dc().tryGetLilts(), nullptr) << "lilts come for the ready tracks";
    // The unread track keeps its lane, so the lanes follow the tracks and not the ready ones.
    EXPECT_EQ (dc().tryGetLilts()->lanes.size(), 2u);
    EXPECT_EQ (dc().arrivalGeneration.load(), 0) << "no arrival job";
    EXPECT_EQ (dc().bleedGeneration.load(), 0) << "no bleed job";
    // Null means that bleed has not been answered yet; an answer without any bleed would be a plan
    // with empty feeds.
    EXPECT_EQ (dc().tryGetBleed(), nullptr);

    source (1).needsRead = true;
    settleFully();
    EXPECT_EQ (dc().readyTrackCount.load(), 2);
    EXPECT_EQ (dc().arrivalGeneration.load(), 1) << "requested once the last track is ready, started with the lilts";
    EXPECT_EQ (dc().bleedGeneration.load(), 1);
    EXPECT_NE (dc().tryGetBleed(), nullptr);
    EXPECT_EQ (dc().bleedPieces, nullptr);
    EXPECT_FALSE (dc().bleedDirty || dc().arrivalDirty);
}

TEST_F (SchedulerTest, AdoptedArrivalHintsCauseExactlyOneMoreLiltComputation)
{
    open (2);
    analyseAll();
    settleFully();
    const auto settled = dc().liltsGeneration.load();
    // Idle ticks first, to show that the baseline no longer moves by itself.
    tick (3);
    ASSERT_EQ (dc().liltsGeneration.load(), settled);

    auto hints = std::make_shared<lilt::ArrivalHints>();
    // Plays the part of an arrival job: it takes the newest generation and hands in under it, so
    // the result counts as current.
    const auto a = ++dc().arrivalGeneration;
    dc().handInArrival (hints, a);
    tick();
    EXPECT_EQ (dc().currentHints, hints);
    // Adopting hints only resets this to -1, which does not match the current settings generation.
    // The next tick therefore sees a settings change and starts the lilts, which is why it takes
    // two ticks.
    EXPECT_EQ (dc().lastSettingsGeneration, -1);
    tick();
    EXPECT_EQ (dc().liltsGeneration.load(), settled + 1);
    waitForJobs();
    // Enough ticks to adopt the lilts and to show that they do not ask for arrival times again,
    // which would go round in a loop.
    tick (3);
    EXPECT_EQ (dc().liltsGeneration.load(), settled + 1) << "exactly one";
    EXPECT_TRUE (parlotest::logLines().joinIntoString ("\n").contains ("arrival times measured: 0 mics"));
}

TEST_F (SchedulerTest, OnlyTheNewestLiltsJobsResultIsAdopted)
{
    open (2);
    analyseAll();
    settleFully();
    const auto* published = dc().tryGetLilts();
    ASSERT_NE (published, nullptr);

    const auto g = ++dc().liltsGeneration; // a newer job was started...
    auto stale = std::make_shared<const lilt::Lilts>();
    {
        // Job threads write this slot too, so the result and its generation are set together under
        // the lock.
        const juce::ScopedLock sl (dc().jobResultsLock);
        dc().pendingLilts = stale; // ...and an older one hands in late
        dc().pendingLiltsGeneration = g - 1;
    }
    tick();
    EXPECT_EQ (dc().tryGetLilts(), published) << "the stale result is ignored";
    EXPECT_EQ (dc().pendingLilts, stale) << "and stays in its slot";

    auto fresh = std::make_shared<const lilt::Lilts>();
    dc().handInLilts (fresh, g);
    EXPECT_EQ (dc().pendingLilts, fresh) << "until the newer result replaces it";
    tick();
    EXPECT_EQ (dc().tryGetLilts(), fresh.get());
    EXPECT_TRUE (parlotest::logLines().joinIntoString ("\n").contains ("lilts updated: 0 mics, 0 steps"));
}

TEST_F (SchedulerTest, ABleedRequestWithFewerThanTwoLanesPublishesAnEmptyPlan)
{
    open (1);
    analyseAll();
    settleFully();
    ASSERT_NE (dc().tryGetBleed(), nullptr);
    EXPECT_TRUE (dc().tryGetBleed()->feeds.empty());
    // The generation rises for a request that is answered without a job, too.
    EXPECT_EQ (dc().arrivalGeneration.load(), 1);
    EXPECT_EQ (dc().arrivalPool->getNumJobs(), 0) << "no arrival job for one lane";
}

TEST_F (SchedulerTest, ResultsOfRunningJobsAreAdoptedWhileTheHostEdits)
{
    open (2);
    analyseAll();
    // The analyses are in, so this tick starts the lilts job whose result is adopted during the
    // edit.
    tick();
    dc().beginEditing();
    waitForJobs();
    tick();
    EXPECT_NE (dc().tryGetLilts(), nullptr);
    dc().endEditing();
}

TEST_F (SchedulerTest, DestroyingASourceDropsWhatWasDerivedFromTheArrangement)
{
    open (2);
    analyseAll();
    settleFully();
    const auto bleed = dc().bleedGeneration.load();
    const auto arrival = dc().arrivalGeneration.load();
    host.edit ([&] (aramodel::DocumentController& c) { c.destroyAudioSource (&source (1)); });
    // No tick has run since the edit: all of this happens inside the destruction. The raised
    // generations make results still being computed for the old arrangement out of date.
    EXPECT_EQ (dc().bleedGeneration.load(), bleed + 1);
    EXPECT_EQ (dc().arrivalGeneration.load(), arrival + 1);
    EXPECT_EQ (dc().currentHints, nullptr);
    ASSERT_NE (dc().tryGetBleed(), nullptr);
    EXPECT_TRUE (dc().tryGetBleed()->feeds.empty());
    // Zero makes the next tick take the arrangement as changed.
    EXPECT_EQ (dc().lastArrangementHash, 0u);
    EXPECT_NE (dc().tryGetLilts(), nullptr) << "the lilts stay until the next tick rebuilds";

    tick();
    EXPECT_EQ (dc().trackCount.load(), 1);
    waitForJobs();
    tick();
    EXPECT_EQ (dc().tryGetLilts()->lanes.size(), 1u);
}
