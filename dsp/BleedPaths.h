#pragma once

// Bleed paths as filters. In a room the sound of one person reaches a neighbour's mic through a
// filter (the direct sound, then the reflections and the room's colour), not as one scaled and
// delayed copy. The path of each ordered pair of mics is measured as an FIR filter from moments
// where the source mic's person talks alone, proven on moments held out of the fit, and the
// measured paths of all mics are turned into the filters that subtraction applies: with three or
// more mics, subtracting a neighbour's mic also subtracts the bleed that mic itself picked up, so
// the filters come from inverting the whole mixing, not from each path alone.
//
// Filter convention used throughout: a filter of taps h[0 .. taps) with lead L maps a source
// signal x to
//
//     y[t] = sum over k of h[k] * x[t - k + L]
//
// so tap k acts k - L samples later than the source: tap L is a delay of 0, the first L taps
// reach ahead of it (for mics placed close together, where the target may hear the source's
// person a little before the source mic does). PartitionedConvolver subtracts exactly this y.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace lilt
{
/** Taps of a path filter at a sample rate (Hz): at least 340 ms, a power of two: 16384 at 44.1
    and 48 kHz, 32768 at 96 kHz, 8192 at 16 kHz. The path into a neighbour's mic has to undo the
    source mic's own reverberation too, so it rings longer than the room: with mics 20 cm from the
    mouths in a room of 0.5 s reverberation, 170 ms of filter take 12 dB of bleed off, 340 ms
    17 dB. [any thread] */
int bleedTaps (double sampleRate);

/** Taps allowed before the direct sound: 3 ms (144 at 48 kHz). [any thread] */
int bleedLead (double sampleRate);

/** The partition size that subtraction cuts filters into: bleedTaps / 4 (4096 at 44.1 and
    48 kHz; see bench/ConvolverBench). Larger partitions are a little faster per sample but do a
    whole frame's work in one host block, and all convolvers cross frames in the same block.
    [any thread] */
int bleedPartition (double sampleRate);

/** One ordered pair's measured path: how the source mic's person reaches the target mic. */
struct BleedPath
{
    std::vector<float> taps;       // target ~ sum over k of taps[k] * source[t - k + lead]
    int lead = 0;                  // taps before a delay of 0
    double delaySamples = 0.0;     // the direct sound: the strongest tap's, between samples; positive: the target hears it later
    float gain = 0.0f;             // signed least-squares factor of one tap at that delay (cross-correlation over source energy)
    float correlation = 0.0f;      // normalised cross-correlation at the direct sound's lag, 0 to 1
    float reductionDb = 0.0f;      // how much lower the held-out target was after subtracting the fitted path
};

/** Measures one ordered pair's path from solo moments of the source mic's person.

    The caller hands blocks: blockLength() samples of the target mic from timeline sample t, and
    sourceLength() samples of the source mic from t - history(), i.e. the source over the same
    span plus the history the filter reaches back over and the lead it reaches ahead. Blocks may
    overlap (half-overlapping blocks use a solo run best) and should be spread over the whole
    recording; some are marked held out (about one in five; at least minHeldOut).

    The fit averages, over the fitted blocks, the cross-spectrum of Hann-windowed source and target
    and the source's own spectrum, and divides them (a Wiener filter), regularised at 30 dB below
    the source's mean spectrum so that bands where the source has little energy get little gain;
    the taps are corrected for the Hann window's taper over the lag, and cut to taps() with lead()
    before the direct sound. The fitted filter must then prove itself on the held-out blocks,
    convolved exactly over their history: the target's energy after subtracting the filtered
    source must be at least minReductionDb lower than before (a real path takes 20 dB and more
    off in solo moments; a filter fitted to chance alignments makes held-out targets louder; a
    path that takes less than 6 dB off sits near the mic's own noise, as with headsets, and is
    not worth subtracting). Only then is the final filter fitted from all blocks. Held-out blocks are kept until estimate()
    (about 38 MB at 48 kHz when full). [worker: one thread at a time] */
class BleedPathEstimator
{
public:
    /** Fitted and held-out blocks kept at most (later ones are refused): at 48 kHz 256 fitted
        blocks of 1.37 s, half overlapping, are about three minutes of solo talk. */
    static constexpr int maxFitted = 256, maxHeldOut = 64;
    static constexpr int minFitted = 4, minHeldOut = 2;
    static constexpr float minReductionDb = 6.0f;

    explicit BleedPathEstimator (double sampleRate);
    ~BleedPathEstimator();
    BleedPathEstimator (const BleedPathEstimator&) = delete;
    BleedPathEstimator& operator= (const BleedPathEstimator&) = delete;

    int taps() const noexcept { return tapCount; }
    int lead() const noexcept { return leadTaps; }

    /** Target samples per block: 4 x taps() (65536, 1.37 s at 48 kHz). */
    int blockLength() const noexcept { return length; }

    /** Source samples before the block's first target sample: taps() - 1 - lead(). */
    int history() const noexcept { return tapCount - 1 - leadTaps; }

    /** Source samples per block: blockLength() + taps() - 1. */
    int sourceLength() const noexcept { return length + tapCount - 1; }

    /** Adds one block. Returns false, and keeps nothing of it, when a sample is not finite or
        beyond +-1e6 (not audio), or when the fitted or held-out blocks are full. */
    bool addBlock (const float* source, const float* target, bool heldOut);

    int fittedBlocks() const noexcept;
    int heldOutBlocks() const noexcept;

    /** The path, or nothing when there are too few blocks of either kind, when the source or the
        target is next to silent (below -100 dBFS mean square over the blocks), or when the path
        does not prove itself on the held-out blocks. */
    std::optional<BleedPath> estimate();

    struct State;

private:
    int tapCount = 0, leadTaps = 0, length = 0;
    std::unique_ptr<State> state;
};

/** One filter that subtraction applies to one target mic: filtered source mic `source` is
    subtracted from the target (the same filter convention, with SubtractionDesign's lead). */
struct SubtractionTerm
{
    int source = 0;
    std::vector<float> taps;
};

/** The subtraction filters for n mics. targets[k] lists the terms for mic k: the cleaned mic k is
    mic k minus, for each term, the term's source mic filtered by its taps. A term whose source is
    k itself (the self-term) appears only where it is not negligible. */
struct SubtractionDesign
{
    int taps = 0, lead = 0;
    std::vector<std::vector<SubtractionTerm>> targets;
};

/** Turns measured pairwise paths into subtraction filters that remove every order of bleed.

    paths[j][k] is the path of person j into mic k, measured from mic j (j != k; the diagonal and
    missing paths count as none). Model, per frequency: mic_k = s_k + sum over j != k of
    H_jk s_j, with s_j person j's sound in their own mic, i.e. mic = M s with M = I + H, where
    M[k][j] = H_jk. The people's own sounds are s = W mic with W = M^-1, so the cleaned mic k is
    s_k = mic_k - sum over j of (delta_kj - W_kj) mic_j, and the filters subtracted are
    F_kj = delta_kj - W_kj.

    For two mics this gives the measured path for the neighbour (F_12 = H_21 / (1 - H_12 H_21),
    within a second-order term of H_21) and a self-term (-H_12 H_21 / (1 - H_12 H_21)) that puts
    back the person's own sound that the neighbour's subtraction takes away.

    W is found at each bin of a transform four times the filter length: by Gaussian elimination
    with partial pivoting for up to 16 mics, by the series I - H + H^2 beyond. It is used as
    first order plus the rest, W = (I - H) + a D, so that the design never amplifies: a is 1 where
    W stays within bounds (no diagonal entry above 2, i.e. +6 dB on the mic's own signal, no other
    above 4), the largest share of D that keeps it there where it would not, and 0 (first order)
    at bins where the inverse is unstable (a pivot below 0.1, or a series whose second-order term
    is not smaller than the first). The filters are cut to taps taps with lead taps before a
    delay of 0; terms under -60 dB (sum of squared taps) are left out. [worker] */
SubtractionDesign designSubtraction (const std::vector<std::vector<std::optional<BleedPath>>>& paths, int taps, int lead);
} // namespace lilt
