/*
 * Removes low frequencies by running each sample through two second-order sections in series, with
 * separate state for each channel. prepare computes the shared coefficients and sizes the states,
 * so it must come first. process and filteredEnergy both advance the same state through next, the
 * one writing audio and the other returning a sum of squares.
 */
#include "dsp/RumbleFilter.h"

#include <algorithm>
#include <cmath>

namespace lilt
{
void RumbleFilter::prepare (double sampleRate, int channels, double cornerHz)
{
    constexpr double pi = 3.14159265358979323846;
    corner = cornerHz;
    // A fourth-order Butterworth as two biquads whose Q are 1 / (2 cos(pi/8)) and
    // 1 / (2 cos(3 pi/8)), by the bilinear transform with the corner prewarped.
    const double k = std::tan (pi * std::clamp (cornerHz, 1.0, 0.45 * sampleRate) / sampleRate);
    const double qs[2] = { 1.0 / (2.0 * std::cos (pi / 8.0)), 1.0 / (2.0 * std::cos (3.0 * pi / 8.0)) };
    for (int i = 0; i < 2; ++i)
    {
        const double q = qs[i];
        const double a0 = 1.0 + k / q + k * k;
        // Dividing by a0 normalises the section. The numerator 1, -2, 1 sums to zero, so a
        // constant input settles to zero output.
        sections[i] = { 1.0 / a0, -2.0 / a0, 1.0 / a0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0 };
    }
    states.assign ((size_t) std::max (1, channels), State {});
}

void RumbleFilter::reset() noexcept
{
    std::fill (states.begin(), states.end(), State {});
}

inline double RumbleFilter::next (State& st, double x) noexcept
{
    if (! std::isfinite (x))
        x = 0.0;
    // Transposed direct form II, twice.
    const auto& p = sections[0];
    const double u = p.b0 * x + st.s[0];
    // s[0] takes the old s[1], so it must be updated before s[1] is overwritten.
    st.s[0] = p.b1 * x - p.a1 * u + st.s[1];
    st.s[1] = p.b2 * x - p.a2 * u;
    const auto& q = sections[1];
    const double y = q.b0 * u + st.s[2];
    st.s[2] = q.b1 * u - q.a1 * y + st.s[3];
    st.s[3] = q.b2 * u - q.a2 * y;
    return y;
}

void RumbleFilter::process (float* const* channels, int channelCount, int numSamples) noexcept
{
    // Channels beyond the prepared count pass through unfiltered.
    const int n = std::min (channelCount, (int) states.size());
    for (int c = 0; c < n; ++c)
    {
        auto st = states[(size_t) c];
        float* x = channels[c];
        for (int i = 0; i < numSamples; ++i)
            x[i] = (float) next (st, x[i]);
        // Denormals in the state would slow the silence after a take down a hundredfold.
        for (double& v : st.s)
            if (std::abs (v) < 1e-30)
                v = 0.0;
        states[(size_t) c] = st;
    }
}

double RumbleFilter::filteredEnergy (int channel, const float* x, int count) noexcept
{
    if (channel < 0 || channel >= (int) states.size())
        return 0.0;
    // Metering moves the channel's state on, so sending the same samples through process on this
    // instance as well would filter them with a disturbed history.
    auto st = states[(size_t) channel];
    double e = 0.0;
    for (int i = 0; i < count; ++i)
    {
        const double y = next (st, x[i]);
        e += y * y;
    }
    for (double& v : st.s)
        if (std::abs (v) < 1e-30)
            v = 0.0;
    states[(size_t) channel] = st;
    return e;
}
} // namespace lilt
