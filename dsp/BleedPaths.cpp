#include "dsp/BleedPaths.h"

#include "dsp/FftwPlanning.h"

#include <algorithm>
#include <cmath>
#include <complex>

namespace lilt
{
namespace
{
constexpr double pi = 3.14159265358979323846;

/** Index of lag d (may be negative) in a circular buffer of size n. */
size_t wrap (int64_t d, int64_t n) noexcept
{
    return (size_t) (((d % n) + n) % n);
}

bool isAudio (const float* x, int count) noexcept
{
    for (int i = 0; i < count; ++i)
        if (! (std::abs (x[i]) <= 1.0e6f)) // false for NaN too
            return false;
    return true;
}

/** One set of blocks (fitted or held out): the summed spectra and energies of the windowed
    blocks. */
struct Sums
{
    std::vector<std::complex<double>> cross; // sum of conj (X) Y
    std::vector<double> source;              // sum of |X|^2
    double sourceEnergy = 0.0, targetEnergy = 0.0; // of the windowed blocks
    int blocks = 0;

    explicit Sums (int bins) : cross ((size_t) bins), source ((size_t) bins) {}
};
} // namespace

int bleedTaps (double sampleRate)
{
    const double wanted = 0.34 * std::max (1.0, sampleRate);
    int taps = 16;
    while (taps < wanted && taps < (1 << 20))
        taps *= 2;
    return taps;
}

int bleedLead (double sampleRate)
{
    return (int) std::lround (0.003 * std::max (0.0, sampleRate));
}

int bleedPartition (double sampleRate)
{
    return std::max (16, bleedTaps (sampleRate) / 4);
}

struct BleedPathEstimator::State
{
    const RealFft& blockFft;   // length points
    const RealFft& verifyFft;  // 2 * length points
    AlignedBuffer<float> window, lagTaper; // the Hann window; its taper over the lag, 0 .. taps
    double windowEnergy = 0.0;
    Sums fitted, heldOut;
    std::vector<float> heldSource, heldTarget; // held-out blocks as given
    AlignedBuffer<float> time;
    AlignedBuffer<std::complex<float>> x, y;

    State (int length, int taps)
        : blockFft (RealFft::ofSize (length)), verifyFft (RealFft::ofSize (2 * length)),
          window ((size_t) length), lagTaper ((size_t) taps + 1),
          fitted (length / 2 + 1), heldOut (length / 2 + 1),
          time ((size_t) 2 * length), x ((size_t) length + 1), y ((size_t) length + 1)
    {
        for (int i = 0; i < length; ++i)
        {
            window[(size_t) i] = (float) (0.5 - 0.5 * std::cos (2.0 * pi * i / length));
            windowEnergy += (double) window[(size_t) i] * window[(size_t) i];
        }

        // The window's linear autocorrelation (zero-padded to twice its length), normalised: how
        // much of a tap at lag d the windowed spectra keep.
        std::fill (time.data(), time.data() + time.size(), 0.0f);
        std::copy (window.data(), window.data() + length, time.data());
        verifyFft.forward (time.data(), x.data());
        for (int b = 0; b < verifyFft.bins(); ++b)
            x[(size_t) b] = std::norm (x[(size_t) b]);
        verifyFft.inverse (x.data(), time.data());
        for (int d = 0; d <= taps; ++d)
            lagTaper[(size_t) d] = time[(size_t) d] / time[0];
    }

    /** The filter that divides the summed spectra, cut to taps with lead before the direct sound. */
    std::vector<float> solve (const std::vector<std::complex<double>>& cross, const std::vector<double>& source,
                              int taps, int lead)
    {
        const int n = blockFft.size();
        const int bins = blockFft.bins();
        double mean = 0.0;
        for (const double s : source)
            mean += s;
        mean /= bins;
        // Regularised 30 dB below the source's mean spectrum.
        const double regularisation = 1.0e-3 * mean + 1.0e-30;

        for (int b = 0; b < bins; ++b)
            x[(size_t) b] = std::complex<float> (cross[(size_t) b] / (source[(size_t) b] + regularisation));
        blockFft.inverse (x.data(), time.data());

        std::vector<float> h ((size_t) taps);
        for (int k = 0; k < taps; ++k)
        {
            const int d = k - lead;
            h[(size_t) k] = time[wrap (d, n)] / ((float) n * lagTaper[(size_t) std::abs (d)]);
        }
        return h;
    }

