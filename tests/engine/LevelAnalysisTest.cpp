/*
 * Checks the background read that turns a source's samples into one level in dB for every 10 ms,
 * and that keeps the decoded audio when the cache budget has room. Most tests open audio held in
 * memory, tick until the read has started, wait for the jobs and then look at the source's
 * analysis, where the levels, the cache and the state of the read are found together. The meter
 * and the parsing of the budget are also tried directly, without a host. Timing rests on ticks of
 * 100 ms and on the 2500 ms after an edit in which nothing is read.
 */
#include "base/Numbers.h"
#include "dsp/LevelMeter.h"
#include "engine/LiltDocumentController.h"
#include "plugin/PluginContext.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace
{
// The cast is unchecked, so the audio must belong to a source that is still in the document.
liltara::SourceAnalysis& analysisOf (parlohost::SessionHost& host, const parlohost::SessionAudio& audio)
{
    return *static_cast<liltara::LiltAudioSource*> (host.sourceFor (audio))->analysis;
}

// Null as long as no read of the source has succeeded.
std::shared_ptr<const liltara::Levels> levelsOf (parlohost::SessionHost& host, const parlohost::SessionAudio& audio)
{
    return analysisOf (host, audio).result().levels;
}

bool cached (parlohost::SessionHost& host, const parlohost::SessionAudio& audio)
{
    return analysisOf (host, audio).result().cache != nullptr;
}

/** Ticks until the first analysis of every source has been started and has ended. */
void analyseOnce (parlohost::SessionHost& host)
{
    // 25 ticks of 100 ms are just the 2500 ms that must pass after the session is opened; with 24
    // no read would have started.
    for (int i = 0; i < 25; ++i)
        host.tick();
    ASSERT_TRUE (parlotest::waitFor ([&] { return host.controller().areJobsIdle(); }));
}
} // namespace

TEST (LevelAnalysisTest, OneValuePerStepPlusAPartialOneAndSilenceReadsMinus100)
{
    struct Case
    {
        int64_t samples;
        // A step is 480 samples at 48 kHz: 4800 samples give 10 values, one sample more opens an
        // eleventh, and 100 samples still give one.
        size_t values;
    } cases[] = { { 4800, 10 }, { 4801, 11 }, { 100, 1 } };
    for (const auto& c : cases)
    {
        parlohost::SessionHost host (parlotest::hostOptions());
        auto audio = parlotest::memoryAudio ("s.wav", 48000, parlotest::makeBuffer (c.samples, 2, [] (int, int64_t) { return 0.0f; }));
        host.open (parlotest::sessionOf ({ audio }));
        analyseOnce (host);
        const auto levels = levelsOf (host, *audio);
        ASSERT_NE (levels, nullptr);
        EXPECT_EQ (levels->values.size(), c.values) << c.samples;
        EXPECT_EQ (levels->stepSamples, 480);
        // The floor is a power of 1e-10 added before the logarithm, and 10 x log10 (1e-10) is
        // -100.
        for (float v : levels->values)
            EXPECT_FLOAT_EQ (v, -100.0f) << "digital silence is -100 dB, never -200";
    }
}

TEST (LevelAnalysisTest, LevelIsTheMeanPowerOfAllChannelsAgainstAHandComputation)
{
    // Two channels, 44.1 kHz (441 samples a step), the second channel half the first; 3 steps
    // and a partial one of 10 samples.
    const int64_t n = 441 * 3 + 10;
    // The integer division shifts the phase by 0.2 at each new step, so the steps differ and a
    // value in the wrong place would show.
    auto f = [] (int c, int64_t i) { return (c == 0 ? 0.3f : 0.15f) * std::sin ((float) i * 0.01f + 0.2f * (float) (i / 441)); };
    auto audio = parlotest::memoryAudio ("s.wav", 44100, parlotest::makeBuffer (n, 2, f));
    parlohost::SessionHost host (parlotest::hostOptions());
    host.open (parlotest::sessionOf ({ audio }));
    analyseOnce (host);
    const auto levels = levelsOf (host, *audio);
    ASSERT_NE (levels, nullptr);
    ASSERT_EQ (levels->values.size(), 4u);

    for (int step = 0; step < 4; ++step)
    {
        // The squares of both channels go into one sum, divided by twice the number of frames.
        // With the second channel at half the amplitude the mean is (1 + 0.25) / 2 = 0.625 of the
        // first channel's power, about 2 dB lower.
        double acc = 0;
        int count = 0;
        // The end is cut to the length of the audio, so the last step is averaged over its 10
        // frames and not over 441.
        for (int64_t i = step * 441; i < std::min (n, (int64_t) (step + 1) * 441); ++i, ++count)
            for (int c = 0; c < 2; ++c)
                acc += (double) f (c, i) * f (c, i);
        EXPECT_NEAR (levels->values[(size_t) step], 10.0 * std::log10 (acc / (2.0 * count) + 1e-10), 1e-4) << step;
    }
}

