#pragma once

// libebur128 fed planar blocks (it takes interleaved frames): for the measures the loudness
// meter leaves to it (the true peak) and the voices' gated loudness.

#include <ebur128.h>

#include <vector>

namespace lilt
{
class Ebur128Feed
{
public:
    /** mode: libebur128's EBUR128_MODE_ flags. A state libebur128 could not make measures
        nothing (global() is -inf). */
    Ebur128Feed (double sampleRate, int numChannels, int mode);
    ~Ebur128Feed();

    Ebur128Feed (const Ebur128Feed&) = delete;
    Ebur128Feed& operator= (const Ebur128Feed&) = delete;

    /** Samples [from, from + numSamples) of every channel. */
    void add (const float* const* data, int from, int numSamples);

    /** Integrated loudness (LUFS); -inf for nothing above the gates. */
    double global() const;

    /** The largest true peak of all channels (linear). */
    double truePeak() const;

    /** libebur128's state, for its settings; null if it could not be made. */
    ebur128_state* state() const noexcept { return st; }

private:
    static constexpr int chunk = 4096;
    int channels;
    ebur128_state* st;
    std::vector<float> interleaved;
};
} // namespace lilt
