#include "dsp/TruePeakLimiter.h"

#include "dsp/GainPlanner.h"
#include "dsp/LoudnessMath.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace lilt
{
namespace
{
constexpr double pi = 3.14159265358979323846;

// The limiter's detector on one group of 16 samples from x on (x[1 - reach] .. x[15 + reach]
// must be there): the largest of every |sample| and every |interpolated point| between them.
// taps holds the phases' taps one after another, 2 * reach each. Built a second time for AVX2
// where the processor has it (picked when the program loads); the sums are the same, as no
// multiply-add is fused in either.
// (Not under a sanitizer: the loader runs the picking before the sanitizer's runtime is up.)
#if defined(__GNUC__) && ! defined(__clang__) && defined(__x86_64__) && ! defined(__SANITIZE_THREAD__) && ! defined(__SANITIZE_ADDRESS__)
__attribute__ ((target_clones ("avx2", "default")))
#endif
float groupTruePeak (const float* x, const float* taps, int phases, int reach)
{
    constexpr int n = 16;
    float points[n];
    for (int i = 0; i < n; ++i)
        points[i] = std::abs (x[i]);
    for (int f = 0; f < phases; ++f)
    {
        const float* phase = taps + f * 2 * reach;
        float acc[n] = {};
        for (int d = 1 - reach; d <= reach; ++d)
        {
            const float w = phase[d + reach - 1];
            for (int i = 0; i < n; ++i)
                acc[i] += w * x[i + d];
        }
        for (int i = 0; i < n; ++i)
            points[i] = std::max (points[i], std::abs (acc[i]));
    }
    float peak = 0.0f;
    for (int i = 0; i < n; ++i)
        peak = std::max (peak, points[i]);
    return peak;
}
} // namespace

float TruePeakLimiter::aimedCeilingGain (float ceilingDbtp)
{
    return dbToGain (std::min (ceilingDbtp, highestCeilingDbtp) - 0.02f);
}

// The limiter's state, sized by prepare().
//
// Positions count input samples from the last reset (the first is 0). Every put-out channel's
// line holds the input (before the gain) for [P - history, P + n) while a block is processed
// (P: the block's first position), so the detector's window and the delayed output are plain
// indices into it. Side-chain channels are read where the caller has them; only their last
// few samples are kept (tails), for the windows that reach back into the block before. The detector works on
// groups of `step` samples once `lookAhead` samples past a group are in: the interpolator's
// reach, rounded up to whole groups so that the largest sample near a group is the largest of
// the group maxima around it.
struct TruePeakLimiter::State
{
    static constexpr int step = 16;

    int outChannels = 1, allChannels = 1, maxBlock = 0;
    int factor = 4, reach = 6, span = 1, lookAhead = 8;
    std::vector<float> taps; // [phase 1 .. factor - 1][2 * reach]: for x[k - reach + 1 .. k + reach], phase after phase
    float overshoot = 1.0f;               // the largest |interpolated| / max |sample| nearby
    float inputGain = 1.0f, ceiling = 1.0f;
    int latency = 0, history = 0;
    GainPlanner planner;

    std::vector<std::vector<float>> lines, tails; // put-out channels; side-chain channels' last samples
    int tailLength = 0;
    const float* const* sidechainNow = nullptr;   // the block being processed
    std::vector<float> window;                    // a side-chain window that straddles two blocks
    std::vector<float> gains, curve;
    std::vector<std::vector<float>> groupMax; // per channel: the largest |sample| of recent groups, a ring
    int64_t groupMask = 0, lastMaxGroup = -1;
    std::vector<float> knots; // gain per output group, a ring indexed by group & knotMask
    int64_t knotMask = 0;

    int64_t position = 0, nextGroup = -1;
    float peakSoFar = 0.0f, deepest = 1.0f;

    void build (double sampleRate, const Parameters& p, int channels, int sidechain, int block)
    {
        outChannels = std::clamp (channels, 1, maxChannels);
        allChannels = outChannels + std::max (0, sidechain);
        maxBlock = std::max (1, block);
        factor = sampleRate < 96000.0 ? 4 : sampleRate < 192000.0 ? 2 : 1;
        reach = factor > 1 ? 24 / factor : 0;
        span = (reach + step - 1) / step;
        lookAhead = span * step;
        buildInterpolator();

        inputGain = dbToGain (p.gainDb);
        ceiling = aimedCeilingGain (p.ceilingDbtp);
        planner.setup (sampleRate / step, p.lookAheadMs, p.releaseMs, 2 + span);
        latency = (planner.delay + 2) * step + lookAhead;
        history = std::max (latency, step + lookAhead + reach);
        allocate();
        clear();
    }

    // libebur128's interpolator: 49 taps of a Hann-windowed sinc at `factor` times the rate,
    // split into phases. Phase f of input frame n is the point at n - reach + f / factor;
    // tap j = factor * t + f weighs x[n - t]. Phase 0 is the sample itself.
    void buildInterpolator()
    {
        taps.assign ((size_t) (std::max (0, factor - 1) * 2 * reach), 0.0f);
        overshoot = 1.0f;
        for (int f = 1; f < factor; ++f)
        {
            double sum = 0.0;
            for (int j = f; j < 49; j += factor)
            {
                const double m = j - 24.0;
                double c = std::abs (m) > 1e-6 ? std::sin (m * pi / factor) / (m * pi / factor) : 1.0;
                c *= 0.5 * (1.0 - std::cos (2.0 * pi * j / 48.0));
                if (std::abs (c) <= 1e-6)
                    continue;
                const int d = reach - j / factor; // weighs x[k + d] for the point at k + f / factor
                taps[(size_t) ((f - 1) * 2 * reach + d + reach - 1)] = (float) c;
                sum += std::abs (c);
            }
            overshoot = std::max (overshoot, (float) sum * 1.0001f);
        }
    }

    // The lines, tails, rings and curves for blocks of up to maxBlock samples.
    void allocate()
    {
        lines.assign ((size_t) outChannels, std::vector<float> ((size_t) (history + maxBlock), 0.0f));
        tailLength = 2 * step + lookAhead + reach;
        tails.assign ((size_t) (allChannels - outChannels), std::vector<float> ((size_t) tailLength, 0.0f));
        window.assign ((size_t) (step + 2 * reach), 0.0f);
        int64_t rings = 1;
        while (rings < maxBlock / step + 2 * span + 4)
            rings *= 2;
        groupMask = rings - 1;
        groupMax.assign ((size_t) allChannels, std::vector<float> ((size_t) rings, 0.0f));
        gains.assign ((size_t) maxBlock, 1.0f);
        curve.assign ((size_t) maxBlock, inputGain);
        int64_t size = 1;
        while (size < (int64_t) (maxBlock + latency) / step + planner.delay + 16)
            size *= 2;
        knots.assign ((size_t) size, 1.0f);
        knotMask = size - 1;
    }

    void clear() noexcept
    {
        for (auto& line : lines)
            std::fill (line.begin(), line.end(), 0.0f);
        for (auto& tail : tails)
            std::fill (tail.begin(), tail.end(), 0.0f);
        planner.clear();
        for (auto& m : groupMax)
            std::fill (m.begin(), m.end(), 0.0f);
        lastMaxGroup = -1;
        std::fill (knots.begin(), knots.end(), 1.0f);
        position = 0;
        nextGroup = -1;
        peakSoFar = 0.0f;
        deepest = 1.0f;
    }

    float& knot (int64_t group) { return knots[(size_t) (group & knotMask)]; }

    int offsetOf (int64_t group) const { return (int) (group * step - position + history); }

    float groupPeak (const float* x) const
    {
        static_assert (step == 16);
        return groupTruePeak (x, taps.data(), factor - 1, reach);
    }

    // Side-chain channel c from position `from` on, for `count` samples: straight from the
    // caller's block when it is all there, else gathered from the tail and the block.
    const float* sidechainSamples (size_t c, int64_t from, int count)
    {
        if (from >= position)
            return sidechainNow[c] + (from - position);
        for (int i = 0; i < count; ++i)
        {
            const int64_t at = from + i;
            window[(size_t) i] = at >= position ? sidechainNow[c][at - position] : tails[c][(size_t) (tailLength - (position - at))];
        }
        return window.data();
    }

    // The largest |sample| of every group that is complete, channel by channel.
    void findGroupMaxima (int64_t newest)
    {
        const int64_t last = (newest + 1) / step - 1;
        for (size_t c = 0; c < groupMax.size(); ++c)
        {
            auto& maxima = groupMax[c];
            for (int64_t h = lastMaxGroup + 1; h <= last; ++h)
            {
                const float* x = c < lines.size() ? lines[c].data() + offsetOf (h) : sidechainSamples (c - lines.size(), h * step, step);
                maxima[(size_t) (h & groupMask)] = maxAbs (x, step);
            }
        }
        lastMaxGroup = std::max (lastMaxGroup, last);
    }

    void runGroup (int64_t g)
    {
        // Where no oversampled point of a channel can pass the ceiling nor the largest peak so
        // far, its interpolator is not needed. The lines hold the input before the gain.
        const float below = std::min (ceiling, peakSoFar) / (overshoot * inputGain);
        float peak = 0.0f;
        for (size_t c = 0; c < groupMax.size(); ++c)
        {
            float nearby = 0.0f;
            for (int64_t h = g - span; h <= g + span; ++h)
                nearby = std::max (nearby, groupMax[c][(size_t) (h & groupMask)]);
            if (nearby <= below)
                continue;
            const float* x = c < lines.size() ? lines[c].data() + offsetOf (g)
                                              : sidechainSamples (c - lines.size(), g * step + 1 - reach, step + 2 * reach - 1) + (reach - 1);
            peak = std::max (peak, groupPeak (x) * inputGain);
        }
        peakSoFar = std::max (peakSoFar, peak);
        const float smoothed = planner.push (g, peak > ceiling ? ceiling / peak : 1.0f);
        knot (g - planner.delay) = smoothed;
        deepest = std::min (deepest, smoothed);
    }

    void process (float* const* channels, int n, const float* const* sidechain) noexcept
    {
        jassert (n <= maxBlock);
        for (int c = 0; c < outChannels; ++c)
            std::memcpy (lines[(size_t) c].data() + history, channels[c], sizeof (float) * (size_t) n);
        sidechainNow = sidechain;

        const int64_t newest = position + n - 1;
        findGroupMaxima (newest);
        while ((nextGroup + 1) * step - 1 + lookAhead <= newest)
            runGroup (nextGroup++);
        makeCurve (n);

        for (int c = 0; c < outChannels; ++c)
        {
            float* line = lines[(size_t) c].data();
            const float* delayed = line + history - latency;
            float* out = channels[c];
            for (int s = 0; s < n; ++s)
                out[s] = delayed[s] * curve[(size_t) s];
            std::memmove (line, line + n, sizeof (float) * (size_t) history);
        }
        keepTails (sidechain, n);
        sidechainNow = nullptr;
        position += n;
    }

    // Gains of the outputs [position - latency, position + n - latency), linear between knots,
    // and with the input gain.
    void makeCurve (int n) noexcept
    {
        int i = 0;
        while (i < n)
        {
            const int64_t out = position - latency + i;
            const int64_t g = out >= 0 ? out / step : -((-out + step - 1) / step);
            const int u0 = (int) (out - g * step);
            const int len = std::min (step - u0, n - i);
            const float k0 = knot (g), k1 = knot (g + 1);
            if (k0 == 1.0f && k1 == 1.0f)
                std::fill (gains.begin() + i, gains.begin() + i + len, 1.0f);
            else
                for (int u = 0; u < len; ++u)
                    gains[(size_t) (i + u)] = k0 + (k1 - k0) * (float) (u0 + u) * (1.0f / step);
            i += len;
        }
        for (int s = 0; s < n; ++s)
            curve[(size_t) s] = gains[(size_t) s] * inputGain;
    }

    // The side chain's last samples, for the windows of the next block that reach back.
    void keepTails (const float* const* sidechain, int n) noexcept
    {
        for (size_t c = 0; c < tails.size(); ++c)
        {
            auto& tail = tails[c];
            const int fresh = std::min (n, tailLength);
            std::memmove (tail.data(), tail.data() + fresh, sizeof (float) * (size_t) (tailLength - fresh));
            std::memcpy (tail.data() + tailLength - fresh, sidechain[c] + n - fresh, sizeof (float) * (size_t) fresh);
        }
    }
};

TruePeakLimiter::TruePeakLimiter() : state (std::make_unique<State>())
{
    state->build (48000.0, parameters, 1, 0, 1);
}

TruePeakLimiter::~TruePeakLimiter() = default;

void TruePeakLimiter::prepare (const juce::dsp::ProcessSpec& setup)
{
    state->build (setup.sampleRate, parameters, (int) setup.numChannels, sidechainChannels, (int) setup.maximumBlockSize);
}

void TruePeakLimiter::reset() noexcept
{
    state->clear();
}

void TruePeakLimiter::process (float* const* channels, int numSamples, const float* const* sidechain) noexcept
{
    jassert (sidechain != nullptr || state->allChannels == state->outChannels);
    state->process (channels, numSamples, sidechain);
}

const float* TruePeakLimiter::getGainCurve() const noexcept
{
    return state->curve.data();
}

int TruePeakLimiter::getLatencySamples() const noexcept
{
    return state->latency;
}

float TruePeakLimiter::getInputTruePeakDbtp() const noexcept
{
    return (float) gainToDb (state->peakSoFar);
}

float TruePeakLimiter::getMaxReductionDb() const noexcept
{
    return (float) gainToDb (state->deepest);
}

} // namespace lilt