TEST (LevelAnalysisTest, SamplesThatAreNotFiniteCountAsSilence)
{
    // One channel and four samples a step, so the eight samples below make two whole steps.
    lilt::LevelMeter meter (1, 4);
    const float samples[] = { 0.5f, NAN, 0.5f, INFINITY, 0.5f, 0.5f, 0.5f, 0.5f };
    const float* channel = samples;
    meter.add (&channel, 8);
    meter.finish();
    ASSERT_EQ (meter.values.size(), 2u);
    // The two bad samples add nothing but still count: (0.25 + 0 + 0.25 + 0) / 4 = 0.125, about -9
    // dB. Left out of the count, they would give the -6 dB of the second step.
    EXPECT_NEAR (meter.values[0], 10.0f * std::log10 (0.5f * 0.25f + 1e-10f), 1e-4);
    EXPECT_NEAR (meter.values[1], 10.0f * std::log10 (0.25f + 1e-10f), 1e-4);
}

TEST (LevelAnalysisTest, ThePlugInsBudgetIsReadLikeAtoi)
{
    // Leading white space and one sign are accepted, reading stops at the first character that is
    // no digit, and text without a leading number gives 0.
    struct Case
    {
        const char* text;
        int64_t value;
    } cases[] = { { "192", 192 }, { "  42", 42 }, { "+7", 7 }, { "-3", -3 }, { "256MB", 256 }, { "abc", 0 }, { "", 0 }, { "\t12 34", 12 } };
    for (const auto& c : cases)
        EXPECT_EQ (lilt::parseLikeAtoi (c.text), c.value) << "'" << c.text << "'";

    // Holds only if the variable is not set in the environment the tests are started from.
    EXPECT_EQ (liltplugin::cacheLimitFromEnvironment(), 192LL * 1048576) << "unset";
    setenv ("LILT_CACHE_LIMIT_MB", "256MB", 1);
    EXPECT_EQ (liltplugin::cacheLimitFromEnvironment(), 256LL * 1048576);
    // The environment belongs to the whole process, so later tests would see the value if it
    // stayed.
    unsetenv ("LILT_CACHE_LIMIT_MB");
}

TEST (LevelAnalysisTest, AudioStaysInMemoryOnlyWithinTheBudget)
{
    {
        lilt::MemoryLog log;
        // With a budget of 0 no audio can be kept, yet the levels must still come out of the read.
        parlohost::SessionHost host (parlotest::hostOptions (&log, 0));
        auto audio = parlotest::memoryAudio ("s.wav", 48000, parlotest::makeBuffer (4800, 1, [] (int, int64_t) { return 0.1f; }));
        host.open (parlotest::sessionOf ({ audio }));
        analyseOnce (host);
        EXPECT_FALSE (cached (host, *audio));
        EXPECT_NE (levelsOf (host, *audio), nullptr);
        EXPECT_TRUE (log.contains ("finished reading: 10 steps, too big to keep in memory"));
    }

    // A budget of 1 MiB holds one of two sources of 600 KiB, until that one goes.
    auto options = parlotest::hostOptions (nullptr, 1048576);
    // Held on to here because the same budget object is used by the host, so its count can be read
    // from outside.
    const auto budget = options.engine.cacheBudget;
    parlohost::SessionHost host (options);
    // 153600 floats are 614400 bytes. Two such sources need 1228800, more than the 1048576
    // allowed.
    auto first = parlotest::memoryAudio ("first.wav", 48000, parlotest::makeBuffer (153600, 1, [] (int, int64_t) { return 0.1f; }));
    auto second = parlotest::memoryAudio ("second.wav", 48000, parlotest::makeBuffer (153600, 1, [] (int, int64_t) { return 0.1f; }));
    host.open (parlotest::sessionOf ({ first, second }));
    analyseOnce (host);
    // Which of the two gets the room is left open, as it depends on which read asks first.
    EXPECT_NE (cached (host, *first), cached (host, *second)) << "exactly one fits";
    EXPECT_EQ (budget->bytesInUse(), 153600 * 4);

    auto& kept = cached (host, *first) ? *first : *second;
    auto& other = &kept == first.get() ? *second : *first;
    // The bytes return only when the last user of the cache lets go, hence the ticks and the wait
    // before the count is checked.
    host.removeSource (kept);
    host.tick(); // rebuilds the pieces, which may have shared the cache
    ASSERT_TRUE (parlotest::waitFor ([&] { return host.controller().areJobsIdle(); }));
    host.tick();
    EXPECT_EQ (budget->bytesInUse(), 0) << "a destroyed source returns its bytes";

    // Free room alone does not bring the other source into memory, as the 0 above shows; it takes
    // a new read, which changed samples ask for.
    host.updateSourceContent (other, ARA::ContentUpdateScopes::samplesAreAffected());
    host.clock().advance (3000);
    for (int i = 0; i < 5; ++i)
        host.tick();
    ASSERT_TRUE (parlotest::waitFor ([&] { return host.controller().areJobsIdle(); }));
    EXPECT_TRUE (cached (host, other));
}

