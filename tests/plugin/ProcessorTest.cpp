/*
 * Drives the plug-in's processor in its two lives: unbound, where it mixes live, delays its audio
 * by the look-ahead and keeps its settings as user defaults, and bound to a document, where
 * settings, lead marks, playhead and gain reports live in a controller shared by its instances.
 * Unbound tests construct a processor and feed it blocks directly; bound ones open a two-track
 * session and read back through both the processor and the controller. Results that depend on the
 * computed curves need the session to settle first.
 */
#include "engine/LiltDocumentController.h"
#include "engine/LiltPlaybackRenderer.h"
#include "plugin/LiltDefaults.h"
#include "plugin/PluginProcessor.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace
{
class ProcessorTest : public ::testing::Test
{
protected:
    void SetUp() override { parlotest::resetUserFiles(); }
};

/** A document of two mono tracks with some audio, bound to one processor each. */
struct TwoTrackHost
{
    parlohost::SessionHost host { parlotest::hostOptions() };

    TwoTrackHost()
    {
        auto a = parlotest::memoryAudio ("Anna.wav", 48000, parlotest::makeBuffer (48000, 1, [] (int, int64_t i) { return 0.1f * std::sin ((float) i * 0.05f); }));
        auto b = parlotest::memoryAudio ("Ben.wav", 48000, parlotest::makeBuffer (48000, 1, [] (int, int64_t i) { return 0.1f * std::sin ((float) i * 0.03f); }));
        host.open (parlotest::sessionOf ({ a, b }));
    }
};

// Has to be removed from the parameter before it goes out of scope: declared after the processor,
// it is destroyed first, and the parameter would be left with a dangling pointer.
struct GestureCounter final : public juce::AudioProcessorParameter::Listener
{
    int values = 0, begins = 0, ends = 0;
    void parameterValueChanged (int, float) override { ++values; }
    void parameterGestureChanged (int, bool starting) override { ++(starting ? begins : ends); }
};
} // namespace

TEST_F (ProcessorTest, BusLayoutsAcceptOnlyMatchingMonoOrStereo)
{
    LiltProcessor p;
    using Set = juce::AudioChannelSet;
    // Equal input and output are required but not enough: 5.1 to 5.1 and disabled to disabled
    // match and are still refused.
    struct Case
    {
        Set in, out;
        bool supported;
    } cases[] = {
        { Set::mono(), Set::mono(), true },
        { Set::stereo(), Set::stereo(), true },
        { Set::mono(), Set::stereo(), false },
        { Set::stereo(), Set::mono(), false },
        { Set::create5point1(), Set::create5point1(), false },
        { Set::disabled(), Set::disabled(), false },
    };
    for (const auto& c : cases)
    {
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (c.in);
        layout.outputBuses.add (c.out);
        EXPECT_EQ (p.checkBusesLayoutSupported (layout), c.supported) << c.in.getDescription() << " -> " << c.out.getDescription();
    }
}

TEST_F (ProcessorTest, AnUnboundInstanceAloneInItsGroupPlaysItsAudioUnchangedAfterItsLatency)
{
    LiltProcessor p;
    p.prepareToPlay (48000, 256);
    const int latency = p.getLatencySamples();
    EXPECT_EQ (latency, 960) << "the default look-ahead of 20 ms";
    // The second channel runs at twice the frequency of the first, so swapped or merged channels
    // would fail the comparison.
    auto whole = parlotest::makeBuffer (256 * 12, 2, [] (int c, int64_t i) { return std::sin ((float) (i * (c + 1))) * 0.7f; });
    // A copy taken before processing, because the blocks below write their output over whole.
    const auto original = whole;
    juce::MidiBuffer midi;
    for (int b = 0; b < 12; ++b)
    {
        // Refers to the samples of whole from b * 256 on instead of copying them. Twelve blocks
        // give 3072 samples: 960 of silence, then 2112 that must equal the input.
        juce::AudioBuffer<float> block (whole.getArrayOfWritePointers(), 2, b * 256, 256);
        p.processBlock (block, midi);
    }
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < whole.getNumSamples(); ++i)
            ASSERT_EQ (whole.getSample (c, i), i < latency ? 0.0f : original.getSample (c, i - latency)) << c << ", " << i;
    EXPECT_EQ (p.liveMixer().state().link, liltlive::LiveMixer::Link::alone);
    EXPECT_TRUE (p.getDisplay().live.active);
    EXPECT_NE (p.getDisplay().live.status.find ("Waiting for the other mics"), std::string::npos) << p.getDisplay().live.status;

    // With no document there are no curves, no tracks and no playhead, and the settings are those
    // stored as the user's defaults.
    EXPECT_FALSE (p.isBoundToHost());
    EXPECT_EQ (p.getSettings(), liltdefaults::load());
    EXPECT_EQ (p.getTailLengthSeconds(), 0.0);
    EXPECT_EQ (p.autoSettings(), "Nothing to listen to yet: play the project for a moment, so Parlo can read the audio.");
    const auto d = p.getDisplay();
    EXPECT_EQ (d.lilts, nullptr);
    EXPECT_EQ (d.trackCount, 0);
    EXPECT_EQ (d.settings, p.getSettings());
    EXPECT_FALSE (p.playheadNow().known);
}

