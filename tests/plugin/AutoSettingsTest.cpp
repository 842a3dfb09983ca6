/*
 * Checks how automatic settings are derived from level curves: first the rounding functions alone,
 * then whole choices from hand-made lanes, and last the path through a processor bound to a
 * document. The helpers build curves from runs of constant level, so percentiles and leaks can be
 * worked out by hand. The last test must let the session settle before there are curves to choose
 * from; it then expects the same result in the returned sentence, the document's settings and the
 * saved defaults.
 */
#include "family/FamilyPreferences.h"
#include "plugin/AutoSettings.h"
#include "plugin/LiltDefaults.h"
#include "plugin/PluginProcessor.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace
{
class AutoSettingsTest : public ::testing::Test
{
protected:
    void SetUp() override { parlotest::resetUserFiles(); }
};

// Used for their addresses alone, as distinct lane keys. The size limits lane() to indices 0 to 3
// and turns() to four mics.
int keys[4];

/** A lane of runs of (dB above a -70 dB floor, steps). */
lilt::Lane lane (int index, std::initializer_list<std::pair<float, int>> runs)
{
    lilt::Lane l;
    l.key = &keys[index];
    for (const auto& [above, steps] : runs)
        l.levels.insert (l.levels.end(), (size_t) steps, -70.0f + above);
    return l;
}

/** n mics taking turns: each talks loudly (+23) and softly (+17) in turn while the others hear it
    leak dB down; silence fills the rest. Every span (p90 - p10) is 17 dB. */
lilt::Lilts turns (int n, float leak, int rounds = 6)
{
    lilt::Lilts lilts;
    for (int i = 0; i < n; ++i)
    {
        lilt::Lane l;
        l.key = &keys[i];
        // For three mics a round is 3 x 500 = 1500 steps. A lane has 90 of them at +23 and 110 at
        // +17, so the 90th percentile, 150 steps from the top, lands on +17 while the 10th is the
        // floor: a span of 17. This needs the leaked level, 23 - leak, to be no higher than 17, so
        // a leak of at least 6 dB.
        for (int r = 0; r < rounds; ++r)
            for (int talker = 0; talker < n; ++talker)
            {
                auto add = [&] (float above, int steps) { l.levels.insert (l.levels.end(), (size_t) steps, -70.0f + above); };
                add (talker == i ? 23.0f : 23.0f - leak, 90);
                // The soft part does not reach the other mics, so the loud part alone carries the
                // leak: 23 - (23 - leak).
                add (talker == i ? 17.0f : 0.0f, 110);
                add (0.0f, 300);
            }
        lilts.lanes.push_back (l);
    }
    return lilts;
}
} // namespace

TEST_F (AutoSettingsTest, RoundingsAndLimitsOfTheChosenSettings)
{
    // The cases fit half the span, held between 6 and 14 dB: 40 / 2 = 20 becomes 14, 8 / 2 = 4
    // becomes 6, and 17 / 2 = 8.5 keeps its half.
    struct SpanCase
    {
        float span, threshold;
    } spans[] = { { 40.0f, 14.0f }, { 8.0f, 6.0f }, { 17.0f, 8.5f }, { 6.0f, 6.0f } };
    for (const auto& c : spans)
        EXPECT_EQ (liltauto::thresholdForSpan (c.span), c.threshold) << c.span;

    // The cases fit the leak plus 2 dB, rounded to a whole number and held between 6 and 16: 8.4
    // gives 10.4 and so 10, 11.6 gives 13.6 and so 14, 2.5 is raised to 6 and 20 is lowered to 16.
    struct LeakCase
    {
        float leak, range;
    } leaks[] = { { 20.0f, 16.0f }, { 2.5f, 6.0f }, { 11.5f, 14.0f }, { 11.6f, 14.0f }, { 8.4f, 10.0f } };
    for (const auto& c : leaks)
        EXPECT_EQ (liltauto::rangeForLeak (c.leak), c.range) << c.leak;
}

TEST_F (AutoSettingsTest, OneMicSetsTheThresholdAndSaysThereWasNotEnoughSoloTalk)
{
    lilt::Lilts lilts;
    // 300 of the 1000 steps lie at +24, so the span is 24 dB and the threshold half of it, 12.
    lilts.lanes.push_back (lane (0, { { 0.0f, 700 }, { 24.0f, 300 } }));
    lilt::Settings current;
    current.range2 = 10.5f; // left alone, and reported with halves to even
    current.idle2 = -12.0f;
    current.release2 = 300.0f;
    current.bleedOn = true;
    const auto choice = liltauto::choose (lilts, current);
    EXPECT_EQ (choice.settings.threshold, 12.0f);
    // The idle level and the release are set to fixed values whatever they were before, here -12
    // and 300.
    EXPECT_EQ (choice.settings.idle2, -6.0f);
    EXPECT_EQ (choice.settings.release2, 700.0f);
    EXPECT_EQ (choice.settings.range2, 10.5f);
    EXPECT_TRUE (choice.settings.bleedOn) << "the bleed switch is never changed";
    EXPECT_FALSE (choice.leakMeasured);
    EXPECT_EQ (choice.message, "Auto: others turned down 10 dB (there was not enough of one person talking alone to measure the leakage), speech threshold 12.0 dB.");
}

