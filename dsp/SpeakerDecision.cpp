/*
 * Decides, step by step, which mics carry their own speaker and which hear another mic's speaker.
 * decideSpeakers predicts the bleed in each mic from the others' power and a leak per pair, and
 * alternates between deciding and measuring those leaks from its own decisions. percentileDb and
 * bridgeLevels are independent helpers that summarise and smooth level curves. All three treat
 * levels at or below the absent mark as missing.
 */
#include "dsp/SpeakerDecision.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <memory>

namespace lilt
{
namespace
{
constexpr float absentDb = -199.0f;

inline bool isLevel (float v) noexcept { return v > absentDb; }

/** 10^(dB / 10), the power a level stands for. */
inline double powerOf (double db) noexcept { return std::exp (db * 0.23025850929940458); }
} // namespace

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
    // Converting a NaN or infinity to an integer is undefined, so such a fraction selects the
    // lowest level instead.
    int64_t index = std::isfinite (product) ? (int64_t) product : 0;
    index = std::clamp (index, (int64_t) 0, m - 1);

    std::nth_element (valid.begin(), valid.begin() + index, valid.end());
    return valid[(size_t) index];
}

// Smooths by taking a sliding maximum and then a sliding mean of it, both in linear time whatever
// the radius. Steps without a level stay at -200. With radius 1, the levels -50, -30, -200, -40
// have peaks -30, -30, -30, -40 and come out as -30, -30, -200, -35.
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
            // An older level that is no higher than the new one leaves the window sooner, so it
            // can never be the maximum again. Dropping it keeps the largest level at the front.
            while (! window.empty() && levels[(size_t) window.back()] <= levels[(size_t) nextIn])
                window.pop_back();
            window.push_back (nextIn);
        }
        while (! window.empty() && window.front() < i - radius)
            window.pop_front();
        if (! window.empty())
            peak[(size_t) i] = levels[(size_t) window.front()];
    }

    // Mean pass: the mean of the valid peaks within +-radius, from a sum (in double) and a count
    // that slide along with the window.
    double windowSum = 0.0;
    int64_t windowCount = 0;
    int64_t addedUpTo = 0; // peaks [removedBefore, addedUpTo) are in the window
    int64_t removedBefore = 0;
    for (int64_t j = 0; j < n; ++j)
    {
        // This bound is exclusive, hence the + 1. Both window ends only move forward, so each peak
        // is added once and removed at most once.
        const auto hi = std::min (n - 1, j + radius) + 1;
        for (; addedUpTo < hi; ++addedUpTo)
            if (const float p = peak[(size_t) addedUpTo]; isLevel (p))
            {
                windowSum += p;
                ++windowCount;
            }
        for (; removedBefore < j - radius; ++removedBefore)
            if (const float p = peak[(size_t) removedBefore]; isLevel (p))
            {
                windowSum -= p;
                --windowCount;
            }

        if (isLevel (levels[(size_t) j]))
            out[(size_t) j] = windowCount > 0 ? (float) (windowSum / (double) windowCount) : levels[(size_t) j];
    }
    return out;
}

