#pragma once

// A look-ahead limiter on the true peak, shaped like the other processors (prepare, reset,
// process; process allocates nothing).
//
// It applies gainDb, then keeps the true peak at or under ceilingDbtp as libebur128 measures
// it: the peak detector is libebur128's own interpolator (4x below 96 kHz, 2x below 192 kHz,
// none above; 49-tap Hann-windowed sinc), run only where the samples nearby come within its
// largest possible overshoot of the ceiling (or of the largest peak so far). Every peak's gain
// is held flat over the interpolator's reach, so the oversampled values scale exactly; the
// ramp down is two moving averages over lookAheadMs (an S curve that ends as the peak
// arrives), the return an exponential with releaseMs as time constant (GainPlanner). The gain
// is worked out every 16 samples and interpolated linearly in between, never above what either
// neighbour allows. The ceiling is kept 0.02 dB low for 16-bit dither and rounding.
//
// All channels share one gain. Side-chain channels steer it without being put out: tracks that
// will be given the same curve (late by the same latency), so that none of them passes the
// ceiling (a track can peak higher than the mix where the others partly cancel it in the sum).
//
// The output is the input delayed by getLatencySamples(). getGainCurve() gives the total gain
// (gainDb and limiting) of every sample the last process() put out.

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cstddef>
#include <memory>

namespace lilt
{
class TruePeakLimiter
{
public:
    /** The highest ceiling there is (full scale), and the usual one (room for MP3 and AAC). */
    static constexpr float highestCeilingDbtp = 0.0f, defaultCeilingDbtp = -1.0f;

    struct Parameters
    {
        float gainDb = 0.0f;
        float ceilingDbtp = defaultCeilingDbtp; // above highestCeilingDbtp counts as it
        float lookAheadMs = 5.0f;
        float releaseMs = 100.0f;
    };

    TruePeakLimiter();
    ~TruePeakLimiter();

    /** Both take effect at the next prepare(). */
    void setParameters (const Parameters& p) { parameters = p; }
    void setSidechainChannels (int numChannels) { sidechainChannels = numChannels; }
    const Parameters& getParameters() const noexcept { return parameters; }

    /** setup.numChannels: the channels put out (the mix). Allocates. */
    void prepare (const juce::dsp::ProcessSpec& setup);
    void reset() noexcept;

    /** Limits in place; numSamples up to the prepared maximumBlockSize. sidechain: the
        setSidechainChannels() channels' samples of the same block, read only. */
    void process (float* const* channels, int numSamples, const float* const* sidechain = nullptr) noexcept;

    /** For juce::dsp::ProcessContextReplacing<float>. */
    template <typename ProcessContext>
    void process (const ProcessContext& context) noexcept
    {
        auto&& block = context.getOutputBlock();
        jassert (context.usesSeparateInputAndOutputBlocks() == false);
        float* channels[maxChannels] = {};
        const int n = (int) std::min<size_t> (block.getNumChannels(), (size_t) maxChannels);
        for (int c = 0; c < n; ++c)
            channels[c] = block.getChannelPointer ((size_t) c);
        process (channels, (int) block.getNumSamples());
    }

    const float* getGainCurve() const noexcept;
    int getLatencySamples() const noexcept;

    /** The largest true peak (dBTP) of the input after gainDb so far: exact, as the detector
        always looks where a new largest one could be. */
    float getInputTruePeakDbtp() const noexcept;

    /** The deepest gain reduction so far (dB, 0 or less), limiting only (without gainDb). */
    float getMaxReductionDb() const noexcept;

    /** The linear peak the limiter keeps under for a ceiling (dBTP): a little lower, for
        dither and rounding. */
    static float aimedCeilingGain (float ceilingDbtp);

    static constexpr int maxChannels = 8;

private:
    struct State;
    Parameters parameters;
    int sidechainChannels = 0;
    std::unique_ptr<State> state;
};
} // namespace lilt
