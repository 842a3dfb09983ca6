#pragma once

// A LoudnessMeter on a thread of its own: add() copies the block into a BlockQueue and
// returns, and the meter measures it where the renderer leaves a core idle (about 0.8 s of one
// core per hour of mono at 48 kHz). measured() waits for the thread to catch up and gives the
// meter for its readings.

#include "app/BlockQueue.h"

#include "dsp/LoudnessMeter.h"

#include <algorithm>
#include <cstdint>
#include <vector>

namespace parloapp
{
class MeterThread
{
public:
    MeterThread (double sampleRate, int numChannels, const lilt::LoudnessMeter::Options& options)
        : channels (numChannels), pointers ((size_t) (numChannels + std::max (0, options.sidechainChannels))),
          queue ((int) pointers.size(), 16, slotSamples, [this] (const float* const* data, int n) { meter.process (data, n, data + channels); })
    {
        // Nothing reaches the thread before the first add().
        meter.setOptions (options);
        meter.prepare (sampleRate, numChannels);
    }

    /** As LoudnessMeter::process, from one thread at a time; a null side chain is measured as
        silence. */
    void add (const float* const* data, int numSamples, const float* const* sidechain = nullptr)
    {
        if (numSamples <= 0)
            return;
        for (int c = 0; c < (int) pointers.size(); ++c)
            pointers[(size_t) c] = c < channels ? data[c] : sidechain != nullptr ? sidechain[c - channels] : nullptr;
        queue.push (pointers.data(), numSamples);
        added += numSamples;
    }

    /** The meter, once it has measured everything added so far. */
    const lilt::LoudnessMeter& measured()
    {
        queue.drain();
        return meter;
    }

    int64_t samplesAdded() const { return added; }

private:
    static constexpr int slotSamples = 32768;
    lilt::LoudnessMeter meter;
    const int channels;
    std::vector<const float*> pointers;
    int64_t added = 0;
    BlockQueue queue; // last: stops before the rest goes
};
} // namespace parloapp
