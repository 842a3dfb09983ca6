#include "dsp/ArrivalMeasurement.h"

#include "dsp/LaneReading.h"
#include "dsp/RealTransform.h"
#include "dsp/SpeakerDecision.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <thread>

namespace lilt
{
namespace
{
/** What every hint step of one measurement shares, made once. */
struct ArrivalSetup
{
    static constexpr int N = 16384, window = 8192;
    const std::vector<Lane>& lanes;
    const std::vector<LaneAudio>& laneAudio;
    double sr = 0.0;
    std::vector<float> floors, w;
    int lo = 0, hi = 0;
    int64_t maxLag = 0, minLag = 0;

    ArrivalSetup (const std::vector<Lane>& l, const std::vector<LaneAudio>& a, double rate)
        : lanes (l), laneAudio (a), sr (rate), w (window)
    {
        for (const auto& lane : lanes)
            floors.push_back (percentileDb (lane.levels, 0.1f));
        for (int k = 0; k < window; ++k)
            w[(size_t) k] = (float) (0.5 - 0.5 * std::cos (2.0 * 3.14159265358979323846 * (k + 1) / 8193.0));
        lo = (int) std::ceil (1638400.0 / sr);
        hi = (int) std::min (8191.0, std::floor (65536000.0 / sr));
        // Windows of 8192 zero-padded to N hold lags up to 8191 either way; beyond that the
        // correlation would wrap around (at about 330 kHz and above, 25 ms reaches past it).
        maxLag = std::min ((int64_t) std::lround (0.025 * sr), (int64_t) window - 1);
        minLag = std::max ((int64_t) 1, (int64_t) std::lround (0.0004 * sr));
    }
};

/** The hint steps [first, end) into hints.late (each step's flags are written by one caller only).
    Returns false when shouldStop said so. */
bool measureSteps (const ArrivalSetup& setup, int64_t first, int64_t end, ArrivalHints& hints, ClipReader* reader,
                   const std::function<bool()>& shouldStop)
{
    constexpr int N = ArrivalSetup::N, window = ArrivalSetup::window;
    const auto& lanes = setup.lanes;
    const auto& laneAudio = setup.laneAudio;
    const auto& floors = setup.floors;
    const auto& w = setup.w;
    const auto sr = setup.sr;
    const auto lo = setup.lo, hi = setup.hi;
    const auto maxLag = setup.maxLag, minLag = setup.minLag;
    const auto n = lanes.size();

    std::vector<std::unique_ptr<RealTransform>> spectra;
    for (size_t i = 0; i < n; ++i)
        spectra.push_back (std::make_unique<RealTransform>());
    RealTransform weighted;
    // Each lane's last window: consecutive hint steps overlap by 3392 samples, which are kept
    // instead of read again.
    std::vector<std::vector<float>> samples (n, std::vector<float> (window));
    std::vector<int64_t> windowStart (n, std::numeric_limits<int64_t>::min());
    std::vector<float> rel (n);
    std::vector<char> active (n), ready (n);

    for (int64_t h = first; h < end; ++h)
    {
        if (h % 64 == 0 && shouldStop && shouldStop())
            return false;
        int strong = 0;
        for (size_t i = 0; i < n; ++i)
        {
            float peak = -200.0f;
            const auto& levels = lanes[i].levels;
            for (int64_t s = 10 * h; s < 10 * h + 10 && s < (int64_t) levels.size(); ++s)
                if (levels[(size_t) s] > -199.0f)
                    peak = std::max (peak, levels[(size_t) s]);
            rel[i] = peak > -199.0f ? peak - floors[i] : -100.0f;
            active[i] = rel[i] >= 4.0f;
            strong += rel[i] >= 8.0f ? 1 : 0;
        }
        if (strong < 2)
            continue;

        // A lane's window is read and transformed only when a pair needs it.
        const auto centre = std::llround (((double) h + 0.5) * 0.1 * sr);
        std::fill (ready.begin(), ready.end(), 0);
        auto prepare = [&] (size_t i)
        {
            if (ready[i] != 0)
                return;
            ready[i] = 1;
            auto& x = samples[i];
            const auto start = centre - window / 2;
            const auto kept = windowStart[i] > start - window && windowStart[i] < start ? windowStart[i] + window - start : 0;
            if (kept > 0)
                std::memmove (x.data(), x.data() + (start - windowStart[i]), sizeof (float) * (size_t) kept);
            std::fill (x.begin() + kept, x.end(), 0.0f);
            readLaneMono (laneAudio[i], start + kept, window - (int) kept, x.data() + kept, reader);
            windowStart[i] = start;

            auto& transform = *spectra[i]; // its second half stays zero: the window is zero-padded
            for (int k = 0; k < window; ++k)
                transform.signal()[k] = x[(size_t) k] * w[(size_t) k];
            transform.forward();
        };

        for (size_t a = 0; a < n; ++a)
        {
            if (! active[a])
                continue;
            for (size_t b = a + 1; b < n; ++b)
            {
                if (! active[b])
                    continue;

                // A pair can only mark the quieter mic of the two, by 1.5 dB or more, and only
                // once: a pair that cannot mark anything new is not measured.
                const auto quieter = rel[a] - rel[b] >= 1.5f ? b : rel[b] - rel[a] >= 1.5f ? a : n;
                if (quieter == n || hints.late[quieter][(size_t) h] != 0)
                    continue;
                prepare (a);
                prepare (b);

                // The weighted cross-spectrum over the speech band; its inverse is real.
                auto* out = weighted.spectrum();
                std::fill (out, out + RealTransform::bins, std::complex<float> {});
                const auto* xa = spectra[a]->spectrum();
                const auto* xb = spectra[b]->spectrum();
                for (int k = lo; k <= hi; ++k)
                {
                    const auto p = xa[k] * std::conj (xb[k]);
                    // p / (|p| + 1e-12)^0.85, with the power written as exp(0.85 ln x)
                    const float magnitude = std::sqrt (p.real() * p.real() + p.imag() * p.imag()) + 1e-12f;
                    out[k] = p * std::exp (-0.85f * std::log (magnitude));
                }
                weighted.inverse();
                const float* correlation = weighted.signal();
                auto r = [&] (int64_t lag) { return std::abs (correlation[(size_t) (((lag % N) + N) % N)]); };

                double sum = 0.0;
                float best = 0.0f;
                int64_t d = 0;
                for (auto lag = -maxLag; lag <= maxLag; ++lag)
                {
                    const float v = r (lag);
                    sum += v;
                    if (v > best)
                    {
                        best = v;
                        d = lag;
                    }
                }
                const double mean = sum / (double) (2 * maxLag + 1) + 1e-12;
                if (best / mean < 6.0 || std::abs (d) < minLag)
                    continue;

                float rival = 0.0f;
                if (d > 0)
                    for (auto lag = -maxLag; lag <= -minLag; ++lag)
                        rival = std::max (rival, r (lag));
                else
                    for (auto lag = minLag; lag <= maxLag; ++lag)
                        rival = std::max (rival, r (lag));
                if (rival >= 0.5f * best)
                    continue;

                const auto late = d > 0 ? a : b;
                const auto early = d > 0 ? b : a;
                if (rel[early] - rel[late] >= 1.5f)
                    hints.late[late][(size_t) h] = 1;
            }
        }
    }
    return true;
}
} // namespace

ArrivalHints measureArrival (const std::vector<Lane>& lanes, const std::vector<LaneAudio>& laneAudio, double sr,
                             ClipReader* reader, const std::function<bool()>& shouldStop, const std::vector<ClipReader*>& helpers)
{
    ArrivalHints hints;
    hints.stepSeconds = 0.1;

    const auto n = lanes.size();
    if (n < 2 || sr <= 0.0 || laneAudio.size() != n || lanes[0].levels.empty())
        return hints;

    const auto H = (int64_t) std::floor ((double) lanes[0].levels.size() * 0.01 / 0.1);
    for (const auto& lane : lanes)
        hints.keys.push_back (lane.key);
    hints.late.assign (n, std::vector<char> ((size_t) H, 0));

    const ArrivalSetup setup (lanes, laneAudio, sr);

    // Steps are independent of each other, so each thread takes one stretch and they find the
    // hints one would. Stretches start at multiples of 64 steps, where the stop check falls.
    const auto stretches = (int64_t) helpers.size() + 1;
    const auto stretch = (H / stretches + 63) / 64 * 64;
    std::vector<std::thread> threads;
    for (int64_t k = 1; k < stretches && k * stretch < H; ++k)
        threads.emplace_back ([&, k]
        {
            measureSteps (setup, k * stretch, std::min (H, (k + 1) * stretch), hints, helpers[(size_t) k - 1], shouldStop);
        });
    measureSteps (setup, 0, std::min (H, stretch), hints, reader, shouldStop);
    for (auto& thread : threads)
        thread.join();
    return hints;
}

} // namespace lilt
