#pragma once

#include <cstdint>

namespace parlotest
{
/** Counts heap allocations and frees (malloc, operator new and everything built on them) made
    on the calling thread while it lives. The test program interposes the C allocator for this;
    under a sanitizer, which owns the allocator, counting is not available. */
class ScopedAllocationCounter
{
public:
    ScopedAllocationCounter();
    ~ScopedAllocationCounter();

    static bool available();
    int64_t allocations() const;
    int64_t frees() const;
};
} // namespace parlotest
