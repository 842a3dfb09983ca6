#include "dsp/LoudnessMeter.h"

#include "dsp/Ebur128Feed.h"
#include "dsp/GainPlanner.h"
#include "dsp/LoudnessMath.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lilt
{
namespace
{
constexpr double pi = 3.14159265358979323846;

// BS.1770's absolute gate, -70 LUFS, as a mean K-weighted energy.
const double absoluteGate = std::pow (10.0, (-70.0 + 0.691) / 10.0);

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

    /** Back to silence before the first sample. */
    void clear() noexcept
    {
        std::fill (states.begin(), states.end(), State {});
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

std::optional<float> loudnessGainDb (double measuredLufs, float targetLufs)
{
    if (! std::isfinite (measuredLufs) || measuredLufs < -70.0)
        return std::nullopt;
    return (float) (targetLufs - measuredLufs);
}

//==============================================================================
// The meter's state. The loudness and its range are worked out from the K-weighted block
// energies as libebur128 does; libebur128 itself only measures the true peak, when asked.
struct LoudnessMeter::State
{
    State (double rate, int numChannels, const Options& options)
        : sampleRate (rate), channels (numChannels), allChannels (numChannels + std::max (0, options.sidechainChannels)),
          weighting (rate, numChannels), withTruePeak (options.truePeak),
          groupSamples (std::max (1, (int) std::lround (rate / 500.0))),
          blockSamples (std::max (1, (int) (((long) std::lround (rate) + 5) / 10))) // libebur128's 100 ms
    {
        pointers.resize ((size_t) allChannels);
        const auto expected = std::max<int64_t> (0, options.expectedSamples);
        peaks.reserve ((size_t) (expected / groupSamples + 1));
        energies.reserve (peaks.capacity());
        blockEnergy.reserve ((size_t) (expected / blockSamples + 1));
        clear();
    }

    void clear()
    {
        weighting.clear();
        truePeak = withTruePeak ? std::make_unique<Ebur128Feed> (sampleRate, channels, EBUR128_MODE_TRUE_PEAK) : nullptr;
        peaks.clear();
        energies.clear();
        blockEnergy.clear();
        blockSum = 0.0;
        groupPeak = mixPeak = 0.0f;
        groupEnergy = 0.0;
        inGroup = inBlock = 0;
    }

    void add (const float* const* data, int n, const float* const* sidechain)
    {
        for (int c = 0; c < allChannels; ++c)
            pointers[(size_t) c] = c < channels ? data[c] : sidechain != nullptr ? sidechain[c - channels] : nullptr;
        take (pointers.data(), n);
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
    bool withTruePeak;
    std::unique_ptr<Ebur128Feed> truePeak;

    const int groupSamples, blockSamples;
    std::vector<float> peaks, energies; // per group
    std::vector<double> blockEnergy;    // K-weighted, per 100 ms block
    double blockSum = 0.0;              // of the block under way
    float groupPeak = 0.0f, mixPeak = 0.0f;
    double groupEnergy = 0.0;
    int inGroup = 0, inBlock = 0;
};

LoudnessMeter::LoudnessMeter() = default;
LoudnessMeter::~LoudnessMeter() = default;

void LoudnessMeter::prepare (double sampleRate, int numChannels)
{
    state = std::make_unique<State> (sampleRate, numChannels, options);
    measured = 0;
}

void LoudnessMeter::reset()
{
    jassert (state != nullptr);
    state->clear();
    measured = 0;
}

void LoudnessMeter::process (const float* const* channels, int numSamples, const float* const* sidechain)
{
    if (numSamples > 0)
    {
        state->add (channels, numSamples, sidechain);
        measured += numSamples;
    }
}

void LoudnessMeter::process (const juce::AudioBuffer<float>& buffer, int numSamples)
{
    jassert (buffer.getNumChannels() >= state->channels);
    process (buffer.getArrayOfReadPointers(), numSamples);
}

double LoudnessMeter::integratedLufs() const
{
    return lufsWithBlockGains ({});
}

// EBU Tech 3342 as libebur128 measures it: 3 s short-term loudness every second from 3 s on,
// -70 LUFS absolute and -20 LU relative gates, the 10th to the 95th percentile.
double LoudnessMeter::loudnessRangeLu() const
{
    const auto& k = state->blockEnergy;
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

double LoudnessMeter::samplePeakDbfs() const
{
    // Kept with the forecast's statistics: libebur128 would look at every sample again.
    return gainToDb (state->mixPeak);
}

double LoudnessMeter::truePeakDbtp() const
{
    if (state->truePeak == nullptr || state->truePeak->state() == nullptr)
        return std::numeric_limits<double>::quiet_NaN();
    return gainToDb (state->truePeak->truePeak());
}

int LoudnessMeter::blockSamples() const
{
    return state->blockSamples;
}

// BS.1770 gating over 400 ms blocks made of four 100 ms ones, every 100 ms (as libebur128
// does): -70 LUFS absolute, then -10 LU under the mean of what passed.
double LoudnessMeter::lufsWithBlockGains (const std::vector<double>& blockPowerGains) const
{
    const auto& k = state->blockEnergy;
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

double LoudnessMeter::forecastLufs (const TruePeakLimiter::Parameters& limiter) const
{
    const auto& peaks = state->peaks;
    const auto& energies = state->energies;
    const int groups = (int) peaks.size();
    const double gain = dbToGain (limiter.gainDb);
    const float ceiling = TruePeakLimiter::aimedCeilingGain (limiter.ceilingDbtp);

    GainPlanner planner;
    planner.setup (state->sampleRate / state->groupSamples, limiter.lookAheadMs, limiter.releaseMs, 1);
    std::vector<double> limited (state->blockEnergy.size(), 0.0), plain (state->blockEnergy.size(), 0.0);
    for (int g = 0; g < groups + planner.delay; ++g)
    {
        const float peak = g < groups ? (float) (peaks[(size_t) g] * gain) : 0.0f;
        const float s = planner.push (g, peak > ceiling ? ceiling / peak : 1.0f);
        const int at = g - planner.delay;
        if (at < 0)
            continue;
        const auto block = (size_t) ((int64_t) at * state->groupSamples / state->blockSamples);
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

std::optional<float> LoudnessMeter::gainForTargetDb (float targetLufs, const TruePeakLimiter::Parameters& limiter, float maxExtraDb) const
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

} // namespace lilt
