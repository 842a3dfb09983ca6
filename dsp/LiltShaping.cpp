/*
 * Turns the level curves of all lanes into gain curves, one 10 ms step at a time. computeLilts()
 * takes speaking flags from decideSpeakers(), tidies them with fillGaps() and dropBursts(), and
 * asks findOwners() who keeps the floor in pauses. From these it picks a dB target for each lane
 * and step, which shapeTargets() smooths into the final curve. The lanes are compared with each
 * other, so all flags must be settled before the first target is set.
 */
#include "dsp/LiltShaping.h"

#include "dsp/SpeakerDecision.h"

#include <algorithm>
#include <cmath>
#include <deque>

namespace lilt
{
namespace
{
constexpr int bridgingRadius = 8;        // steps: 80 ms
constexpr float leadBias = 6.0f;         // dB
constexpr int shortestPause = 30;        // steps: a mic's pauses shorter than 300 ms are filled
constexpr int shortestSpeech = 15;       // steps: speech shorter than 150 ms is dropped
constexpr int shortestCommonPause = 40;  // steps: pauses of everybody shorter than 400 ms are filled
} // namespace

void fillGaps (std::vector<char>& flags, int shortestGap)
{
    const auto T = flags.size();
    size_t a = 0;
    while (a < T)
    {
        if (flags[a] != 0)
        {
            ++a;
            continue;
        }
        size_t b = a;
        while (b < T && flags[b] == 0)
            ++b;
        // Runs are walked whole, so a > 0 means speech lies just before the gap and b < T that
        // speech follows it.
        if (a > 0 && b < T && (int64_t) (b - a) < shortestGap)
            std::fill (flags.begin() + (std::ptrdiff_t) a, flags.begin() + (std::ptrdiff_t) b, (char) 1);
        a = b;
    }
}

void dropBursts (std::vector<char>& flags, int shortestRun)
{
    const auto T = flags.size();
    size_t a = 0;
    while (a < T)
    {
        if (flags[a] == 0)
        {
            ++a;
            continue;
        }
        size_t b = a;
        while (b < T && flags[b] != 0)
            ++b;
        if ((int64_t) (b - a) < shortestRun)
            std::fill (flags.begin() + (std::ptrdiff_t) a, flags.begin() + (std::ptrdiff_t) b, (char) 0);
        a = b;
    }
}

std::vector<int> findOwners (const std::vector<std::vector<char>>& speaking, const std::vector<std::vector<float>>& bridged,
                             const std::vector<float>& floors, const std::vector<float>& bias)
{
    const auto n = speaking.size();
    const size_t T = n > 0 ? speaking[0].size() : 0;
    std::vector<int> owner (T, -1);

    int previous = -1;
    int64_t firstOwned = -1;
    for (size_t j = 0; j < T; ++j)
    {
        double best = -1e9;
        int chosen = -1;
        for (size_t i = 0; i < n; ++i)
        {
            // Written as a negated test so that a NaN level is passed over too.
            if (speaking[i][j] == 0 || ! (bridged[i][j] > -199.0f))
                continue;
            // Measuring from each mic's own floor keeps a high preamp gain from winning: -30 dB
            // over a -60 dB floor with a bias of 6 scores 36, and beats -20 dB over a -50 dB
            // floor, which scores 30.
            const double score = (double) bridged[i][j] - floors[i] + (i < bias.size() ? bias[i] : 0.0f);
            if (score > best)
            {
                best = score;
                chosen = (int) i;
            }
        }
        if (chosen >= 0 && firstOwned < 0)
            firstOwned = (int64_t) j;
        owner[j] = chosen >= 0 ? chosen : previous;
        previous = owner[j];
    }

    // At 0 there is nothing to back-fill, and at -1 nobody ever talked.
    if (firstOwned > 0)
        std::fill (owner.begin(), owner.begin() + firstOwned, owner[(size_t) firstOwned]);
    return owner;
}

std::vector<float> shapeTargets (const std::vector<float>& t, const Settings& s)
{
    const auto T = (int64_t) t.size();
    std::vector<float> z ((size_t) T);
    if (T == 0)
        return z;

    // Hold: the largest of t[c - hold .. c], as a sliding-window maximum.
    const auto hold = std::max ((int64_t) 0, (int64_t) std::lround (s.hold / 10.0f));
    std::vector<float> y ((size_t) T);
    std::deque<int64_t> window;
    for (int64_t c = 0; c < T; ++c)
    {
        // An earlier value no larger than the new one can never be the maximum again. Dropping it
        // keeps the window in falling order with the maximum at the front, and each index enters
        // and leaves once, so a long hold costs no more.
        while (! window.empty() && t[(size_t) window.back()] <= t[(size_t) c])
            window.pop_back();
        window.push_back (c);
        while (window.front() < c - hold)
            window.pop_front();
        y[(size_t) c] = t[(size_t) window.front()];
    }

    // Smooth with 1, 2, 3, 4, 3, 2, 1 over 16, clamping indices at both ends.
    static constexpr float weights[7] = { 1, 2, 3, 4, 3, 2, 1 };
    for (int64_t c = 0; c < T; ++c)
    {
        float acc = 0.0f;
        for (int w = 0; w < 7; ++w)
            acc += weights[w] * y[(size_t) std::clamp (c + w - 3, (int64_t) 0, T - 1)];
        // The weights add up to 16, so a steady target passes through unchanged.
        z[(size_t) c] = acc / 16.0f;
    }

    // Ramp slopes in dB per step: a range of 40 dB and an attack of 20 ms give 20. A time of zero
    // gives a slope so steep that the ramp has no effect.
    const float opening = s.attack > 0.0f ? s.range2 / (s.attack / 10.0f) : 1e6f;
    const float closing = s.release2 > 0.0f ? s.range2 / (s.release2 / 10.0f) : 1e6f;

    // Runs backwards so that the mic is already opening before the rise: at 20 dB per step, -40,
    // -40, 0 becomes -40, -20, 0.
    for (int64_t c = T - 2; c >= 0; --c)
        z[(size_t) c] = std::max (z[(size_t) c], z[(size_t) c + 1] - opening);
    // Like the pass before it, this one only raises values, so no step ends below its smoothed
    // target.
    for (int64_t c = 1; c < T; ++c)
        z[(size_t) c] = std::max (z[(size_t) c], z[(size_t) c - 1] - closing);
    return z;
}

double computeLilts (std::vector<Lane>& lanes, const Settings& s, std::vector<std::vector<char>>* speakingOut)
{
    const auto n = lanes.size();
    if (n == 0)
        return 0.0;
    const size_t T = lanes[0].levels.size();

    std::vector<std::vector<float>> bridged (n);
    std::vector<float> floors (n), bias (n, 0.0f);
    bool anyLate = false;

    for (size_t i = 0; i < n; ++i)
    {
        floors[i] = percentileDb (lanes[i].levels, 0.1f);
        bridged[i] = bridgeLevels (lanes[i].levels, bridgingRadius);
        bias[i] = lanes[i].lead ? leadBias : 0.0f;
        anyLate = anyLate || ! lanes[i].late.empty();
    }

    // Once one lane has late flags, every lane gets an entry, empty or not, so that the indices
    // still match the lanes.
    std::vector<std::vector<char>> late;
    if (anyLate)
        for (const auto& lane : lanes)
            late.push_back (lane.late);

    auto speaking = decideSpeakers (bridged, floors, bias, s, anyLate ? &late : nullptr).speaking;

    for (auto& flags : speaking)
    {
        // Filling comes first so that broken speech is joined before it is measured: two bursts of
        // 10 steps with 20 between them become one run of 40 and stay, while dropping first would
        // remove both.
        fillGaps (flags, shortestPause);
        dropBursts (flags, shortestSpeech);
    }

    std::vector<char> someone (T, 0);
    for (const auto& flags : speaking)
        for (size_t j = 0; j < T; ++j)
            someone[j] = (char) (someone[j] | flags[j]);
    // In a short common pause nobody speaks, yet it counts as talk, so even the last talker's mic
    // gets the full turn-down as its target and the hold and ramps carry it across.
    fillGaps (someone, shortestCommonPause);

    const auto owner = findOwners (speaking, bridged, floors, bias);
    // A pause never turns a mic down further than someone else's talk does: with idle2 at -60 and
    // range2 at 40 the target is -40.
    const float pauseTarget = std::max (s.idle2, -s.range2);

    double duration = 0.0;
    std::vector<float> targets (T);
    for (size_t i = 0; i < n; ++i)
    {
        for (size_t j = 0; j < T; ++j)
        {
            // The order decides: a step without a level or with own speech is left at 0 dB before
            // anybody else's talk is looked at, and ownership matters only when no one talks.
            float target;
            if (! (bridged[i][j] > -199.0f) || speaking[i][j] != 0)
                target = 0.0f;
            else if (someone[j] != 0)
                target = -s.range2;
            else if (owner[j] == (int) i)
                target = 0.0f;
            else
                target = pauseTarget;
            // Scaling is done in dB, so an amount of 0.5 turns -40 dB into -20 dB, a gain of 0.1.
            targets[j] = target * s.amount;
        }

        auto& lane = lanes[i];
        lane.gainDb = shapeTargets (targets, s);
        lane.gain.resize (T);
        for (size_t j = 0; j < T; ++j)
            lane.gain[j] = std::pow (10.0f, lane.gainDb[j] / 20.0f);
        lane.loudDb = percentileDb (lane.levels, 0.98f);
        lane.speaking = speaking[i];
        duration = std::max (duration, (double) T * 0.01);
    }
    // Moved out only now, because the loop above still copies each lane's flags from it.
    if (speakingOut != nullptr)
        *speakingOut = std::move (speaking);
    return duration;
}
} // namespace lilt
