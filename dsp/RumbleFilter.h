#pragma once

// A high-pass filter for speech: two second-order Butterworth sections (24 dB per octave),
// which take off DC and everything under the voice (handling noise, traffic, air conditioning)
// while a voice's fundamental (from about 85 Hz up) passes within a fraction of a dB at the
// level meters' corner.
//
// Shaped like the other processors (prepare, reset, process). Nothing allocates after prepare;
// process and filteredEnergy are safe on the audio thread. Samples that are not finite enter as
// silence, so a damaged stretch of a recording cannot poison the filter's state.

#include <cstdint>
#include <vector>

namespace lilt
{
class RumbleFilter
{
public:
    /** The corner the level meters use: DC and sub-audio rumble must not count as talk. */
    static constexpr double meteringCornerHz = 60.0;

    void prepare (double sampleRate, int numChannels, double cornerHz = meteringCornerHz);
    void reset() noexcept;

    /** Filters channels[c][0 .. numSamples) in place, c < the prepared channels. */
    void process (float* const* channels, int numChannels, int numSamples) noexcept;

    /** Runs channel's filter over x[0 .. count) without writing anything and returns the sum of
        squares of what it would put out: a level meter's view of the filtered signal. */
    double filteredEnergy (int channel, const float* x, int count) noexcept;

    int numChannels() const noexcept { return (int) states.size(); }
    double cornerHz() const noexcept { return corner; }

private:
    struct Section
    {
        double b0 = 1, b1 = 0, b2 = 0, a1 = 0, a2 = 0;
    };
    struct State
    {
        double s[4] = {};
    };

    double next (State& st, double x) noexcept;

    Section sections[2];
    std::vector<State> states;
    double corner = meteringCornerHz;
};
} // namespace lilt
