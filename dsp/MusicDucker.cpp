/*
 * Turns per-step talk flags into a dB gain curve, then plays that curve onto audio as linear gain.
 * duckingGainsDb works offline over the whole timeline, which lets it look backwards from a talk
 * step to place the fade before it. Its result goes through prepare, which must come before
 * process for the curve to have any effect. process then asks gainAt for each sample, and a
 * position outside the curve leaves the audio unchanged.
 */
#include "dsp/MusicDucker.h"

#include <algorithm>
#include <cmath>

namespace lilt
{
std::vector<float> duckingGainsDb (const std::vector<char>& anyoneTalks, double stepSeconds, const DuckShape& shape)
{
    const auto n = (int64_t) anyoneTalks.size();
    // Rounds to whole steps but gives at least 1, because down and up are divisors below. With 10
    // ms steps, 300 ms becomes 30 steps.
    const auto steps = [stepSeconds] (double ms) { return std::max<int64_t> (1, (int64_t) std::llround (ms / 1000.0 / stepSeconds)); };
    const int64_t hold = steps (shape.holdMs), down = steps (shape.fadeDownMs), up = steps (shape.fadeUpMs);
    const float depth = std::max (0.0f, shape.depthDb);

    // Talk, with the pauses shorter than the hold filled.
    std::vector<char> ducked (anyoneTalks.begin(), anyoneTalks.end());
    for (int64_t j = 0, lastTalk = -1; j < n; ++j)
        if (anyoneTalks[(size_t) j] != 0)
        {
            // The gap excludes both talk steps: with a hold of 60, a pause of 59 steps is filled
            // and one of 60 is left open.
            if (lastTalk >= 0 && j - lastTalk - 1 < hold)
                std::fill (ducked.begin() + lastTalk + 1, ducked.begin() + j, (char) 1);
            lastTalk = j;
        }

    // The deeper of the fade down towards the next talk and the fade up from the last.
    std::vector<float> gains ((size_t) n, 0.0f);
    int64_t next = -1;
    for (int64_t j = n - 1; j >= 0; --j)
    {
        if (ducked[(size_t) j] != 0)
            next = j;
        // With depth 12 and down 30, the talk step itself gets -12 dB, 15 steps earlier gets -6
        // dB, and 30 steps earlier is outside the fade at 0 dB.
        if (next >= 0 && next - j < down)
            gains[(size_t) j] = -depth * (1.0f - (float) (next - j) / (float) down);
    }
    int64_t last = -1;
    for (int64_t j = 0; j < n; ++j)
    {
        if (ducked[(size_t) j] != 0)
            last = j;
        // Taking the minimum keeps the fade down already written, so where two fades cross in a
        // short pause the music stays at the lower gain.
        if (last >= 0 && j - last < up)
            gains[(size_t) j] = std::min (gains[(size_t) j], -depth * (1.0f - (float) (j - last) / (float) up));
    }
    return gains;
}

void MusicDucker::prepare (std::vector<float> gainsDb, int stepSamples)
{
    step = std::max (1, stepSamples);
    gains.resize (gainsDb.size());
    std::transform (gainsDb.begin(), gainsDb.end(), gains.begin(), [] (float db) { return std::pow (10.0f, db / 20.0f); });
}

float MusicDucker::gainAt (int64_t position) const noexcept
{
    if (position < 0 || gains.empty())
        return 1.0f;
    const int64_t j = position / step;
    if (j >= (int64_t) gains.size())
        return 1.0f;
    // Each step's value holds at its start; between starts the gain moves linearly.
    const float a = gains[(size_t) j], b = j + 1 < (int64_t) gains.size() ? gains[(size_t) j + 1] : 1.0f;
    // With step 480, position 720 gives j = 1 and lands halfway between gains[1] and gains[2]. The
    // last step glides to unity, which avoids a jump where the curve ends.
    return a + (b - a) * (float) (position - j * step) / (float) step;
}

void MusicDucker::process (float* const* channels, int numChannels, int numSamples, int64_t position) const noexcept
{
    for (int i = 0; i < numSamples; ++i)
    {
        const float g = gainAt (position + i);
        for (int c = 0; c < numChannels; ++c)
            channels[c][i] *= g;
    }
}
} // namespace lilt