// LV2 hosts (Ardour) take a new latency without preparing the instance again: the delay played
// must follow the look-ahead the host set all the same.
TEST_F (ProcessorTest, ALookAheadSetWhilePlayingIsTheDelayPlayedWithoutPreparingAgain)
{
    LiltProcessor p;
    // In JUCE a direct call of prepareToPlay() does not set what getSampleRate() returns; this
    // call does, as a host wrapper would.
    p.setRateAndBufferSizeDetails (48000, 256);
    p.prepareToPlay (48000, 256);
    // One instance goes through all three values without a new prepareToPlay(). At 48 samples per
    // millisecond they give 1440, 0 and 2400 samples.
    for (const float ms : { 30.0f, 0.0f, 50.0f })
    {
        // The host interface takes values normalised to 0 to 1, hence the conversion from
        // milliseconds.
        p.lookaheadParameter()->setValueNotifyingHost (p.lookaheadParameter()->convertTo0to1 (ms));
        // Called by hand so that the new look-ahead has taken effect before the latency is read.
        p.updateLiveLink();
        const int latency = (int) ms * 48;
        ASSERT_EQ (p.getLatencySamples(), latency) << ms << " ms";
        ASSERT_EQ (p.liveMixer().latencySamples(), latency) << ms << " ms";

        auto whole = parlotest::makeBuffer (256 * 12, 1, [] (int, int64_t i) { return std::sin ((float) i * 0.3f) * 0.5f; });
        const auto original = whole;
        juce::MidiBuffer midi;
        for (int b = 0; b < 12; ++b)
        {
            juce::AudioBuffer<float> block (whole.getArrayOfWritePointers(), 1, b * 256, 256);
            p.processBlock (block, midi);
        }
        // The silence at the start also shows that audio of the previous pass does not come out of
        // the delay after a change. Even the longest delay, 2400 of 3072 samples, leaves 672 to
        // compare.
        for (int i = 0; i < whole.getNumSamples(); ++i)
            ASSERT_EQ (whole.getSample (0, i), i < latency ? 0.0f : original.getSample (0, i - latency)) << ms << " ms, sample " << i;
    }
}

TEST_F (ProcessorTest, SetSettingsUnboundChangesDefaultsForLaterInstances)
{
    lilt::Settings s;
    s.range2 = 14.0f;
    s.threshold = 6.5f;
    {
        LiltProcessor p;
        p.setSettings (s);
        EXPECT_EQ (p.getSettings(), s);
    }
    LiltProcessor later;
    EXPECT_EQ (later.getSettings().range2, 14.0f);
    EXPECT_EQ (later.getSettings().threshold, 6.5f);
}

TEST_F (ProcessorTest, BoundSettingsLiveInTheControllerAndAmountIsAlwaysReportedAsOne)
{
    TwoTrackHost h;
    auto& p = h.host.processor (0);
    auto& dc = h.host.controller();

    lilt::Settings s;
    // The controller keeps this 0.5 while the processor reports 1.0; the two are compared below.
    s.amount = 0.5f;
    s.range2 = 18.0f;
    s.bleedOn = true;
    p.setSettings (s);

    EXPECT_EQ (dc.getSettings().amount, 0.5f);
    EXPECT_EQ (dc.getSettings().range2, 18.0f);
    EXPECT_TRUE (dc.getSettings().bleedOn);
    EXPECT_EQ (p.getSettings().amount, 1.0f);
    EXPECT_EQ (h.host.processor (1).getSettings().range2, 18.0f) << "every instance of the document shares them";
    EXPECT_EQ (liltdefaults::load().range2, 18.0f) << "and they become the user's defaults";
}

