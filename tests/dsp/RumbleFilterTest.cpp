// The rumble filter under the level meters: DC and sub-audio rumble go, a voice's fundamental
// stays, so a mic's measured floor and talk do not depend on what sits under the voice.

#include "dsp/LevelMeter.h"
#include "dsp/RumbleFilter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace
{
constexpr double rate = 48000.0, pi = 3.14159265358979323846;

/** dB of the mean power of what the filter puts out over the second half of 1 s of x. */
double filteredLevelDb (const std::function<double (int)>& x)
{
    lilt::RumbleFilter filter;
    filter.prepare (rate, 1);
    std::vector<float> samples ((size_t) rate);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = (float) x ((int) i);
    float* channels[] = { samples.data() };
    filter.process (channels, 1, (int) samples.size());
    double e = 0.0;
    for (size_t i = samples.size() / 2; i < samples.size(); ++i)
        e += (double) samples[i] * samples[i];
    return 10.0 * std::log10 (e / (double) (samples.size() / 2) + 1e-20);
}
} // namespace

TEST (RumbleFilterTest, TakesOffDcAndRumbleAndLeavesTheVoice)
{
    // A sine of amplitude 1 has a mean power of -3.01 dB; a 24 dB per octave Butterworth at
    // 60 Hz is 3 dB down at its corner, 24 down an octave under it.
    struct Case
    {
        double hz, lo, hi;
    } cases[] = {
        { 0.0, -300.0, -100.0 }, // DC
        { 10.0, -300.0, -60.0 },
        { 30.0, -3.01 - 25.0, -3.01 - 23.0 },
        { 60.0, -3.01 - 3.1, -3.01 - 2.9 },
        { 100.0, -3.01 - 0.1, -3.01 - 0.04 },
        { 200.0, -3.02, -3.0 },
        { 1000.0, -3.02, -3.0 },
    };
    for (const auto& c : cases)
    {
        const double level = filteredLevelDb ([&] (int i) { return c.hz == 0.0 ? 1.0 : std::sin (2.0 * pi * c.hz * i / rate); });
        EXPECT_GE (level, c.lo) << c.hz << " Hz";
        EXPECT_LE (level, c.hi) << c.hz << " Hz";
    }
}

TEST (RumbleFilterTest, ADcOffsetOfPointTwoDoesNotRaiseAMicsMeasuredLevels)
{
    // A quiet mic (room noise at -66 dB) with a DC offset of 0.2 (-14 dB): unfiltered, every step
    // read -14 dB and the offset drowned the floor the decision measures talk against.
    const int step = 480;
    juce::Random random (3);
    std::vector<float> clean ((size_t) rate * 2), offset (clean.size());
    for (size_t i = 0; i < clean.size(); ++i)
    {
        clean[i] = 0.00087f * (random.nextFloat() * 2.0f - 1.0f); // about -66 dB
        offset[i] = clean[i] + 0.2f;
    }
    lilt::LevelMeter plain (1, step, rate), shifted (1, step, rate), unfiltered (1, step);
    const float* a[] = { clean.data() };
    const float* b[] = { offset.data() };
    plain.add (a, (int) clean.size());
    shifted.add (b, (int) offset.size());
    unfiltered.add (b, (int) offset.size());
    plain.finish();
    shifted.finish();
    unfiltered.finish();
    EXPECT_FALSE (plain.measuredFiltered);
    EXPECT_TRUE (shifted.measuredFiltered);
    lilt::LevelMeter reference (1, step);
    reference.add (a, (int) clean.size());
    reference.finish();
    EXPECT_TRUE (plain.values == reference.values) << "a recording without DC or rumble keeps its plain levels to the bit";
    ASSERT_EQ (plain.values.size(), shifted.values.size());
    int compared = 0;
    for (size_t j = 20; j < plain.values.size(); ++j) // after the filter's first 200 ms
    {
        EXPECT_NEAR (shifted.values[j], plain.values[j], 0.15) << "step " << j; // what the filter takes of 10 ms of noise
        ++compared;
    }
    EXPECT_GT (compared, 150);
    EXPECT_GT (unfiltered.values.back(), -15.0f) << "the unfiltered meter reads the offset";
}

TEST (RumbleFilterTest, NonFiniteSamplesEnterAsSilenceAndLeaveTheStateClean)
{
    lilt::RumbleFilter filter;
    filter.prepare (rate, 1);
    std::vector<float> x (4800, 0.5f);
    x[100] = std::numeric_limits<float>::quiet_NaN();
    x[200] = std::numeric_limits<float>::infinity();
    float* channels[] = { x.data() };
    filter.process (channels, 1, (int) x.size());
    for (float v : x)
        ASSERT_TRUE (std::isfinite (v));
    EXPECT_LT (std::abs (x.back()), 1e-3f);
}

TEST (RumbleFilterTest, AQuietRumblyRoomKeepsItsPlainLevelsAStrongHumDoesNot)
{
    // A 200 Hz "voice" at -23 dB RMS every other half second over brown noise (integrated white
    // noise, as sox makes it) about 35 dB under it: the room's rumble cannot reach the voice, so
    // the levels stay plain to the bit. The same voice over a 40 Hz hum 10 dB under it: they do not.
    juce::Random random (21);
    std::vector<float> quiet ((size_t) rate * 4), hummed (quiet.size());
    double brown = 0.0;
    for (size_t i = 0; i < quiet.size(); ++i)
    {
        brown = 0.999 * brown + 0.0001 * (random.nextFloat() * 2.0f - 1.0f);
        const double voice = (i / 24000) % 2 == 1 ? 0.1 * std::sin (2.0 * pi * 200.0 * (double) i / rate) : 0.0;
        quiet[i] = (float) (voice + brown);
        hummed[i] = (float) (voice + 0.03 * std::sin (2.0 * pi * 40.0 * (double) i / rate));
    }
    for (auto* x : { &quiet, &hummed })
    {
        const float* channels[] = { x->data() };
        lilt::LevelMeter withFilter (1, 480, rate), plain (1, 480);
        withFilter.add (channels, (int) x->size());
        plain.add (channels, (int) x->size());
        withFilter.finish();
        plain.finish();
        EXPECT_EQ (withFilter.measuredFiltered, x == &hummed);
        EXPECT_EQ (withFilter.values == plain.values, x == &quiet);
    }
}