TEST (LevelAnalysisTest, AFailedReadIsLoggedAndRetriedOnALaterTick)
{
    lilt::MemoryLog log;
    parlohost::SessionHost host (parlotest::hostOptions (&log));
    auto audio = parlotest::memoryAudio ("flaky.wav", 48000, parlotest::makeBuffer (48000, 1, [] (int, int64_t) { return 0.1f; }));
    // Reads fail from this sample on; -1, set further down, makes them succeed again.
    audio->failFrom->store (0);
    host.open (parlotest::sessionOf ({ audio }));
    auto& analysis = analysisOf (host, *audio);

    analyseOnce (host);
    EXPECT_EQ (levelsOf (host, *audio), nullptr);
    // The failed read puts its request back and clears the mark that it is running; otherwise no
    // later tick could start another.
    EXPECT_TRUE (analysis.needsRead.load());
    EXPECT_FALSE (analysis.reading.load());
    EXPECT_EQ (analysis.failedReads.load(), 1);
    EXPECT_TRUE (log.contains ("reading the audio failed at sample 0; will retry"));

    audio->failFrom->store (-1);
    // No jump of the clock is needed, because a failed read is not an edit: half a second of ticks
    // brings the retry.
    for (int i = 0; i < 5; ++i)
        host.tick();
    ASSERT_TRUE (parlotest::waitFor ([&] { return host.controller().areJobsIdle(); }));
    ASSERT_NE (levelsOf (host, *audio), nullptr);
    EXPECT_EQ (levelsOf (host, *audio)->values.size(), 100u);
    // The version counts the read that succeeded and not the one that failed.
    EXPECT_EQ (analysis.version.load(), 1);
}

TEST (LevelAnalysisTest, NoSourceIsReadWhileTheHostEditsNorFor2500MsAfter)
{
    parlohost::SessionHost host (parlotest::hostOptions());
    auto audio = parlotest::memoryAudio ("a.wav", 48000, parlotest::makeBuffer (4800, 1, [] (int, int64_t) { return 0.1f; }));
    host.open (parlotest::sessionOf ({ audio }));
    auto& analysis = analysisOf (host, *audio);

    host.beginEditing();
    // 4 s of ticks, longer than the guard, so it is the open edit itself that holds the read back.
    for (int i = 0; i < 40; ++i)
        host.tick();
    EXPECT_TRUE (analysis.needsRead.load()) << "nothing is read while the host edits";
    host.endEditing();

    // 2400 ms since the edit ended, just short of the limit; the five ticks further down take it
    // to 2900 ms.
    for (int i = 0; i < 24; ++i)
        host.tick();
    EXPECT_TRUE (analysis.needsRead.load()) << "nor within 2500 ms of the edit";
    for (int i = 0; i < 5; ++i)
        host.tick();
    // Checked without waiting for the jobs: the request is cleared when the read starts, not when
    // it ends.
    EXPECT_FALSE (analysis.needsRead.load());
}

TEST (LevelAnalysisTest, AnUnreadableSourceIsGivenUpOnUntilItsAudioChanges)
{
    lilt::MemoryLog log;
    parlohost::SessionHost host (parlotest::hostOptions (&log));
    auto audio = parlotest::memoryAudio ("broken.wav", 48000, parlotest::makeBuffer (48000, 1, [] (int, int64_t) { return 0.1f; }));
    audio->failFrom->store (0);
    host.open (parlotest::sessionOf ({ audio }));
    auto& dc = host.controller();

    for (int i = 0; i < 400; ++i) // 40 s of ticks
    {
        host.tick();
        // Waiting after every tick lets each try end before the next tick, so the number of tries
        // does not depend on the speed of the machine.
        ASSERT_TRUE (parlotest::waitFor ([&] { return dc.areJobsIdle(); }));
    }
    // Retrying every half second would have made about 75 tries in the time left after the guard.
    EXPECT_EQ (dc.snapshot().activity.analyses, 3u) << "three tries, not one every half second";
    EXPECT_EQ (log.count ("reading the audio failed"), 3);
    EXPECT_TRUE (log.contains ("3 times in a row; not retrying until the audio or its sample access changes"));
    ASSERT_EQ (dc.unreadableSources().size(), 1u);
    EXPECT_TRUE (dc.isSettled()) << "a host that waits for the document is not kept waiting";

    audio->failFrom->store (-1);
    // Readable samples are not noticed by themselves; this notice is what ends the giving up and
    // leads to the fourth read.
    host.updateSourceContent (*audio, ARA::ContentUpdateScopes::samplesAreAffected());
    host.clock().advance (3000);
    parlotest::settle (host);
    EXPECT_EQ (dc.snapshot().activity.analyses, 4u);
    EXPECT_TRUE (dc.unreadableSources().empty());
    EXPECT_NE (levelsOf (host, *audio), nullptr);
}
