#pragma once

// How much decoded audio may be kept in memory. One budget is shared by every document that is
// given it (the plug-in shares one per process); bytes are reserved before the audio is decoded,
// so two documents analysing at once can never both exceed it.

#include <atomic>
#include <cstdint>

namespace lilt
{
class CacheBudget
{
public:
    explicit CacheBudget (int64_t limitBytes) noexcept : limit (limitBytes) {}

    int64_t limitBytes() const noexcept { return limit; }
    int64_t bytesInUse() const noexcept { return inUse.load(); }

    /** [any thread] Reserves bytes if they fit under the limit. */
    bool reserve (int64_t bytes) noexcept;

    /** [any thread] Returns bytes reserved earlier. */
    void release (int64_t bytes) noexcept { inUse.fetch_sub (bytes); }

private:
    const int64_t limit;
    std::atomic<int64_t> inUse { 0 };
};
} // namespace lilt
