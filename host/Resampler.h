#pragma once

// Sample-rate conversion of interleaved 32-bit floats by libsoxr, one block after another.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <vector>

struct soxr;

namespace parlohost::reading
{
class Resampler final
{
public:
    /** Where converted audio goes, blockFrames frames at most at a time; returns false to stop. */
    using Sink = std::function<bool (const float* interleaved, int64_t frames)>;

    /** From inRate to outRate (Hz) with soxr's defaults: its high quality (20 bits, flat to about
        91% of the lower rate's Nyquist frequency). */
    Resampler (double inRate, double outRate, int channels, int64_t blockFrames);
    ~Resampler();
    Resampler (const Resampler&) = delete;
    Resampler& operator= (const Resampler&) = delete;

    /** Null when the conversion can be made, else soxr's reason. */
    const char* failure() const { return problem; }

    /** Converts frames at the input rate; false when soxr fails. */
    bool convert (const float* interleaved, int64_t frames, const Sink& sink);

    /** The input has ended: hands over what soxr still holds. */
    void drain (const Sink& sink);

private:
    ::soxr* resampler = nullptr;
    const char* problem = nullptr;
    const int channels;
    const int64_t blockFrames;
    std::vector<float> converted;
};
} // namespace parlohost::reading
