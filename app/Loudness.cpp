#include "app/Loudness.h"

#include "app/BlockQueue.h"

#include "base/Numbers.h"

#include <ebur128.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>


#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace parloapp
{
namespace
{
constexpr double pi = 3.14159265358979323846;

float dbToGain (double db)
{
    return (float) std::pow (10.0, db / 20.0);
}

// BS.1770's absolute gate, -70 LUFS, as a mean K-weighted energy.
const double absoluteGate = std::pow (10.0, (-70.0 + 0.691) / 10.0);

double gainToDb (double gain)
{
    return gain > 0.0 ? 20.0 * std::log10 (gain) : -std::numeric_limits<double>::infinity();
}

// The loops that run over every sample, vectorised by hand: without -ffast-math the compiler
// keeps float maxima and sums one at a time.
inline float maxAbs (const float* x, int n)
{
    int i = 0;
    float m = 0.0f;
#if defined(__SSE2__)
    const __m128 sign = _mm_castsi128_ps (_mm_set1_epi32 (0x7fffffff));
    __m128 acc = _mm_setzero_ps();
    for (; i + 4 <= n; i += 4)
        acc = _mm_max_ps (acc, _mm_and_ps (_mm_loadu_ps (x + i), sign));
    float lanes[4];
    _mm_storeu_ps (lanes, acc);
    m = std::max (std::max (lanes[0], lanes[1]), std::max (lanes[2], lanes[3]));
#endif
    for (; i < n; ++i)
        m = std::max (m, std::abs (x[i]));
    return m;
}

double sumOfSquares (const float* x, int n)
{
    int i = 0;
    double sum = 0.0;
#if defined(__SSE2__)
    __m128d acc0 = _mm_setzero_pd(), acc1 = _mm_setzero_pd();
    for (; i + 4 <= n; i += 4)
    {
        const __m128 v = _mm_loadu_ps (x + i);
        const __m128 sq = _mm_mul_ps (v, v);
        acc0 = _mm_add_pd (acc0, _mm_cvtps_pd (sq));
        acc1 = _mm_add_pd (acc1, _mm_cvtps_pd (_mm_movehl_ps (sq, sq)));
    }
    double lanes[2];
    _mm_storeu_pd (lanes, _mm_add_pd (acc0, acc1));
    sum = lanes[0] + lanes[1];
#endif
    for (; i < n; ++i)
        sum += (double) x[i] * x[i];
    return sum;
}

bool parseInRange (const std::string& text, float lo, float hi, const char* sentence, float& value, std::string& error)
{
    const auto number = lilt::parseNumber (juce::String (text));
    if (! number || *number < lo || *number > hi)
    {
        error = std::string (sentence) + ", not '" + text + "'.";
        return false;
    }
    value = (float) *number;
    return true;
}

// Feeds planar blocks to libebur128, which takes interleaved frames.
class Ebur128Feed
{
public:
    Ebur128Feed (double sampleRate, int numChannels, int mode)
        : channels (numChannels), state (ebur128_init ((unsigned) numChannels, (unsigned long) std::lround (sampleRate), mode))
    {
        if (channels > 1)
            interleaved.resize ((size_t) channels * chunk);
    }

    ~Ebur128Feed()
    {
        if (state != nullptr)
            ebur128_destroy (&state);
    }

    void add (const float* const* data, int from, int numSamples)
    {
        if (state == nullptr)
            return;
        if (channels == 1)
        {
            ebur128_add_frames_float (state, data[0] + from, (size_t) numSamples);
            return;
        }
        for (int done = 0; done < numSamples; done += chunk)
        {
            const int n = std::min (chunk, numSamples - done);
            for (int c = 0; c < channels; ++c)
            {
                const float* in = data[c] + from + done;
                for (int i = 0; i < n; ++i)
                    interleaved[(size_t) (i * channels + c)] = in[i];
            }
            ebur128_add_frames_float (state, interleaved.data(), (size_t) n);
        }
    }

    double global() const
    {
        double v = -HUGE_VAL;
        if (state == nullptr || ebur128_loudness_global (state, &v) != EBUR128_SUCCESS)
            return -std::numeric_limits<double>::infinity();
        return v;
    }

    int channels;
    ebur128_state* state;

private:
    static constexpr int chunk = 4096;
    std::vector<float> interleaved;
};

// BS.1770's K-weighting (the high shelf, then the high-pass), with libebur128's coefficients
// for any rate, and the weighted energy of every 100 ms block: what libebur128 works out on the
// way to a mix's loudness, at a quarter of its cost. libebur128 runs one fourth-order filter a
// sample at a time through memory; two biquads in registers are four times faster, and that
// is the most of what measuring costs while the mix renders. Mixes are mono or stereo: every
// channel weighs 1, as in libebur128's map for them.
class KWeightedBlocks
{
public:
    KWeightedBlocks (double sampleRate, int numChannels) : states ((size_t) std::max (1, numChannels))
    {
        double f0 = 1681.974450955533, gainDb = 3.999843853973347, q = 0.7071752369554196;
        double k = std::tan (pi * f0 / sampleRate);
        const double vh = std::pow (10.0, gainDb / 20.0), vb = std::pow (vh, 0.4996667741545416);
        double a0 = 1.0 + k / q + k * k;
        shelf = { (vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
                  2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0 };
        f0 = 38.13547087602444;
        q = 0.5003270373238773;
        k = std::tan (pi * f0 / sampleRate);
        a0 = 1.0 + k / q + k * k;
        highPass = { 1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0 };
    }

    /** Adds the weighted energy of samples [from, from + n) of every channel to sum. */
    void add (const float* const* data, int from, int n, double& sum)
    {
        for (size_t c = 0; c < states.size(); ++c)
        {
            auto st = states[c];
            const float* x = data[c] + from;
            double e = 0.0;
            for (int i = 0; i < n; ++i)
            {
                // Transposed direct form II, twice.
                const double in = x[i];
                const double u = shelf.b0 * in + st.s1;
                st.s1 = shelf.b1 * in - shelf.a1 * u + st.s2;
                st.s2 = shelf.b2 * in - shelf.a2 * u;
                const double y = highPass.b0 * u + st.h1;
                st.h1 = highPass.b1 * u - highPass.a1 * y + st.h2;
                st.h2 = highPass.b2 * u - highPass.a2 * y;
                e += y * y;
            }
            // Denormals would slow the silence after a take down a hundredfold.
            for (double* v : { &st.s1, &st.s2, &st.h1, &st.h2 })
                if (std::abs (*v) < 1e-30)
                    *v = 0.0;
            states[c] = st;
            sum += e;
        }
    }

private:
    struct Coefficients
    {
        double b0, b1, b2, a1, a2;
    };
    struct State
    {
        double s1 = 0.0, s2 = 0.0, h1 = 0.0, h2 = 0.0;
    };
    Coefficients shelf {}, highPass {};
    std::vector<State> states;
};
} // namespace

//==============================================================================
bool parseLoudnessTarget (const std::string& text, float& lufs, std::string& error)
{
    return parseInRange (text, minLoudnessLufs, maxLoudnessLufs, loudnessLimitsSentence, lufs, error);
}

bool parseTruePeakCeiling (const std::string& text, float& dbtp, std::string& error)
{
    return parseInRange (text, minTruePeakDbtp, maxTruePeakDbtp, truePeakLimitsSentence, dbtp, error);
}

std::optional<float> loudnessGainDb (double measuredLufs, float targetLufs)
{
    if (! std::isfinite (measuredLufs) || measuredLufs < -70.0)
        return std::nullopt;
    return (float) (targetLufs - measuredLufs);
}

//==============================================================================
namespace
{
// From each group's requirement (the gain its peak allows, 1 when it stays under) to a smooth
// gain, group by group; the limiter runs it per 16 samples, the loudness forecast per 2 ms.
// A running minimum holds every requirement over `hold` groups; the release lets the result
// rise toward 1 (never above what the hold allows); two moving averages of `boxA` and `boxB`
// groups smooth it. A requirement held from group g reaches every gain within `margin` groups
// of g: push (g, need) returns the gain of group g - delay, which is at or under every
// requirement of groups g - delay - margin ... g - delay + margin.
class GainPlanner
{
public:
    void setup (double groupsPerSecond, float lookAheadMs, float releaseMs, int marginGroups)
    {
        const double perMs = groupsPerSecond / 1000.0;
        boxA = std::max (1, (int) std::lround (0.5 * std::max (0.0f, lookAheadMs) * perMs));
        boxB = boxA;
        margin = std::max (1, marginGroups);
        hold = boxA + boxB - 1 + 2 * margin;
        delay = boxA + boxB - 2 + margin;
        releaseFactor = std::exp (-1.0 / std::max (1.0, std::max (0.0f, releaseMs) * perMs));
        int size = 1;
        while (size < hold + 1)
            size *= 2;
        holdMask = size - 1;
        holdGroup.assign ((size_t) size, 0);
        holdValue.assign ((size_t) size, 1.0f);
        ringA.assign ((size_t) boxA, 1.0);
        ringB.assign ((size_t) boxB, 1.0);
        clear();
    }

    void clear()
    {
        holdHead = holdCount = 0;
        envelope = 1.0;
        std::fill (ringA.begin(), ringA.end(), 1.0);
        std::fill (ringB.begin(), ringB.end(), 1.0);
        sumA = boxA;
        sumB = boxB;
        indexA = indexB = 0;
        settled = boxA + boxB;
    }

    /** Nothing held, fully released, both averages at 1: a group that needs nothing gives 1. */
    bool idle() const { return holdCount == 0 && settled >= boxA + boxB; }

    float push (int64_t g, float need)
    {
        if (need >= 1.0f && idle())
            return 1.0f; // the rings hold nothing but ones, so where they point does not matter

        while (holdCount > 0 && holdValue[(size_t) ((holdHead + holdCount - 1) & holdMask)] >= need)
            --holdCount;
        if (need < 1.0f)
        {
            const auto at = (size_t) ((holdHead + holdCount) & holdMask);
            holdGroup[at] = g;
            holdValue[at] = need;
            ++holdCount;
        }
        while (holdCount > 0 && holdGroup[(size_t) holdHead] <= g - hold)
        {
            holdHead = (holdHead + 1) & holdMask;
            --holdCount;
        }
        const float held = holdCount > 0 ? holdValue[(size_t) holdHead] : 1.0f;

        // In double: near 1, a float's steps are coarser than one group's release.
        envelope = std::min ((double) held, 1.0 - (1.0 - envelope) * releaseFactor);
        if (held == 1.0f && envelope > 0.999999)
            envelope = 1.0;

        sumA += envelope - ringA[(size_t) indexA];
        ringA[(size_t) indexA] = envelope;
        const double a = sumA * (1.0 / boxA);
        sumB += a - ringB[(size_t) indexB];
        ringB[(size_t) indexB] = a;
        const float smoothed = (float) std::min (1.0, sumB * (1.0 / boxB));
        indexA = indexA + 1 == boxA ? 0 : indexA + 1;
        indexB = indexB + 1 == boxB ? 0 : indexB + 1;

        settled = envelope == 1.0 ? settled + 1 : 0;
        if (settled == boxA + boxB)
        {
            // Both averages now hold ones only: exact again, without the running sums' drift.
            std::fill (ringA.begin(), ringA.end(), 1.0);
            std::fill (ringB.begin(), ringB.end(), 1.0);
            sumA = boxA;
            sumB = boxB;
            return 1.0f;
        }
        return smoothed;
    }

    int delay = 0;

private:
    int boxA = 1, boxB = 1, margin = 1, hold = 1, holdMask = 1;
    double releaseFactor = 0.0;
    std::vector<int64_t> holdGroup; // running minimum: (group, requirement), requirements rising
    std::vector<float> holdValue;
    int holdHead = 0, holdCount = 0;
    double envelope = 1.0;
    std::vector<double> ringA, ringB;
    double sumA = 0.0, sumB = 0.0;
    int indexA = 0, indexB = 0;
    int64_t settled = 0; // groups in a row with the envelope at exactly 1
};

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

// The ceiling the limiter aims at: a little under the asked one, for dither and rounding.
float aimedCeiling (float ceilingDbtp)
{
    return dbToGain (std::min (ceilingDbtp, maxTruePeakDbtp) - 0.02f);
}
} // namespace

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

        // libebur128's interpolator: 49 taps of a Hann-windowed sinc at `factor` times the rate,
        // split into phases. Phase f of input frame n is the point at n - reach + f / factor;
        // tap j = factor * t + f weighs x[n - t]. Phase 0 is the sample itself.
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

        inputGain = dbToGain (p.gainDb);
        ceiling = aimedCeiling (p.ceilingDbtp);
        planner.setup (sampleRate / step, p.lookAheadMs, p.releaseMs, 2 + span);
        latency = (planner.delay + 2) * step + lookAhead;
        history = std::max (latency, step + lookAhead + reach);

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
        clear();
    }

    void clear()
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

        // Gains of the outputs [position - latency, position + n - latency), linear between knots.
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

        for (int c = 0; c < outChannels; ++c)
        {
            float* line = lines[(size_t) c].data();
            const float* delayed = line + history - latency;
            float* out = channels[c];
            for (int s = 0; s < n; ++s)
                out[s] = delayed[s] * curve[(size_t) s];
            std::memmove (line, line + n, sizeof (float) * (size_t) history);
        }
        for (size_t c = 0; c < tails.size(); ++c)
        {
            auto& tail = tails[c];
            const int fresh = std::min (n, tailLength);
            std::memmove (tail.data(), tail.data() + fresh, sizeof (float) * (size_t) (tailLength - fresh));
            std::memcpy (tail.data() + tailLength - fresh, sidechain[c] + n - fresh, sizeof (float) * (size_t) fresh);
        }
        sidechainNow = nullptr;
        position += n;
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

//==============================================================================
// The meter. Its work (the K-weighted block energies and the forecast's statistics) runs in
// take(), on the meter's thread when it has one; every reading first waits for that thread to
// catch up. The loudness and its range are worked out from the block energies as libebur128
// does; libebur128 itself only measures the true peak, when asked.
class LoudnessMeter::Impl
{
public:
    Impl (double rate, int numChannels, Options options)
        : sampleRate (rate), channels (numChannels), allChannels (numChannels + std::max (0, options.sidechainChannels)),
          weighting (rate, numChannels),
          truePeak (options.truePeak ? std::make_unique<Ebur128Feed> (rate, numChannels, EBUR128_MODE_TRUE_PEAK) : nullptr),
          groupSamples (std::max (1, (int) std::lround (rate / 500.0))),
          blockSamples (std::max (1, (int) (((long) std::lround (rate) + 5) / 10))) // libebur128's 100 ms
    {
        pointers.resize ((size_t) allChannels);
        if (options.ownThread)
            queue = std::make_unique<BlockQueue> (allChannels, 16, 32768, [this] (const float* const* data, int n) { take (data, n); });
    }

    void add (const float* const* data, int n, const float* const* sidechain)
    {
        for (int c = 0; c < allChannels; ++c)
            pointers[(size_t) c] = c < channels ? data[c] : sidechain != nullptr ? sidechain[c - channels] : nullptr;
        if (queue != nullptr)
            queue->push (pointers.data(), n);
        else
            take (pointers.data(), n);
    }

    void measured()
    {
        if (queue != nullptr)
            queue->drain();
    }

    // Weighs the mix up to each 100 ms boundary, where that block's energy is kept; keeps every
    // 2 ms group's peak and energy on the way.
    void take (const float* const* data, int n)
    {
        for (int done = 0; done < n;)
        {
            const int m = std::min (n - done, blockSamples - inBlock);
            weighting.add (data, done, m, blockSum);
            if (truePeak != nullptr)
                truePeak->add (data, done, m);
            for (int i = done; i < done + m;)
            {
                const int len = std::min (groupSamples - inGroup, done + m - i);
                for (int c = 0; c < allChannels; ++c)
                    if (data[c] != nullptr)
                    {
                        const float peak = maxAbs (data[c] + i, len);
                        groupPeak = std::max (groupPeak, peak);
                        if (c < channels)
                            mixPeak = std::max (mixPeak, peak);
                    }
                for (int c = 0; c < channels; ++c)
                    groupEnergy += sumOfSquares (data[c] + i, len);
                i += len;
                inGroup += len;
                if (inGroup == groupSamples)
                    closeGroup();
            }
            done += m;
            inBlock += m;
            if (inBlock == blockSamples)
            {
                blockEnergy.push_back (blockSum / blockSamples);
                blockSum = 0.0;
                inBlock = 0;
            }
        }
    }

    void closeGroup()
    {
        peaks.push_back (groupPeak);
        energies.push_back ((float) groupEnergy);
        groupPeak = 0.0f;
        groupEnergy = 0.0;
        inGroup = 0;
    }

    double sampleRate;
    int channels, allChannels;
    std::vector<const float*> pointers;
    KWeightedBlocks weighting;
    std::unique_ptr<Ebur128Feed> truePeak;

    const int groupSamples, blockSamples;
    std::vector<float> peaks, energies; // per group
    std::vector<double> blockEnergy;    // K-weighted, per 100 ms block
    double blockSum = 0.0;              // of the block under way
    float groupPeak = 0.0f, mixPeak = 0.0f;
    double groupEnergy = 0.0;
    int inGroup = 0, inBlock = 0;

    std::unique_ptr<BlockQueue> queue; // last: stops before the rest goes
};

LoudnessMeter::LoudnessMeter (double sampleRate, int numChannels, Options options)
    : impl (std::make_unique<Impl> (sampleRate, numChannels, options))
{
}

LoudnessMeter::LoudnessMeter (double sampleRate, int numChannels) : LoudnessMeter (sampleRate, numChannels, Options {})
{
}

LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::add (const float* const* channels, int numSamples, const float* const* sidechain)
{
    if (numSamples > 0)
    {
        impl->add (channels, numSamples, sidechain);
        measured += numSamples;
    }
}

void LoudnessMeter::add (const juce::AudioBuffer<float>& buffer, int numSamples)
{
    jassert (buffer.getNumChannels() >= impl->channels);
    add (buffer.getArrayOfReadPointers(), numSamples);
}

double LoudnessMeter::integratedLufs()
{
    return lufsWithBlockGains ({});
}

// EBU Tech 3342 as libebur128 measures it: 3 s short-term loudness every second from 3 s on,
// -70 LUFS absolute and -20 LU relative gates, the 10th to the 95th percentile.
double LoudnessMeter::loudnessRangeLu()
{
    impl->measured();
    const auto& k = impl->blockEnergy;
    std::vector<double> shortTerm;
    for (size_t end = 30; end <= k.size(); end += 10)
    {
        double z = 0.0;
        for (size_t b = end - 30; b < end; ++b)
            z += k[b];
        if (z / 30.0 >= absoluteGate)
            shortTerm.push_back (z / 30.0);
    }
    if (shortTerm.empty())
        return 0.0;
    std::sort (shortTerm.begin(), shortTerm.end());
    double mean = 0.0;
    for (double z : shortTerm)
        mean += z;
    mean /= (double) shortTerm.size();
    const auto first = std::lower_bound (shortTerm.begin(), shortTerm.end(), mean * 0.01);
    const auto gated = (size_t) (shortTerm.end() - first);
    if (gated == 0)
        return 0.0;
    const double high = first[(size_t) ((double) (gated - 1) * 0.95 + 0.5)], low = first[(size_t) ((double) (gated - 1) * 0.1 + 0.5)];
    return 10.0 * std::log10 (high / low);
}

double LoudnessMeter::samplePeakDbfs()
{
    // Kept with the forecast's statistics: libebur128 would look at every sample again.
    impl->measured();
    return gainToDb (impl->mixPeak);
}

double LoudnessMeter::truePeakDbtp()
{
    impl->measured();
    auto* st = impl->truePeak != nullptr ? impl->truePeak->state : nullptr;
    if (st == nullptr)
        return std::numeric_limits<double>::quiet_NaN();
    double peak = 0.0;
    for (unsigned c = 0; c < st->channels; ++c)
    {
        double v = 0.0;
        if (ebur128_true_peak (st, c, &v) == EBUR128_SUCCESS)
            peak = std::max (peak, v);
    }
    return gainToDb (peak);
}

int LoudnessMeter::blockSamples() const
{
    return impl->blockSamples;
}

// BS.1770 gating over 400 ms blocks made of four 100 ms ones, every 100 ms (as libebur128
// does): -70 LUFS absolute, then -10 LU under the mean of what passed.
double LoudnessMeter::lufsWithBlockGains (const std::vector<double>& blockPowerGains)
{
    impl->measured();
    const auto& k = impl->blockEnergy;
    auto energy = [&] (size_t b) { return k[b] * (b < blockPowerGains.size() ? blockPowerGains[b] : 1.0); };
    std::vector<double> blocks;
    for (size_t b = 3; b < k.size(); ++b)
    {
        const double z = 0.25 * (energy (b - 3) + energy (b - 2) + energy (b - 1) + energy (b));
        if (z >= absoluteGate)
            blocks.push_back (z);
    }
    if (blocks.empty())
        return -std::numeric_limits<double>::infinity();
    double sum = 0.0;
    for (double z : blocks)
        sum += z;
    const double relativeGate = sum / (double) blocks.size() * 0.1;
    double gated = 0.0;
    size_t count = 0;
    for (double z : blocks)
        if (z >= relativeGate)
        {
            gated += z;
            ++count;
        }
    return 10.0 * std::log10 (gated / (double) count) - 0.691;
}

double LoudnessMeter::forecastLufs (const TruePeakLimiter::Parameters& limiter)
{
    impl->measured();
    const auto& peaks = impl->peaks;
    const auto& energies = impl->energies;
    const int groups = (int) peaks.size();
    const double gain = dbToGain (limiter.gainDb);
    const float ceiling = aimedCeiling (limiter.ceilingDbtp);

    GainPlanner planner;
    planner.setup (impl->sampleRate / impl->groupSamples, limiter.lookAheadMs, limiter.releaseMs, 1);
    std::vector<double> limited (impl->blockEnergy.size(), 0.0), plain (impl->blockEnergy.size(), 0.0);
    for (int g = 0; g < groups + planner.delay; ++g)
    {
        const float peak = g < groups ? (float) (peaks[(size_t) g] * gain) : 0.0f;
        const float s = planner.push (g, peak > ceiling ? ceiling / peak : 1.0f);
        const int at = g - planner.delay;
        if (at < 0)
            continue;
        const auto block = (size_t) ((int64_t) at * impl->groupSamples / impl->blockSamples);
        if (block >= limited.size())
            continue;
        limited[block] += (double) s * s * energies[(size_t) at];
        plain[block] += energies[(size_t) at];
    }
    std::vector<double> powerGains (limited.size());
    for (size_t b = 0; b < limited.size(); ++b)
        powerGains[b] = gain * gain * (plain[b] > 0.0 ? limited[b] / plain[b] : 1.0);
    return lufsWithBlockGains (powerGains);
}

std::optional<float> LoudnessMeter::gainForTargetDb (float targetLufs, const TruePeakLimiter::Parameters& limiter, float maxExtraDb)
{
    const auto plainGain = loudnessGainDb (integratedLufs(), targetLufs);
    if (! plainGain)
        return std::nullopt;

    // The forecast grows with the gain; find where it meets the target (regula falsi with the
    // Illinois step, which converges in a handful of forecasts).
    auto miss = [&] (float gainDb)
    {
        auto p = limiter;
        p.gainDb = gainDb;
        return forecastLufs (p) - targetLufs;
    };
    constexpr double closeEnough = 0.005; // LU
    float lo = *plainGain, hi = *plainGain + std::max (0.0f, maxExtraDb);
    double missLo = miss (lo);
    if (missLo >= -closeEnough)
        return lo;
    double missHi = miss (hi);
    if (missHi <= 0.0)
        return hi;
    int side = 0;
    for (int i = 0; i < 30; ++i)
    {
        const float g = (float) (lo + (hi - lo) * (-missLo) / (missHi - missLo));
        const double m = miss (g);
        if (std::abs (m) < closeEnough)
            return g;
        if (m < 0.0)
        {
            lo = g;
            missLo = m;
            if (side == -1)
                missHi *= 0.5;
            side = -1;
        }
        else
        {
            hi = g;
            missHi = m;
            if (side == 1)
                missLo *= 0.5;
            side = 1;
        }
    }
    return 0.5f * (lo + hi);
}

//==============================================================================
class SoloSpeechMeter::Impl
{
public:
    Impl (double rate, int numChannels, int step, std::vector<char> solo, bool monoIntoStereo)
        : sampleRate (rate), stepSamples (std::max (1, step)), steps (std::move (solo)), feed (rate, numChannels, EBUR128_MODE_I)
    {
        if (monoIntoStereo && numChannels == 1 && feed.state != nullptr)
            ebur128_set_channel (feed.state, 0, EBUR128_DUAL_MONO);
    }

    void add (const float* const* channels, int numSamples)
    {
        // Runs of solo steps within [position, position + numSamples), each fed in one go.
        int i = 0;
        while (i < numSamples)
        {
            auto step = (size_t) ((position + i) / stepSamples);
            if (step >= steps.size())
                break;
            const bool solo = steps[step] != 0;
            while (step + 1 < steps.size() && (steps[step + 1] != 0) == solo && (int64_t) (step + 1) * stepSamples < position + numSamples)
                ++step;
            const int runEnd = (int) std::min<int64_t> (numSamples, (int64_t) (step + 1) * stepSamples - position);
            if (solo)
            {
                feed.add (channels, i, runEnd - i);
                soloSamples += runEnd - i;
            }
            i = runEnd;
        }
        position += numSamples;
    }

    double sampleRate;
    int stepSamples;
    std::vector<char> steps;
    Ebur128Feed feed;
    int64_t position = 0, soloSamples = 0;
};

SoloSpeechMeter::SoloSpeechMeter (double sampleRate, int numChannels, int stepSamples, std::vector<char> soloSteps, bool monoIntoStereo)
    : impl (std::make_unique<Impl> (sampleRate, numChannels, stepSamples, std::move (soloSteps), monoIntoStereo))
{
}

SoloSpeechMeter::~SoloSpeechMeter() = default;
SoloSpeechMeter::SoloSpeechMeter (SoloSpeechMeter&&) noexcept = default;

void SoloSpeechMeter::add (const float* const* channels, int numSamples)
{
    impl->add (channels, numSamples);
}

double SoloSpeechMeter::soloSeconds() const
{
    return (double) impl->soloSamples / impl->sampleRate;
}

double SoloSpeechMeter::speechLufs() const
{
    if (soloSeconds() < minSoloSeconds)
        return -std::numeric_limits<double>::infinity();
    return impl->feed.global();
}

std::vector<float> voiceGainsDb (const std::vector<double>& speechLufs, float maxGainDb)
{
    std::vector<double> measured;
    for (double l : speechLufs)
        if (std::isfinite (l))
            measured.push_back (l);

    std::vector<float> gains (speechLufs.size(), 0.0f);
    if (measured.size() < 2)
        return gains;
    std::sort (measured.begin(), measured.end());
    const size_t m = measured.size();
    const double median = m % 2 == 1 ? measured[m / 2] : 0.5 * (measured[m / 2 - 1] + measured[m / 2]);
    for (size_t t = 0; t < speechLufs.size(); ++t)
        if (std::isfinite (speechLufs[t]))
            gains[t] = (float) std::clamp (median - speechLufs[t], (double) -maxGainDb, (double) maxGainDb);
    return gains;
}

std::vector<float> levelVoices (const std::vector<const juce::AudioBuffer<float>*>& tracks, const std::vector<std::vector<char>>& soloSteps,
                                double sampleRate, int stepSamples, int mixChannels, float maxGainDb)
{
    std::vector<double> lufs;
    for (size_t t = 0; t < tracks.size(); ++t)
    {
        const auto& audio = *tracks[t];
        SoloSpeechMeter meter (sampleRate, audio.getNumChannels(), stepSamples, t < soloSteps.size() ? soloSteps[t] : std::vector<char>(),
                               audio.getNumChannels() == 1 && mixChannels == 2);
        meter.add (audio.getArrayOfReadPointers(), audio.getNumSamples());
        lufs.push_back (meter.speechLufs());
    }
    return voiceGainsDb (lufs, maxGainDb);
}

//==============================================================================
namespace
{
// The tracks of a pass as they come back from pass 1, with their gains, summed as parlo mix
// sums them: track channel min(c, channels - 1) into mix channel c.
struct HeldTracks
{
    explicit HeldTracks (const LoudnessPass& p) : pass (p)
    {
        for (size_t t = 0; t < pass.tracks.size(); ++t)
        {
            const float g = t < pass.trackGainsDb.size() ? juce::Decibels::decibelsToGain (pass.trackGainsDb[t], -1000.0f) : 1.0f;
            gains.push_back (g);
            firstChannel.push_back (channels);
            channels += pass.tracks[t]->numChannels();
        }
    }

    /** One sentence when the tracks are not all there or not all of one length. */
    static std::string problemWith (const LoudnessPass& pass, int64_t& length)
    {
        length = -1;
        for (auto* track : pass.tracks)
        {
            if (track == nullptr || ! track->ok())
                return track == nullptr ? "A track of the second pass is missing." : track->error();
            if (! track->readable())
                return "The track '" + track->name() + "' was not finished for the second pass.";
            if (length >= 0 && track->length() != length)
                return "The track '" + track->name() + "' is shorter or longer than the others.";
            length = track->length();
        }
        return {};
    }

    /** Samples [start, start + n) of track t's channel c with its gain into out; zeros past
        the end. False with one sentence. */
    bool read (const PassTrack& track, size_t t, int c, int64_t start, int n, float* out, std::string& error) const
    {
        if (! track.read (c, start, n, out))
        {
            error = "Reading back the track '" + track.name() + "' for the second pass failed (" + std::strerror (errno) + ").";
            return false;
        }
        if (gains[t] != 1.0f)
            juce::FloatVectorOperations::multiply (out, gains[t], n);
        return true;
    }

    /** Samples [start, start + n) of every track, with its gain, into their channels of tracks
        (firstChannel on), and their sum into mix. False with one sentence. */
    bool readAndSum (int64_t start, int n, juce::AudioBuffer<float>& tracks, juce::AudioBuffer<float>& mix, std::string& error) const
    {
        mix.clear();
        for (size_t t = 0; t < pass.tracks.size(); ++t)
        {
            const auto& track = *pass.tracks[t];
            for (int c = 0; c < track.numChannels(); ++c)
                if (! read (track, t, c, start, n, tracks.getWritePointer (firstChannel[t] + c), error))
                    return false;
            for (int c = 0; c < mix.getNumChannels(); ++c)
                mix.addFrom (c, 0, tracks, firstChannel[t] + std::min (c, track.numChannels() - 1), 0, n);
        }
        return true;
    }

    const LoudnessPass& pass;
    std::vector<float> gains;
    std::vector<int> firstChannel; // of each track, in the buffers of all the tracks' channels
    int channels = 0;
};
} // namespace

bool measurePassInput (const LoudnessPass& pass, LoudnessMeter& meter, std::string& error)
{
    int64_t length = -1;
    if (error = HeldTracks::problemWith (pass, length); ! error.empty())
        return false;
    const HeldTracks held (pass);
    constexpr int chunk = 65536;
    juce::AudioBuffer<float> tracks (std::max (1, held.channels), chunk), mix (std::max (1, pass.mixChannels), chunk);
    std::vector<const float*> sidechain;
    for (int c = 0; c < held.channels; ++c)
        sidechain.push_back (tracks.getReadPointer (c));
    for (int64_t start = 0; start < length; start += chunk)
    {
        const int n = (int) std::min<int64_t> (chunk, length - start);
        if (! held.readAndSum (start, n, tracks, mix, error))
            return false;
        meter.add (mix.getArrayOfReadPointers(), n, sidechain.data());
    }
    return true;
}

bool renderLoudnessPass (const LoudnessPass& pass, LoudnessOutcome& outcome, std::string& error)
{
    const auto started = std::chrono::steady_clock::now();
    const int numTracks = (int) pass.tracks.size();
    constexpr int chunk = 65536;

    int64_t length = -1;
    if (error = HeldTracks::problemWith (pass, length); ! error.empty())
        return false;
    if (length < 0 || pass.mixChannels < 1 || pass.mixChannels > TruePeakLimiter::maxChannels)
    {
        error = "There is nothing to bring to the loudness.";
        return false;
    }
    const HeldTracks held (pass);

    // The tracks steer the limiter too: each of them gets the mix's curve, and none of them may
    // pass the ceiling either.
    TruePeakLimiter limiter;
    limiter.setParameters ({ pass.gainDb, pass.ceilingDbtp });
    limiter.setSidechainChannels (held.channels);
    limiter.prepare ({ pass.sampleRate, (juce::uint32) chunk, (juce::uint32) pass.mixChannels });
    const int latency = limiter.getLatencySamples();
    jassert (latency < chunk); // a few milliseconds
    const int64_t streamLength = length + latency; // the last `latency` inputs are zeros that flush the tail
    const int64_t numChunks = length > 0 ? (streamLength + chunk - 1) / chunk : 0;

    // Four of everything a chunk needs: in one round chunk s is read, chunk s - 1 limited and
    // chunk s - 2 written, and the tracks' output of chunk s - 2, late by the limiter's latency,
    // begins with the last samples of chunk s - 3.
    struct Slot
    {
        juce::AudioBuffer<float> in;          // every track's channels, one after another
        std::vector<juce::AudioBuffer<float>> out; // one per track: the tracks are written on several threads at once
        juce::AudioBuffer<float> mix;
        std::vector<float> curve;
        std::vector<const float*> sidechain;
        int length = 0, skip = 0;
    };
    Slot slots[4];
    for (auto& slot : slots)
    {
        slot.in.setSize (std::max (1, held.channels), chunk);
        for (auto* track : pass.tracks)
            slot.out.emplace_back (track->numChannels(), chunk);
        for (int c = 0; c < held.channels; ++c)
            slot.sidechain.push_back (slot.in.getReadPointer (c));
        slot.mix.setSize (pass.mixChannels, chunk);
        slot.curve.resize (chunk);
    }

    // Where the written mix lands: the energy of every 100 ms block before and after, which the
    // meter turns into the loudness of the limited mix with its K-weighted block energies.
    const int block = pass.meter != nullptr ? pass.meter->blockSamples() : 0;
    std::vector<double> energyIn, energyOut;
    if (block > 0)
    {
        energyIn.assign ((size_t) (length / block + 1), 0.0);
        energyOut.assign (energyIn.size(), 0.0);
    }
    auto addEnergy = [&] (std::vector<double>& energy, const juce::AudioBuffer<float>& audio, int from, int64_t at, int count)
    {
        for (int i = 0; i < count;)
        {
            const auto b = (size_t) ((at + i) / block);
            const int len = (int) std::min<int64_t> (count - i, (int64_t) (b + 1) * block - (at + i));
            for (int c = 0; c < audio.getNumChannels(); ++c)
                energy[b] += sumOfSquares (audio.getReadPointer (c, from + i), len);
            i += len;
        }
    };

    std::atomic<bool> failed { false };
    std::mutex errorMutex;
    auto fail = [&] (const std::string& sentence)
    {
        std::lock_guard<std::mutex> lock (errorMutex);
        if (! failed.exchange (true))
            error = sentence;
    };

    auto readChunk = [&] (int64_t s)
    {
        auto& slot = slots[s % 4];
        const int64_t start = s * chunk;
        slot.length = (int) std::min<int64_t> (chunk, streamLength - start);
        slot.skip = (int) std::clamp<int64_t> (latency - start, 0, slot.length);
        if (std::string why; ! held.readAndSum (start, slot.length, slot.in, slot.mix, why))
            return fail (why);
        if (pass.releaseTracks) // what the later rounds still need of this chunk is in the slot
            for (auto* track : pass.tracks)
                track->release (start + slot.length);
        if (block > 0)
            addEnergy (energyIn, slot.mix, 0, start, (int) std::clamp<int64_t> (length - start, 0, slot.length));
    };
    auto limitChunk = [&] (int64_t s)
    {
        auto& slot = slots[s % 4];
        const int64_t start = s * chunk;
        limiter.process (slot.mix.getArrayOfWritePointers(), slot.length, slot.sidechain.data());
        std::copy (limiter.getGainCurve(), limiter.getGainCurve() + slot.length, slot.curve.begin());
        if (block > 0)
            addEnergy (energyOut, slot.mix, slot.skip, start + slot.skip - latency, slot.length - slot.skip);
    };

    // The jobs of one round, the longest first: chunk s - 1 limited, chunk s read, every output
    // of chunk s - 2 written.
    struct Job
    {
        int kind; // 0 limit, 1 a track's output, 2 a mix output, 3 read
        int index;
    };
    std::vector<Job> jobs;
    jobs.push_back ({ 0, 0 });
    jobs.push_back ({ 3, 0 });
    for (int t = 0; t < numTracks; ++t)
        if (t < (int) pass.trackOutputs.size() && pass.trackOutputs[(size_t) t] != nullptr)
            jobs.push_back ({ 1, t });
    for (int w = 0; w < (int) pass.mixOutputs.size(); ++w)
        if (pass.mixOutputs[(size_t) w] != nullptr)
            jobs.push_back ({ 2, w });

    auto runJob = [&] (const Job& job, int64_t round)
    {
        if (job.kind == 3)
        {
            if (round < numChunks)
                readChunk (round);
            return;
        }
        if (job.kind == 0)
        {
            if (round >= 1 && round - 1 < numChunks)
                limitChunk (round - 1);
            return;
        }
        if (round < 2)
            return;
        auto& slot = slots[(round - 2) % 4];
        const int count = slot.length - slot.skip;
        std::vector<const float*> written;
        OutputWriter* writer = nullptr;
        if (job.kind == 1)
        {
            // The track as it was, late by the latency, times the mix's curve: output sample k
            // of the chunk is input sample k - latency, from the chunk before while that is < 0.
            const auto& before = slots[(round + 1) % 4]; // chunk round - 3
            const int first = held.firstChannel[(size_t) job.index];
            for (int c = 0; c < pass.tracks[(size_t) job.index]->numChannels(); ++c)
            {
                float* out = slot.out[(size_t) job.index].getWritePointer (c);
                const int early = std::max (0, std::min (slot.length, latency) - slot.skip);
                if (early > 0)
                    std::copy_n (before.in.getReadPointer (first + c, chunk - latency + slot.skip), early, out);
                if (count > early)
                    std::copy_n (slot.in.getReadPointer (first + c, slot.skip + early - latency), count - early, out + early);
                juce::FloatVectorOperations::multiply (out, slot.curve.data() + slot.skip, count);
                written.push_back (out);
            }
            writer = pass.trackOutputs[(size_t) job.index];
        }
        else
        {
            // Read pointers only: several outputs of one mix are written at once, and a write
            // pointer would mark the shared buffer as not clear from every thread.
            for (int c = 0; c < slot.mix.getNumChannels(); ++c)
                written.push_back (slot.mix.getReadPointer (c) + slot.skip);
            writer = pass.mixOutputs[(size_t) job.index];
        }
        written.push_back (nullptr);
        writer->write (written.data(), count);
        if (! writer->ok())
            fail (writer->error());
    };

    // Every worker leaves the loop after the same round: `running` changes only in the
    // barrier's completion, while all of them wait.
    const int workers = std::clamp (pass.threads > 0 ? pass.threads : (int) std::thread::hardware_concurrency(), 1, 4);
    std::atomic<int> nextJob { 0 };
    int64_t round = 0;
    bool running = true;
    std::barrier sync (workers, [&]() noexcept {
        ++round;
        nextJob = 0;
        running = round <= numChunks + 1 && ! failed;
    });
    auto work = [&] (bool caller)
    {
        while (running)
        {
            const int64_t thisRound = round;
            for (int j = nextJob++; j < (int) jobs.size(); j = nextJob++)
                runJob (jobs[(size_t) j], thisRound);
            sync.arrive_and_wait();
            if (caller && pass.progress)
                pass.progress (std::min (1.0, (double) round / (double) std::max<int64_t> (1, numChunks + 2)));
        }
    };
    if (numChunks > 0)
    {
        std::vector<std::thread> helpers;
        for (int w = 1; w < workers; ++w)
            helpers.emplace_back (work, false);
        work (true);
        for (auto& h : helpers)
            h.join();
    }
    if (failed)
        return false;

    if (block > 0)
    {
        std::vector<double> powerGains (energyIn.size(), 1.0);
        for (size_t b = 0; b < energyIn.size(); ++b)
            if (energyIn[b] > 0.0)
                powerGains[b] = energyOut[b] / energyIn[b];
        outcome.estimatedLufs = pass.meter->lufsWithBlockGains (powerGains);
    }
    outcome.inputTruePeakDbtp = limiter.getInputTruePeakDbtp();
    outcome.maxReductionDb = limiter.getMaxReductionDb();
    outcome.samples = length;
    outcome.seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    return true;
}
} // namespace parloapp