    /** How much lower (dB) the held-out targets are after subtracting the filtered sources. */
    double heldOutReduction (const std::vector<float>& h, int length, int sourceLength)
    {
        const int n2 = verifyFft.size();
        const int bins = verifyFft.bins();
        const int taps = (int) h.size();

        std::fill (time.data(), time.data() + n2, 0.0f);
        std::copy (h.begin(), h.end(), time.data());
        verifyFft.forward (time.data(), y.data());
        std::vector<std::complex<float>> filter (y.data(), y.data() + bins);

        double before = 0.0, after = 0.0;
        for (int block = 0; block < heldOut.blocks; ++block)
        {
            const float* source = heldSource.data() + (size_t) block * (size_t) sourceLength;
            const float* target = heldTarget.data() + (size_t) block * (size_t) length;
            std::fill (time.data(), time.data() + n2, 0.0f);
            std::copy (source, source + sourceLength, time.data());
            verifyFft.forward (time.data(), x.data());
            for (int b = 0; b < bins; ++b)
                x[(size_t) b] *= filter[(size_t) b];
            verifyFft.inverse (x.data(), time.data());

            // Target sample t lines up with convolution sample t + taps - 1 (the history is
            // taps - 1 - lead samples and the lead reaches lead samples ahead).
            const float scale = 1.0f / (float) n2;
            for (int t = 0; t < length; ++t)
            {
                const double e = (double) target[t] - (double) (time[(size_t) (t + taps - 1)] * scale);
                before += (double) target[t] * target[t];
                after += e * e;
            }
        }
        if (! (after > 0.0))
            return before > 0.0 ? 200.0 : 0.0;
        return 10.0 * std::log10 (before / after);
    }
};

BleedPathEstimator::BleedPathEstimator (double sampleRate)
    : tapCount (bleedTaps (sampleRate)), leadTaps (bleedLead (sampleRate)), length (4 * tapCount),
      state (std::make_unique<State> (length, tapCount))
{
}

BleedPathEstimator::~BleedPathEstimator() = default;

int BleedPathEstimator::fittedBlocks() const noexcept
{
    return state->fitted.blocks;
}

int BleedPathEstimator::heldOutBlocks() const noexcept
{
    return state->heldOut.blocks;
}

bool BleedPathEstimator::addBlock (const float* source, const float* target, bool heldOut)
{
    auto& s = *state;
    auto& sums = heldOut ? s.heldOut : s.fitted;
    if (sums.blocks >= (heldOut ? maxHeldOut : maxFitted))
        return false;
    if (source == nullptr || target == nullptr || ! isAudio (source, sourceLength()) || ! isAudio (target, length))
        return false;

    const float* aligned = source + history();
    float* xt = s.time.data();
    float* yt = s.time.data() + length;
    double ex = 0.0, ey = 0.0;
    for (int i = 0; i < length; ++i)
    {
        xt[i] = s.window[(size_t) i] * aligned[i];
        yt[i] = s.window[(size_t) i] * target[i];
        ex += (double) xt[i] * xt[i];
        ey += (double) yt[i] * yt[i];
    }
    s.blockFft.forward (xt, s.x.data());
    s.blockFft.forward (yt, s.y.data());
    for (int b = 0; b < s.blockFft.bins(); ++b)
    {
        const std::complex<double> X (s.x[(size_t) b]), Y (s.y[(size_t) b]);
        sums.cross[(size_t) b] += std::conj (X) * Y;
        sums.source[(size_t) b] += std::norm (X);
    }
    sums.sourceEnergy += ex;
    sums.targetEnergy += ey;
    ++sums.blocks;

    if (heldOut)
    {
        s.heldSource.insert (s.heldSource.end(), source, source + sourceLength());
        s.heldTarget.insert (s.heldTarget.end(), target, target + length);
    }
    return true;
}

std::optional<BleedPath> BleedPathEstimator::estimate()
{
    auto& s = *state;
    if (s.fitted.blocks < minFitted || s.heldOut.blocks < minHeldOut)
        return std::nullopt;

    // Mean square of the windowed blocks, as a level: below -100 dBFS is silence.
    auto audible = [&] (double energy, int blocks) { return energy / (s.windowEnergy * blocks) >= 1.0e-10; };
    if (! audible (s.fitted.sourceEnergy, s.fitted.blocks) || ! audible (s.fitted.targetEnergy, s.fitted.blocks)
        || ! audible (s.heldOut.sourceEnergy, s.heldOut.blocks) || ! audible (s.heldOut.targetEnergy, s.heldOut.blocks))
        return std::nullopt;

    const auto fit = s.solve (s.fitted.cross, s.fitted.source, tapCount, leadTaps);
    const double reduction = s.heldOutReduction (fit, length, sourceLength());
    if (! (reduction >= (double) minReductionDb))
        return std::nullopt;

    // The final filter from every block.
    Sums all (s.blockFft.bins());
    for (size_t b = 0; b < all.cross.size(); ++b)
    {
        all.cross[b] = s.fitted.cross[b] + s.heldOut.cross[b];
        all.source[b] = s.fitted.source[b] + s.heldOut.source[b];
    }
    all.sourceEnergy = s.fitted.sourceEnergy + s.heldOut.sourceEnergy;
    all.targetEnergy = s.fitted.targetEnergy + s.heldOut.targetEnergy;

    BleedPath path;
    path.taps = s.solve (all.cross, all.source, tapCount, leadTaps);
    path.lead = leadTaps;
    path.reductionDb = (float) reduction;
    if (! std::all_of (path.taps.begin(), path.taps.end(), [] (float h) { return std::isfinite (h); }))
        return std::nullopt;

    // The direct sound: the strongest tap, its delay refined with a parabola through the
    // magnitudes of it and its neighbours.
    const auto& h = path.taps;
    int peak = 0;
    for (int k = 1; k < tapCount; ++k)
        if (std::abs (h[(size_t) k]) > std::abs (h[(size_t) peak]))
            peak = k;
    double fraction = 0.0;
    if (peak > 0 && peak + 1 < tapCount)
    {
        const double y1 = std::abs (h[(size_t) peak - 1]), y2 = std::abs (h[(size_t) peak]), y3 = std::abs (h[(size_t) peak + 1]);
        const double den = y1 - 2.0 * y2 + y3;
        fraction = std::abs (den) > 1e-20 ? std::clamp (0.5 * (y1 - y3) / den, -0.5, 0.5) : 0.0;
    }
    path.delaySamples = (double) (peak - leadTaps) + fraction;

    // The gain and correlation at that lag, from the plain cross-correlation of the windowed
    // blocks: the least-squares factor of a single tap (the strongest tap itself is smaller, as
    // the filter has next to nothing in bands where the source had next to nothing).
    for (int b = 0; b < s.blockFft.bins(); ++b)
        s.x[(size_t) b] = std::complex<float> (all.cross[(size_t) b]);
    s.blockFft.inverse (s.x.data(), s.time.data());
    const double r = s.time[wrap (peak - leadTaps, length)] / (double) length;
    path.gain = (float) (r / all.sourceEnergy);
    path.correlation = (float) std::clamp (std::abs (r) / std::sqrt (all.sourceEnergy * all.targetEnergy), 0.0, 1.0);
    return path;
}

// ---------------------------------------------------------------------------------------------

namespace
{
using Complex = std::complex<double>;

/** W = M^-1 by Gaussian elimination with partial pivoting on [M | I]; false when a pivot falls
    below minPivot. m is n x n, row-major; w receives n x n. */
bool invert (std::vector<Complex>& m, std::vector<Complex>& w, int n, double minPivot)
{
    std::fill (w.begin(), w.end(), Complex {});
    for (int i = 0; i < n; ++i)
        w[(size_t) (i * n + i)] = 1.0;

    for (int c = 0; c < n; ++c)
    {
        int pivot = c;
        for (int r = c + 1; r < n; ++r)
            if (std::abs (m[(size_t) (r * n + c)]) > std::abs (m[(size_t) (pivot * n + c)]))
                pivot = r;
        if (! (std::abs (m[(size_t) (pivot * n + c)]) >= minPivot))
            return false;
        if (pivot != c)
            for (int k = 0; k < n; ++k)
            {
                std::swap (m[(size_t) (pivot * n + k)], m[(size_t) (c * n + k)]);
                std::swap (w[(size_t) (pivot * n + k)], w[(size_t) (c * n + k)]);
            }
        const Complex inverse = 1.0 / m[(size_t) (c * n + c)];
        for (int k = 0; k < n; ++k)
        {
            m[(size_t) (c * n + k)] *= inverse;
            w[(size_t) (c * n + k)] *= inverse;
        }
        for (int r = 0; r < n; ++r)
        {
            if (r == c)
                continue;
            const Complex f = m[(size_t) (r * n + c)];
            if (f == Complex {})
                continue;
            for (int k = 0; k < n; ++k)
            {
                m[(size_t) (r * n + k)] -= f * m[(size_t) (c * n + k)];
                w[(size_t) (r * n + k)] -= f * w[(size_t) (c * n + k)];
            }
        }
    }
    return true;
}

/** No entry of W beyond +6 dB on the diagonal or 4 elsewhere, and all finite. */
bool bounded (const std::vector<Complex>& w, int n)
{
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
        {
            const double a = std::abs (w[(size_t) (r * n + c)]);
            if (! (a <= (r == c ? 2.0 : 4.0)))
                return false;
        }
    return true;
}
} // namespace

SubtractionDesign designSubtraction (const std::vector<std::vector<std::optional<BleedPath>>>& paths, int taps, int lead)
{
    SubtractionDesign design;
    design.taps = std::max (1, taps);
    design.lead = lead;
    const int n = (int) paths.size();
    design.targets.resize ((size_t) n);
    if (n < 2)
        return design;

    // A transform four times the longest filter, so that the products of paths (second and
    // higher orders) have room before they wrap around.
    int longest = design.taps;
    for (const auto& row : paths)
        for (const auto& p : row)
            if (p)
                longest = std::max (longest, (int) p->taps.size());
    int size = 16;
    while (size < 4 * longest)
        size *= 2;
    const auto& fft = RealFft::ofSize (size);
    const int bins = fft.bins();

    AlignedBuffer<float> time ((size_t) size);
    AlignedBuffer<std::complex<float>> spectrum ((size_t) bins);

    // H[k][j]: the spectrum of person j's path into mic k (mixing matrix entry M[k][j]).
    std::vector<std::vector<std::complex<float>>> mixing ((size_t) (n * n));
    bool any = false;
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < n; ++k)
        {
            if (j == k || (size_t) k >= paths[(size_t) j].size() || ! paths[(size_t) j][(size_t) k])
                continue;
            const auto& p = *paths[(size_t) j][(size_t) k];
            std::fill (time.data(), time.data() + size, 0.0f);
            bool nonZero = false;
            for (size_t q = 0; q < p.taps.size(); ++q)
            {
                const float v = std::isfinite (p.taps[q]) ? p.taps[q] : 0.0f;
                time[wrap ((int64_t) q - p.lead, size)] += v;
                nonZero = nonZero || v != 0.0f;
            }
            if (! nonZero)
                continue;
            fft.forward (time.data(), spectrum.data());
            mixing[(size_t) (k * n + j)].assign (spectrum.data(), spectrum.data() + bins);
            any = true;
        }
    if (! any)
        return design;

