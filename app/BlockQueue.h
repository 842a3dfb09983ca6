#pragma once

// A ring of audio blocks between one producer and a consumer thread of the queue's own: push()
// copies a block in and returns (waiting only while the ring is full, so at most
// numSlots * slotSamples samples are pending); the thread hands every block, in order, to the
// consumer. The loudness meter measures this way and the MP3 and FLAC writers encode this way,
// each on a core the renderer leaves idle.

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace parloapp
{
class BlockQueue
{
public:
    using Consumer = std::function<void (const float* const* channels, int numSamples)>;

    BlockQueue (int numChannels, int numSlots, int slotSamples, Consumer consumer)
        : take (std::move (consumer)), slots ((size_t) numSlots), lengths ((size_t) numSlots, 0), slotLength (slotSamples)
    {
        for (auto& slot : slots)
            slot.setSize (numChannels, slotSamples);
        thread = std::thread ([this] { run(); });
    }

    /** Hands over what is still queued, then ends the thread. */
    ~BlockQueue() { stop (false); }

    BlockQueue (const BlockQueue&) = delete;
    BlockQueue& operator= (const BlockQueue&) = delete;

    /** Copies numSamples samples of every channel in; a null channel is queued as silence. */
    void push (const float* const* channels, int numSamples)
    {
        const int numSlots = (int) slots.size();
        for (int done = 0; done < numSamples;)
        {
            std::unique_lock<std::mutex> lock (mutex);
            changed.wait (lock, [&] { return count < numSlots; });
            const int slot = (head + count) % numSlots;
            lock.unlock();

            const int n = std::min (slotLength, numSamples - done);
            auto& buffer = slots[(size_t) slot];
            for (int c = 0; c < buffer.getNumChannels(); ++c)
            {
                if (channels[c] != nullptr)
                    buffer.copyFrom (c, 0, channels[c] + done, n);
                else
                    buffer.clear (c, 0, n);
            }
            lengths[(size_t) slot] = n;
            done += n;

            lock.lock();
            ++count;
            changed.notify_all();
        }
    }

    /** Returns once every pushed block has been handed to the consumer and it has returned. */
    void drain()
    {
        std::unique_lock<std::mutex> lock (mutex);
        changed.wait (lock, [&] { return count == 0 && ! busy; });
    }

    /** Ends the thread once the queue is empty: the blocks still queued are handed over, or
        dropped when abandon. Later calls do nothing. */
    void stop (bool abandon)
    {
        if (! thread.joinable())
            return;
        {
            std::lock_guard<std::mutex> lock (mutex);
            ending = true;
            dropping = abandon;
        }
        changed.notify_all();
        thread.join();
    }

private:
    void run()
    {
        const int numSlots = (int) slots.size();
        std::unique_lock<std::mutex> lock (mutex);
        for (;;)
        {
            changed.wait (lock, [&] { return count > 0 || ending; });
            if (count == 0)
                return;
            busy = true;
            const int slot = head;
            const bool drop = dropping;
            lock.unlock();
            if (! drop)
                take (slots[(size_t) slot].getArrayOfReadPointers(), lengths[(size_t) slot]);
            lock.lock();
            busy = false;
            head = (head + 1) % numSlots;
            --count;
            changed.notify_all();
        }
    }

    Consumer take;
    std::vector<juce::AudioBuffer<float>> slots;
    std::vector<int> lengths;
    const int slotLength;
    int head = 0, count = 0;
    bool ending = false, dropping = false, busy = false;
    std::mutex mutex;
    std::condition_variable changed;
    std::thread thread;
};
} // namespace parloapp