TEST_F (ProcessorTest, LeadMarksLiveInTheControllerAndEveryChangeComputesAnew)
{
    TwoTrackHost h;
    auto& p = h.host.processor (0);
    auto& dc = h.host.controller();
    // Settled first, so that a controller found unsettled below was made so by the mark.
    parlotest::settle (h.host);

    p.setFavoured ("Anna", true);
    EXPECT_FALSE (dc.isSettled());
    // Marking the same name again leaves one entry in the set.
    p.setFavoured ("Anna", true);
    EXPECT_EQ (dc.getLeads(), std::set<std::string> { "Anna" });
    parlotest::settle (h.host);
    // The mark is kept by name and reaches the lane when the curves are computed, so it is visible
    // after settling.
    EXPECT_TRUE (dc.getLilts()->lanes[0].lead);
    p.setFavoured ("Anna", false);
    EXPECT_TRUE (dc.getLeads().empty());
    // Removing a mark starts a new computation just as setting one does.
    EXPECT_FALSE (dc.isSettled());
}

TEST_F (ProcessorTest, SetBypassedAlwaysMakesAGestureButChangesTheValueOnlyWhenNeeded)
{
    LiltProcessor p;
    GestureCounter counter;
    p.getBypassParameter()->addListener (&counter);

    p.setBypassed (true);
    EXPECT_TRUE (p.isBypassed());
    EXPECT_EQ (counter.values, 1);

    // The second call repeats the state: the count of values stays at 1 while begins and ends
    // reach 2, so gestures stay paired.
    p.setBypassed (true);
    EXPECT_EQ (counter.values, 1) << "no value change when already bypassed";
    EXPECT_EQ (counter.begins, 2);
    EXPECT_EQ (counter.ends, 2);

    p.setBypassed (false);
    EXPECT_FALSE (p.isBypassed());
    p.getBypassParameter()->removeListener (&counter);

    EXPECT_EQ (p.getBypassParameter()->getName (100), "Bypass");
    EXPECT_EQ (p.getParameters()[0], p.getBypassParameter()) << "bypass comes first; the live mix's group, look-ahead and lead follow";
}

TEST_F (ProcessorTest, LogLinesOfLifeBindingStateAndClosing)
{
    {
        LiltProcessor unbound;
        unbound.logStateIfChanged();
        // The state is the same as in the call before, so this one adds no line; the count of two
        // lines below depends on it.
        unbound.logStateIfChanged();
    }
    auto lines = parlotest::logLines();
    ASSERT_EQ (lines.size(), 2) << lines.joinIntoString ("\n");
    EXPECT_TRUE (lines[0].contains ("  plug-in created (build "));
    EXPECT_TRUE (lines[0].endsWith ("), running as x86-64 code"));
    EXPECT_TRUE (lines[1].endsWith ("  bound=no roles= regions=0")) << "written once, and no closing line without a renderer";

    // Clears the lines of the unbound instance, so that what follows comes from the bound ones.
    parlotest::resetUserFiles();
    {
        // The closing line is written as the host goes away, so the log is read after this scope
        // has ended.
        TwoTrackHost h;
        EXPECT_TRUE (h.host.processor (0).stateLine().startsWith ("bound=yes roles=audio  regions=1 tracks="));
        EXPECT_TRUE (h.host.processor (0).stateLine().contains (" lilts=none | audio blocks=none yet playing=no | not played yet; problems:"));
    }
    lines = parlotest::logLines();
    EXPECT_TRUE (lines.joinIntoString ("\n").contains ("bound to the host's ARA document: playback renderer yes, editor renderer no, editor view no"));
    EXPECT_EQ (lines.joinIntoString ("\n").indexOf ("closing: not played yet; problems: this track's audio not ready 0, other tracks not ready (bleed) 0, host editing 0, no lilts 0; lilts replaced 0") > 0, true);
}

TEST_F (ProcessorTest, PlayheadIsExtrapolatedWhileFreshAndPlaying)
{
    TwoTrackHost h;
    auto& dc = h.host.controller();
    auto& p = h.host.processor (0);
    auto& clock = h.host.clock();

    // Sample 576000 at 48 kHz is 12 s; the report is stamped with the manual clock, which the
    // steps below move on.
    dc.reportPlayhead (48000 * 12, 48000.0, true);
    clock.advance (50);
    auto now = p.playheadNow();
    EXPECT_TRUE (now.known && now.fresh && now.playing);
    EXPECT_NEAR (now.seconds, 12.05, 1e-9);

    // 50 + 250 = 300 ms old: still extrapolated, but by no more than 0.1 s, hence 12.1 and not
    // 12.3.
    clock.advance (250);
    EXPECT_NEAR (p.playheadNow().seconds, 12.1, 1e-9) << "extrapolation stops at 0.1 s";

    clock.advance (400); // 700 ms old
    now = p.playheadNow();
    EXPECT_TRUE (now.known);
    EXPECT_FALSE (now.fresh);
    EXPECT_FALSE (now.playing);
    // Once stale, the position falls back to the one reported, without the 0.1 s added before, and
    // no longer counts as playing.
    EXPECT_DOUBLE_EQ (now.seconds, 12.0);
    const auto shown = p.getDisplay().playhead;
    EXPECT_FALSE (shown.fresh);
    EXPECT_DOUBLE_EQ (shown.seconds, 12.0);
}

