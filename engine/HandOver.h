#pragma once

// Hands objects built on the message thread to one audio thread, and the replaced ones back, so
// that the audio thread never allocates or frees and nothing is freed while the audio thread may
// still use it: an object is freed on the message thread, either because the audio thread never
// took it (a newer one was sent first) or because the audio thread handed it back after taking a
// newer one. Freeing follows from these two rules alone, never from a timer.

#include <atomic>
#include <memory>

namespace liltara
{
template <typename T>
class HandOver
{
public:
    HandOver() = default;
    HandOver (const HandOver&) = delete;
    HandOver& operator= (const HandOver&) = delete;

    /** [message thread, no audio thread running] */
    ~HandOver()
    {
        delete incoming.load();
        delete outgoing.load();
        delete current;
    }

    /** [message thread] Offers the next object; one sent earlier and not yet taken is freed. */
    void send (std::unique_ptr<T> next)
    {
        delete incoming.exchange (next.release(), std::memory_order_acq_rel);
    }

    /** [message thread] Frees what the audio thread handed back. */
    void collect()
    {
        delete outgoing.exchange (nullptr, std::memory_order_acq_rel);
    }

    /** [audio thread] The object to use for this block: the newest one sent, unless the one it
        replaces could not yet be handed back (then the current one stays a little longer). Never
        allocates, frees or blocks. */
    T* receive() noexcept
    {
        return receive ([] (T&, T&) noexcept {});
    }

    /** The same, calling carry (next, replaced) before the replaced object is handed back, so
        that the next one can take over what should live on. carry must not allocate or block. */
    template <typename Carry>
    T* receive (Carry&& carry) noexcept
    {
        if (outgoing.load (std::memory_order_acquire) == nullptr)
        {
            if (auto* next = incoming.exchange (nullptr, std::memory_order_acq_rel))
            {
                if (current != nullptr)
                    carry (*next, *current);
                outgoing.store (current, std::memory_order_release);
                current = next;
            }
        }
        return current;
    }

private:
    std::atomic<T*> incoming { nullptr };
    std::atomic<T*> outgoing { nullptr };
    T* current = nullptr; // the audio thread's
};
} // namespace liltara
