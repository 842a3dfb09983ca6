/*
 * Decides for each mic and step whether its own speaker is talking or it merely picks up the
 * others. Levels are in dB, and values at or below -199 count as absent. decideSpeakers alternates
 * between deciding with the present leak estimates and measuring the leaks again from those
 * decisions, then decides a last time. percentileDb and bridgeLevels are separate helpers that
 * work on a single level curve, one picking a percentile, the other smoothing; both leave absent
 * values out of their figures.
 */
#include "analysis/SpeakerDecision.h"

#include <algorithm>
#include <cmath>
#include <deque>

namespace lilt
{
namespace
{
constexpr float absentDb = -199.0f;

// NaN fails this comparison too, so it counts as absent.
inline bool isLevel (float v) noexcept { return v > absentDb; }

/** 10^(dB / 10), the power a level stands for. */
inline double powerOf (double db) noexcept { return std::exp (db * 0.23025850929940458); }
} // namespace

// Eight valid levels and a fraction of 0.25 give index 2, the third smallest. Without a valid
// level the answer is -120.
float percentileDb (const std::vector<float>& levels, float fraction)
{
    std::vector<float> valid;
    valid.reserve (levels.size());
    for (auto v : levels)
        if (isLevel (v))
            valid.push_back (v);

    if (valid.empty())
        return -120.0f;

    const auto m = (int64_t) valid.size();
    const float product = fraction * (float) m;
    // A NaN or infinite product cannot be converted to an integer, so it falls back to the
    // smallest level; the clamp then covers fractions below 0 or from 1 up.
    int64_t index = std::isfinite (product) ? (int64_t) product : 0;
    index = std::clamp (index, (int64_t) 0, m - 1);

    std::nth_element (valid.begin(), valid.begin() + index, valid.end());
    return valid[(size_t) index];
}

// Replaces each valid level by the mean of the peaks around it, which fills short dips; absent
// steps stay at -200. With radius 1, the levels -30, -200, -50 have the peaks -30, -30, -50 and
// come out as -30, -200, -40.
std::vector<float> bridgeLevels (const std::vector<float>& levels, int radius)
{
    const auto n = (int64_t) levels.size();
    std::vector<float> out ((size_t) n, -200.0f);
    if (n == 0)
        return out;
    radius = std::max (radius, 0);

    // Peak pass: the largest valid value within +-radius, as a sliding-window maximum.
    std::vector<float> peak ((size_t) n, -200.0f);
    std::deque<int64_t> window; // indices of valid values, levels decreasing
    int64_t nextIn = 0;
    for (int64_t i = 0; i < n; ++i)
    {
        const auto hi = std::min (n - 1, i + radius);
        for (; nextIn <= hi; ++nextIn)
        {
            if (! isLevel (levels[(size_t) nextIn]))
                continue;
            // A value no louder than the newcomer can never be the maximum again, since the
            // newcomer stays in the window longer. What remains is decreasing, so the front is the
            // peak. Each index enters and leaves at most once, which keeps the cost independent of
            // the radius.
            while (! window.empty() && levels[(size_t) window.back()] <= levels[(size_t) nextIn])
                window.pop_back();
            window.push_back (nextIn);
        }
        while (! window.empty() && window.front() < i - radius)
            window.pop_front();
        if (! window.empty())
            peak[(size_t) i] = levels[(size_t) window.front()];
    }

    // Mean pass: the mean of the valid peaks within +-radius, from running sums in double.
    std::vector<double> sum ((size_t) n + 1, 0.0);
    std::vector<int64_t> count ((size_t) n + 1, 0);
    for (int64_t i = 0; i < n; ++i)
    {
        const bool valid = isLevel (peak[(size_t) i]);
        // Entry i + 1 covers the steps 0 to i, so a range is one subtraction, with hi one past its
        // last step.
        sum[(size_t) i + 1] = sum[(size_t) i] + (valid ? (double) peak[(size_t) i] : 0.0);
        count[(size_t) i + 1] = count[(size_t) i] + (valid ? 1 : 0);
    }

    for (int64_t j = 0; j < n; ++j)
    {
        if (! isLevel (levels[(size_t) j]))
            continue;
        const auto lo = std::max ((int64_t) 0, j - radius);
        const auto hi = std::min (n - 1, j + radius) + 1;
        const auto c = count[(size_t) hi] - count[(size_t) lo];
        out[(size_t) j] = c > 0 ? (float) ((sum[(size_t) hi] - sum[(size_t) lo]) / (double) c) : levels[(size_t) j];
    }
    return out;
}

// Every mic needs a floor and at least as many levels as the first one, as both are indexed
// unchecked. Missing bias entries count as 0 and missing late flags as not late.
SpeakerDecision decideSpeakers (const std::vector<std::vector<float>>& levels, const std::vector<float>& floors,
                                const std::vector<float>& bias, const Settings& settings,
                                const std::vector<std::vector<char>>* late)
{
    const auto n = levels.size();
    const size_t T = n > 0 ? levels[0].size() : 0;

    SpeakerDecision result;
    // Row is the mic that hears its speaker directly, column the mic it leaks into. Every pair
    // starts at 10 dB.
    result.leakDb.assign (n * n, 10.0f);
    result.speaking.assign (n, std::vector<char> (T, 0));
    if (n == 0)
        return result;

    const float threshold = settings.threshold;
    auto biasOf = [&] (size_t i) { return i < bias.size() ? bias[i] : 0.0f; };
    auto isLate = [&] (size_t i, size_t j)
    {
        if (late == nullptr || i >= late->size())
            return false;
        const auto& flags = (*late)[i];
        return j < flags.size() && flags[j] != 0;
    };

    // The power of every mic at every step, computed once: the bleed a mic k predicts in mic i
    // is power[k] x 10^(-leak / 10), so each decision pass needs only multiply-adds.
    std::vector<std::vector<double>> power (n, std::vector<double> (T, 0.0));
    for (size_t k = 0; k < n; ++k)
        for (size_t j = 0; j < T; ++j)
            if (const float v = levels[k][j]; isLevel (v))
                power[k][j] = powerOf (v);

    std::vector<double> predicted (T);

    auto decisionPass = [&]
    {
        for (size_t i = 0; i < n; ++i)
        {
            std::fill (predicted.begin(), predicted.end(), 0.0);
            for (size_t k = 0; k < n; ++k)
            {
                if (k == i)
                    continue;
                const double factor = powerOf (-(double) result.leakDb[k * n + i]);
                const double* pk = power[k].data();
                double* out = predicted.data();
                for (size_t j = 0; j < T; ++j)
                    out[j] += pk[j] * factor;
            }

            // L - B + b > 3 with B = 10 log10(sum), written as sum < 10^((L + b - 3) / 10); with
            // no other mic heard (sum 0) the prediction is -1000 dB and the test passes.
            const double margin = powerOf ((double) biasOf (i) - 3.0);
            // Say mic A is at -20 dB, mic B at -28 and the leak 10. A predicts -30 dB in B, and
            // without bias B must be more than 3 dB above that, over -27, so B is not speaking. A
            // passes easily, as B predicts only -38 dB there. A positive bias lowers the bar for
            // its mic.
            auto& speaking = result.speaking[i];
            const auto& li = levels[i];
            const float floor = floors[i];
            for (size_t j = 0; j < T; ++j)
            {
                const float L = li[j];
                const bool speaks = isLevel (L) && L - floor >= threshold && ! isLate (i, j)
                                 && (predicted[j] <= 0.0 || predicted[j] < power[i][j] * margin);
                speaking[j] = speaks ? 1 : 0;
            }
        }
    };

    if (n >= 2)
    {
        std::vector<float> differences;
        differences.reserve (T);

        for (int iteration = 0; iteration < 3; ++iteration)
        {
            decisionPass();

            for (size_t f = 0; f < n; ++f)
            {
                for (size_t i = 0; i < n; ++i)
                {
                    if (f == i)
                        continue;
                    differences.clear();
                    const auto& lf = levels[f];
                    const auto& lis = levels[i];
                    const auto& sf = result.speaking[f];
                    const auto& si = result.speaking[i];
                    // Only steps where f speaks and i does not show the leak. f must be well above
                    // its floor and i somewhat above its own, or the difference would measure i's
                    // noise instead of f's voice.
                    for (size_t j = 0; j < T; ++j)
                        if (sf[j] != 0 && si[j] == 0 && isLevel (lis[j])
                            && lf[j] - floors[f] >= 20.0f && lis[j] - floors[i] >= 4.0f)
                            differences.push_back (lf[j] - lis[j]);

                    // A pair with fewer than 300 such steps keeps its previous estimate. With
                    // exactly 300, index 75 is taken, the lower quartile, which leans towards a
                    // stronger predicted bleed than the median would.
                    if (differences.size() >= 300)
                    {
                        const auto q = differences.begin() + (std::ptrdiff_t) (differences.size() / 4);
                        std::nth_element (differences.begin(), q, differences.end());
                        result.leakDb[f * n + i] = std::clamp (*q, 3.0f, 40.0f);
                    }
                }
            }
        }
    }

    // The last round changed the leaks after its decisions, so speaking is brought into line with
    // them here. With a single mic this is the only pass, and nothing is predicted against it.
    decisionPass();
    return result;
}
} // namespace lilt
