// The music bed's curve: unity while nobody talks, the full depth at every step of talk (so it
// is already down when a word starts), pauses shorter than the hold bridged.

#include "dsp/MusicDucker.h"

#include <gtest/gtest.h>

namespace
{
std::vector<char> talkAt (int steps, const std::vector<std::pair<int, int>>& runs)
{
    std::vector<char> talks ((size_t) steps, 0);
    for (const auto& [from, to] : runs)
        std::fill (talks.begin() + from, talks.begin() + to, (char) 1);
    return talks;
}
} // namespace

TEST (MusicDuckerTest, DownByTheDepthUnderTalkWithFadesBeforeAndAfter)
{
    // 10 ms steps: fade down 30 steps, fade up 100, hold 60.
    const lilt::DuckShape shape { 12.0f, 300.0, 1000.0, 600.0 };
    const auto g = lilt::duckingGainsDb (talkAt (600, { { 100, 200 } }), 0.01, shape);
    struct Point
    {
        int step;
        float db;
    } expected[] = {
        { 0, 0.0f },    { 69, 0.0f },   { 70, 0.0f },  { 85, -6.0f },  { 99, -11.6f }, { 100, -12.0f }, { 150, -12.0f }, { 199, -12.0f },
        { 200, -11.88f }, { 249, -6.0f }, { 299, 0.0f }, { 400, 0.0f },
    };
    for (const auto& p : expected)
        EXPECT_NEAR (g[(size_t) p.step], p.db, 0.01f) << "step " << p.step;
    for (float v : g)
    {
        EXPECT_LE (v, 0.0f);
        EXPECT_GE (v, -12.0f);
    }
}

TEST (MusicDuckerTest, PausesShorterThanTheHoldStayDownLongerOnesComeUp)
{
    const lilt::DuckShape shape { 12.0f, 300.0, 1000.0, 600.0 };
    const auto bridged = lilt::duckingGainsDb (talkAt (800, { { 100, 200 }, { 259, 300 } }), 0.01, shape); // a pause of 59 steps
    for (int j = 100; j < 300; ++j)
        EXPECT_EQ (bridged[(size_t) j], -12.0f) << "step " << j;
    const auto apart = lilt::duckingGainsDb (talkAt (1200, { { 100, 200 }, { 600, 700 } }), 0.01, shape); // 4 s apart
    EXPECT_EQ (apart[450], 0.0f) << "back at unity between them";
    EXPECT_EQ (apart[600], -12.0f) << "down again at the next word";
    EXPECT_TRUE (lilt::duckingGainsDb (talkAt (300, {}), 0.01, shape) == std::vector<float> (300, 0.0f)) << "nobody talks: unity throughout";
}

TEST (MusicDuckerTest, TheProcessorFollowsTheCurveBetweenSteps)
{
    lilt::MusicDucker ducker;
    ducker.prepare ({ 0.0f, -20.0f, -20.0f }, 100);
    std::vector<float> x (400, 1.0f);
    float* channels[] = { x.data() };
    ducker.process (channels, 1, 400, 0);
    EXPECT_FLOAT_EQ (x[0], 1.0f);
    EXPECT_NEAR (x[50], 0.55f, 1e-5f) << "halfway from 1 to 0.1";
    EXPECT_NEAR (x[150], 0.1f, 1e-6f);
    EXPECT_NEAR (x[250], 0.55f, 1e-5f) << "back towards unity past the last step";
    EXPECT_FLOAT_EQ (x[399], 1.0f);
}