TEST_F (ProcessorTest, DisplayReportsGainsInDecibelsLimitedAtMinus60)
{
    TwoTrackHost h;
    auto& dc = h.host.controller();
    int keys[5];
    // 20 log10 (0.001) is exactly -60 and 0.0005 would be about -66, so it is limited. Zero and
    // negative gains have no logarithm and are shown at the same floor.
    const float values[] = { 1.0f, 0.001f, 0.0005f, 0.0f, -1.0f };
    for (int i = 0; i < 5; ++i)
        dc.reportLilt (&keys[i], values[i]);

    const auto d = h.host.processor (0).getDisplay();
    ASSERT_EQ (d.liltReports.size(), 5u);
    const float expected[] = { 0.0f, -60.0f, -60.0f, -60.0f, -60.0f };
    for (int i = 0; i < 5; ++i)
    {
        // The keys are reported in the order of their addresses, so this holds whether the list is
        // kept by arrival or by key.
        EXPECT_EQ (d.liltReports[(size_t) i].key, &keys[i]);
        EXPECT_NEAR (d.liltReports[(size_t) i].gainDb, expected[i], 1e-4);
    }
    EXPECT_EQ (d.ownTrack, h.host.sequence (0));
    EXPECT_EQ (d.trackCount, 0) << "no tick yet";
    EXPECT_TRUE (d.bleedLinks.empty());
}

TEST_F (ProcessorTest, ARoomHeldByAnotherUserLinksInThisProcessOnlyAndTheWindowAndLogSaySo)
{
    // The process id keeps test programs running at the same time from using one room.
    const auto scope = "held-" + std::to_string ((long) getpid());
    const auto name = liltlive::Room::segmentName (scope + "/A");
    // Prepares the segment that a new instance's group, A, would use in this scope. O_EXCL makes
    // the call fail if the name is already taken, so an existing segment is not changed.
    const int fd = shm_open (name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE (fd, 0) << strerror (errno);
    // Giving the file away comes first; if that is refused the size is not set and the test is
    // skipped. The size is 4 MiB.
    const bool foreign = fchown (fd, 65534, 65534) == 0 && ftruncate (fd, 4 << 20) == 0;
    close (fd);
    if (! foreign)
    {
        // Shared memory outlives the process until its name is removed, so the skipped test has to
        // clean up as well.
        shm_unlink (name.c_str());
        GTEST_SKIP() << "only root can give a file to another user";
    }

    {
        LiltProcessor p;
        // Chosen before prepareToPlay(), so that the instance looks for its room in this scope
        // from the start.
        p.useRooms (scope, liltlive::Reach::machine);
        p.prepareToPlay (48000, 256);
        const auto status = p.getDisplay().live.status;
        EXPECT_NE (status.find ("linked in this process only: the room is held by another user"), std::string::npos) << status;
        const auto log = parlotest::logLines();
        EXPECT_TRUE (std::any_of (log.begin(), log.end(), [] (const juce::String& line)
                                  { return line.endsWith ("live: linked in this process only: the room is held by another user"); }))
            << log.joinIntoString ("\n");
        EXPECT_EQ (p.liveMixer().state().link, liltlive::LiveMixer::Link::alone) << "a room of this process works all the same";
    }
    // Unlinking succeeds only if the name still exists, so 0 shows that the instance did not
    // remove it; it also cleans up.
    EXPECT_EQ (shm_unlink (name.c_str()), 0) << "the other user's memory is left alone";

    // In a room of its own user the window says nothing of it.
    LiltProcessor mine;
    // Another scope gives another segment name, one that was not handed to a different user above.
    mine.useRooms (scope + "-own", liltlive::Reach::machine);
    mine.prepareToPlay (48000, 256);
    EXPECT_EQ (mine.getDisplay().live.status.find ("held by another user"), std::string::npos);
}
