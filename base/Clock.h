#pragma once

// The millisecond counter every age and time-out of Parlo is measured with. Differences are
// taken modulo 2^32. The engine is given a clock rather than reading a process-wide one, so a host
// that runs a document faster than real time (offline mixing) and tests that step time each use
// their own.

#include <atomic>
#include <cstdint>

namespace lilt
{
class Clock
{
public:
    virtual ~Clock() = default;

    /** [any thread, the audio thread included] Never blocks. */
    virtual uint32_t nowMs() const noexcept = 0;
};

/** juce::Time::getMillisecondCounter. */
class SystemClock final : public Clock
{
public:
    uint32_t nowMs() const noexcept override;

    /** One shared instance; it has no state. */
    static const SystemClock& instance() noexcept;
};

/** A clock its owner moves by hand. */
class ManualClock final : public Clock
{
public:
    explicit ManualClock (uint32_t startMs = 0) noexcept : current (startMs) {}

    uint32_t nowMs() const noexcept override { return current.load (std::memory_order_acquire); }
    void advance (uint32_t ms) noexcept { current.fetch_add (ms, std::memory_order_acq_rel); }
    void set (uint32_t ms) noexcept { current.store (ms, std::memory_order_release); }

private:
    std::atomic<uint32_t> current;
};
} // namespace lilt
