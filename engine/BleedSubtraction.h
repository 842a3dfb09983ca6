#pragma once

// The third part of a playback renderer: subtracting from the work buffer the bleed the plan
// lists for the renderer's lane, one filter per feed (the neighbours' mics and, where it matters,
// the lane's own), by partitioned FFT convolution. Each feed has its own convolver with its own
// history of the source, made and sized on the message thread as part of the render state.

#include "base/Records.h"
#include "dsp/PartitionedConvolver.h"

#include <memory>
#include <vector>

namespace liltara
{
/** One feed of the plan and the convolver that plays it for one renderer. */
struct FeedPlayer
{
    const lilt::Feed* feed = nullptr;   // owned by the state's plan
    std::unique_ptr<lilt::PartitionedConvolver> convolver;

    /** [message thread] */
    static FeedPlayer make (const lilt::Feed& feed);
};

class BleedSubtraction final
{
public:
    /** [message thread] Sizes the work buffer for blocks of up to maximumBlockSize samples. */
    void prepare (double sampleRate, int maximumBlockSize);

    void reset() noexcept {}

    /** [audio thread] Subtracts one feed from count samples of the channels, for timeline
        samples [from, from + count). Clips without decoded audio are read through reader.
        Returns false when a part of the source could not be read (that part is not subtracted). */
    bool process (FeedPlayer& player, lilt::ClipReader& reader, int64_t from, int count,
                  float* const* channels, int numChannels) noexcept;

private:
    double sampleRate = 48000.0;
    std::vector<float> bleed;
};
} // namespace liltara