    auto H = [&] (int k, int j, int b) -> Complex
    {
        const auto& s = mixing[(size_t) (k * n + j)];
        return s.empty() ? Complex {} : Complex (s[(size_t) b]);
    };

    // W at every bin as first order plus the rest: W = (I - H) + a D. The higher orders D come
    // from the exact inverse (or the series); a is 1 where the result stays within bounds, the
    // largest share of D that keeps it there where not, and 0 (first order) where the inverse
    // fails (a pivot below 0.1, or a series that does not shrink).
    std::vector<std::vector<std::complex<float>>> subtract ((size_t) (n * n), std::vector<std::complex<float>> ((size_t) bins));
    std::vector<Complex> m ((size_t) (n * n)), w ((size_t) (n * n)), d ((size_t) (n * n)), h2 ((size_t) (n * n));
    constexpr int exactUpTo = 16;
    for (int b = 0; b < bins; ++b)
    {
        bool solved = false;
        if (n <= exactUpTo)
        {
            for (int k = 0; k < n; ++k)
                for (int j = 0; j < n; ++j)
                    m[(size_t) (k * n + j)] = k == j ? Complex (1.0) : H (k, j, b);
            solved = invert (m, w, n, 0.1);
        }
        else
        {
            // I - H + H^2, used where the second-order term is smaller than the first.
            double first = 0.0, second = 0.0;
            for (int k = 0; k < n; ++k)
                for (int j = 0; j < n; ++j)
                {
                    Complex sum {}; // H's diagonal is 0
                    for (int q = 0; q < n; ++q)
                        sum += H (k, q, b) * H (q, j, b);
                    h2[(size_t) (k * n + j)] = sum;
                    first = std::max (first, std::abs (H (k, j, b)));
                    second = std::max (second, std::abs (sum));
                }
            for (int k = 0; k < n; ++k)
                for (int j = 0; j < n; ++j)
                    w[(size_t) (k * n + j)] = (k == j ? Complex (1.0) : -H (k, j, b)) + h2[(size_t) (k * n + j)];
            solved = second < first;
        }

        // D, and the share of it that keeps W within bounds (halving the interval 12 times).
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < n; ++j)
            {
                const Complex firstOrder = k == j ? Complex (1.0) : -H (k, j, b);
                d[(size_t) (k * n + j)] = solved ? w[(size_t) (k * n + j)] - firstOrder : Complex {};
            }
        auto within = [&] (double share)
        {
            for (int k = 0; k < n; ++k)
                for (int j = 0; j < n; ++j)
                    w[(size_t) (k * n + j)] = (k == j ? Complex (1.0) : -H (k, j, b)) + share * d[(size_t) (k * n + j)];
            return bounded (w, n);
        };
        double share = 1.0;
        if (solved && ! within (1.0))
        {
            double low = 0.0, high = 1.0;
            for (int step = 0; step < 12; ++step)
            {
                const double middle = 0.5 * (low + high);
                if (within (middle))
                    low = middle;
                else
                    high = middle;
            }
            share = low;
        }

        // F = delta - W = (H off the diagonal) - share * D.
        for (int k = 0; k < n; ++k)
            for (int j = 0; j < n; ++j)
                subtract[(size_t) (k * n + j)][(size_t) b] = std::complex<float> ((k == j ? Complex {} : H (k, j, b)) - share * d[(size_t) (k * n + j)]);
    }

    // Back to taps, cut with the lead; negligible terms left out.
    for (int k = 0; k < n; ++k)
        for (int j = 0; j < n; ++j)
        {
            auto& s = subtract[(size_t) (k * n + j)];
            std::copy (s.begin(), s.end(), spectrum.data());
            fft.inverse (spectrum.data(), time.data());
            SubtractionTerm term;
            term.source = j;
            term.taps.resize ((size_t) design.taps);
            double energy = 0.0;
            for (int q = 0; q < design.taps; ++q)
            {
                const float v = time[wrap (q - lead, size)] / (float) size;
                term.taps[(size_t) q] = v;
                energy += (double) v * v;
            }
            if (energy >= 1.0e-6 && std::isfinite (energy))
                design.targets[(size_t) k].push_back (std::move (term));
        }
    return design;
}
} // namespace lilt