// Every row of levels must be at least as long as the first, and floors needs an entry per mic, as
// neither is checked. Missing bias entries count as 0, and a missing late flag counts as not late.
SpeakerDecision decideSpeakers (const std::vector<std::vector<float>>& levels, const std::vector<float>& floors,
                                const std::vector<float>& bias, const Settings& settings,
                                const std::vector<std::vector<char>>* late)
{
    const auto n = levels.size();
    const size_t T = n > 0 ? levels[0].size() : 0;

    SpeakerDecision result;
    // Leaks are indexed source * n + destination. Each pair starts at 10 dB, and leakMeasured
    // stays 0 for pairs that never gather enough evidence to replace that.
    result.leakDb.assign (n * n, 10.0f);
    result.leakMeasured.assign (n * n, 0);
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
    std::vector<std::unique_ptr<double[]>> power;
    for (size_t k = 0; k < n; ++k)
    {
        auto p = std::make_unique_for_overwrite<double[]> (T);
        const auto& lk = levels[k];
        // An absent level gets power 0, so it adds nothing to the bleed predicted in other mics.
        for (size_t j = 0; j < T; ++j)
            p[j] = isLevel (lk[j]) ? powerOf (lk[j]) : 0.0;
        power.push_back (std::move (p));
    }

    auto predicted = std::make_unique_for_overwrite<double[]> (T);

    // Redoes every decision with the current leaks. With leaks of 10 dB and no bias, mics at -20
    // and -35 dB predict -30 dB in the second, which is 5 dB below that and is rejected. In the
    // first they predict -45 dB, so it passes by a wide margin.
    auto decisionPass = [&]
    {
        for (size_t i = 0; i < n; ++i)
        {
            bool first = true;
            for (size_t k = 0; k < n; ++k)
            {
                if (k == i)
                    continue;
                const double factor = powerOf (-(double) result.leakDb[k * n + i]);
                const double* pk = power[k].get();
                double* out = predicted.get();
                // The buffer is allocated uninitialised and still holds the previous mic's sums,
                // so the first source must assign and the later ones add.
                if (first)
                    for (size_t j = 0; j < T; ++j)
                        out[j] = pk[j] * factor;
                else
                    for (size_t j = 0; j < T; ++j)
                        out[j] += pk[j] * factor;
                first = false;
            }

            // L - B + b > 3 with B = 10 log10(sum), written as sum < 10^((L + b - 3) / 10); with
            // no other mic heard (sum 0) the prediction is -1000 dB and the test passes.
            const double margin = powerOf ((double) biasOf (i) - 3.0);
            auto& speaking = result.speaking[i];
            const auto& li = levels[i];
            const double* pi = power[i].get();
            const float floor = floors[i];
            for (size_t j = 0; j < T; ++j)
            {
                const float L = li[j];
                // With a single mic the prediction buffer is never written, so it must not be
                // read.
                const double sum = n > 1 ? predicted[j] : 0.0;
                const bool speaks = isLevel (L) && L - floor >= threshold && ! isLate (i, j)
                                 && (sum <= 0.0 || sum < pi[j] * margin);
                speaking[j] = speaks ? 1 : 0;
            }
        }
    };

    if (n >= 2)
    {
        std::vector<float> differences;
        differences.reserve (T);

        // Each round decides with the leaks so far, then measures them again from those decisions.
        // Better leaks change who counts as speaking, and so which steps the next round measures.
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
                    // A step counts as evidence when f speaks and i does not. f must be at least
                    // 20 dB over its floor, and i at least 4 dB over its own, so that i's level
                    // reflects more than its background noise.
                    for (size_t j = 0; j < T; ++j)
                        if (sf[j] != 0 && si[j] == 0 && isLevel (lis[j])
                            && lf[j] - floors[f] >= 20.0f && lis[j] - floors[i] >= 4.0f)
                            differences.push_back (lf[j] - lis[j]);

                    // With fewer than 300 steps the pair keeps its current leak, either the
                    // starting value or one from an earlier round.
                    if (differences.size() >= 300)
                    {
                        // Takes the lower quartile, so 400 differences give the 101st smallest. A
                        // smaller difference means stronger bleed, so this predicts more bleed
                        // than the median would. The clamp keeps the result between 3 and 40 dB.
                        const auto q = differences.begin() + (std::ptrdiff_t) (differences.size() / 4);
                        std::nth_element (differences.begin(), q, differences.end());
                        result.leakDb[f * n + i] = std::clamp (*q, 3.0f, 40.0f);
                        result.leakMeasured[f * n + i] = 1;
                    }
                }
            }
        }
    }

    // The last round ended by changing leaks, so the decisions must be made once more to agree
    // with them. For a single mic this is the only pass.
    decisionPass();
    return result;
}
} // namespace lilt