TEST_F (AutoSettingsTest, UnmeasuredLeaksLeaveTheRangeAndAnEmptyFirstCurveChangesNothing)
{
    lilt::Lilts lilts; // two mics, never one alone long enough: every leak stays 10
    // Both bursts cover the same 100 steps, so neither mic is heard alone.
    lilts.lanes.push_back (lane (0, { { 0.0f, 700 }, { 20.0f, 100 }, { 0.0f, 100 } }));
    lilts.lanes.push_back (lane (1, { { 0.0f, 700 }, { 20.0f, 100 }, { 0.0f, 100 } }));
    auto choice = liltauto::choose (lilts, lilt::Settings {});
    EXPECT_FALSE (choice.leakMeasured);
    EXPECT_EQ (choice.settings.range2, 10.0f);
    EXPECT_NE (choice.message.find ("not enough of one person talking alone"), std::string::npos);

    lilts.lanes[0].levels.clear();
    lilt::Settings odd;
    // Differs from the -6 that a choice writes, so it shows whether a choice was made.
    odd.idle2 = -3.0f;
    choice = liltauto::choose (lilts, odd);
    EXPECT_EQ (choice.settings.idle2, -3.0f) << "nothing is chosen from an empty first curve";
    EXPECT_EQ (choice.settings.threshold, 10.0f);
}

TEST_F (AutoSettingsTest, ALeakMeasuredAtExactlyTenDbCountsAsMeasured)
{
    // 10 dB is also the leak matrix's starting guess; a real measurement of it must not be taken
    // for "not measured".
    const auto choice = liltauto::choose (turns (3, 10.0f), lilt::Settings {});
    ASSERT_TRUE (choice.leakMeasured);
    EXPECT_FLOAT_EQ (choice.leakDb, 10.0f);
    EXPECT_EQ (choice.settings.range2, 12.0f);
    EXPECT_NE (choice.message.find ("(your mics leak about 10 dB into each other)"), std::string::npos) << choice.message;
}

TEST_F (AutoSettingsTest, TheWorkedThreeMicExample)
{
    const auto choice = liltauto::choose (turns (3, 11.6f), lilt::Settings {});
    EXPECT_FLOAT_EQ (choice.settings.threshold, 8.5f);
    ASSERT_TRUE (choice.leakMeasured);
    EXPECT_NEAR (choice.leakDb, 11.6f, 1e-3);
    EXPECT_EQ (choice.settings.range2, 14.0f);
    EXPECT_EQ (choice.settings.idle2, -6.0f);
    EXPECT_EQ (choice.settings.release2, 700.0f);
    // The sentence rounds the leak of 11.6 to 12, while leakDb above keeps the measured value.
    EXPECT_EQ (choice.message, "Auto: others turned down 14 dB (your mics leak about 12 dB into each other), speech threshold 8.5 dB.");
}

TEST_F (AutoSettingsTest, TheProcessorStoresTheChoiceForTheDocumentAndAsTheDefaults)
{
    // The two tracks swap loud and quiet every second, 20 dB apart, so each is the louder one in
    // turn.
    auto a = parlotest::memoryAudio ("a.wav", 48000, parlotest::makeBuffer (48000 * 6, 1, [] (int, int64_t i)
    {
        return ((i / 48000) % 2 == 0 ? 0.3f : 0.03f) * std::sin ((float) i * 0.05f);
    }));
    auto b = parlotest::memoryAudio ("b.wav", 48000, parlotest::makeBuffer (48000 * 6, 1, [] (int, int64_t i)
    {
        return ((i / 48000) % 2 == 1 ? 0.3f : 0.03f) * std::sin ((float) i * 0.031f);
    }));
    parlohost::SessionHost host (parlotest::hostOptions());
    host.open (parlotest::sessionOf ({ a, b }));
    auto& dc = host.controller();
    auto& p = host.processor (0);

    EXPECT_EQ (p.autoSettings(), liltauto::nothingToListenTo()) << "no lilts yet";
    EXPECT_FALSE (family::preferenceFile (liltdefaults::options()).exists()) << "and nothing saved";

    parlotest::settle (host);
    auto s = dc.getSettings();
    s.amount = 0.5f;
    dc.setSettings (s);
    // Worked out before autoSettings() runs, because that call replaces the settings the choice
    // starts from.
    const auto expected = liltauto::choose (*dc.getLilts(), p.getSettings());
    EXPECT_EQ (p.autoSettings(), expected.message);
    EXPECT_EQ (dc.getSettings(), expected.settings);
    EXPECT_EQ (p.getSettings().amount, 1.0f);

    LiltProcessor later;
    EXPECT_EQ (later.getSettings().range2, expected.settings.range2) << "a new instance starts from them";
    EXPECT_EQ (later.getSettings().threshold, expected.settings.threshold);
}
