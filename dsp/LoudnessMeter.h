#pragma once

// Integrated loudness, loudness range and peaks of one or two channels, fed planar blocks in
// order, measured as libebur128 measures them (ITU-R BS.1770-4 / EBU R128: 400 ms blocks, -70
// LUFS absolute and -10 LU relative gates; LRA from 3 s blocks, -20 LU relative gate, 10th to
// 95th percentile), with libebur128's K-weighting coefficients; the tests hold it to libebur128
// within 0.001 LU. It weighs the audio itself, four times faster than libebur128 would.
//
// Shaped like the other processors (prepare, reset, process). The meter costs about 0.8 s of
// one core per hour of mono at 48 kHz (libebur128's true peak would add about 4 s; the sample
// peak comes from the meter's own 2 ms peaks); a caller that cannot spare that on its own
// thread hands the blocks to another one.
//
// The meter also keeps what a loudness forecast needs (gainForTargetDb): the peak and energy
// of every 2 ms and the K-weighted energy of every 100 ms, about 15 MB per hour. prepare()
// makes room for Options::expectedSamples of them; process() allocates nothing of its own until
// the meter has measured more than that (the true peak, when asked for, is libebur128's work).

#include "dsp/TruePeakLimiter.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace lilt
{
/** The gain (dB) that brings a mix measured at measuredLufs to targetLufs, or nothing when the
    mix is silent (-inf: nothing above the -70 LUFS gate). Then the caller leaves the mix as
    rendered, without gain or limiter. */
std::optional<float> loudnessGainDb (double measuredLufs, float targetLufs);

class LoudnessMeter
{
public:
    struct Options
    {
        bool truePeak = false;       // also measure the true peak (libebur128's, 4x oversampled; slow)
        int sidechainChannels = 0;   // the tracks' channels, all together, when process() gets them
        int64_t expectedSamples = 0; // how much prepare() makes room for
    };

    LoudnessMeter();
    ~LoudnessMeter();

    LoudnessMeter (const LoudnessMeter&) = delete;
    LoudnessMeter& operator= (const LoudnessMeter&) = delete;

    /** Takes effect at the next prepare(). */
    void setOptions (const Options& o) { options = o; }

    /** numChannels: the channels measured (the mix); blocks may be of any length. Allocates. */
    void prepare (double sampleRate, int numChannels);

    /** Forgets everything measured. Keeps the room made; with the true peak, libebur128's state
        is made again (which allocates). */
    void reset();

    /** Measures numSamples more samples of every channel. sidechain: the same stretch of every
        track's channels (Options::sidechainChannels of them), which the forecast needs because
        the limiter steers by them too (a track can peak higher than the mix); they are not
        measured. */
    void process (const float* const* channels, int numSamples, const float* const* sidechain = nullptr);
    void process (const juce::AudioBuffer<float>& buffer, int numSamples);

    /** Integrated loudness (LUFS). -inf when nothing passed the -70 LUFS gate: silence; see
        loudnessGainDb for what to do then. */
    double integratedLufs() const;

    /** Loudness range (LU); 0 for silence or less than 3 s. */
    double loudnessRangeLu() const;

    /** Largest sample magnitude (dBFS); -inf for silence. */
    double samplePeakDbfs() const;

    /** True peak (dBTP) as libebur128 measures it; NaN unless Options::truePeak. */
    double truePeakDbtp() const;

    /** The gain (dB) to give a TruePeakLimiter with these parameters (gainDb is ignored) so
        that the limited mix lands on targetLufs: the plain difference, plus what the limiter
        will take off. Worked out from the 2 ms peaks (sample peaks of the mix and the side
        chain; the true peaks pass them by a little) and energies, weighted by the 100 ms
        K-weighted energies, gated as BS.1770 gates. At most maxExtraDb over the plain
        difference, when the ceiling leaves no room for the target. Nothing for silence (see
        loudnessGainDb). */
    std::optional<float> gainForTargetDb (float targetLufs, const TruePeakLimiter::Parameters& limiter, float maxExtraDb = 6.0f) const;

    /** Integrated loudness (LUFS) the measured audio is expected to have after a
        TruePeakLimiter with these parameters (its gainDb included). */
    double forecastLufs (const TruePeakLimiter::Parameters& limiter) const;

    /** Integrated loudness (LUFS) of the measured audio with the energy of every 100 ms block
        (as libebur128 cuts them) scaled by blockPowerGains[b] (missing ones count 1): where
        a mix lands after a known gain curve, without measuring it again. */
    double lufsWithBlockGains (const std::vector<double>& blockPowerGains) const;

    /** Samples in each of the blocks lufsWithBlockGains takes (100 ms). */
    int blockSamples() const;

    int64_t samplesMeasured() const { return measured; }

private:
    struct State;
    Options options;
    std::unique_ptr<State> state;
    int64_t measured = 0;
};
} // namespace lilt
