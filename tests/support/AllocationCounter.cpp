/*
 * Replaces the C allocator with thin wrappers that count calls per thread and pass them on to
 * glibc. A ScopedAllocationCounter only clears and reads its thread's counters and switches
 * counting on and off, so two alive on one thread would share them.
 */
#include "support/AllocationCounter.h"

#include <cstddef>
#include <cstdlib>

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
 #define PARLO_COUNT_ALLOCATIONS 0
#elif defined(__has_feature)
 #if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
  #define PARLO_COUNT_ALLOCATIONS 0
 #endif
#endif
#ifndef PARLO_COUNT_ALLOCATIONS
 #define PARLO_COUNT_ALLOCATIONS 1
#endif

namespace
{
thread_local bool counting = false;
thread_local int64_t allocationCount = 0;
thread_local int64_t freeCount = 0;
} // namespace

#if PARLO_COUNT_ALLOCATIONS
extern "C"
{
// These are glibc's own entry points; calling malloc from its wrapper would recurse without end.
void* __libc_malloc (size_t);
void* __libc_calloc (size_t, size_t);
void* __libc_realloc (void*, size_t);
void* __libc_memalign (size_t, size_t);
void __libc_free (void*);

void* malloc (size_t size)
{
    if (counting)
        ++allocationCount;
    return __libc_malloc (size);
}

void* calloc (size_t n, size_t size)
{
    if (counting)
        ++allocationCount;
    return __libc_calloc (n, size);
}

void* realloc (void* p, size_t size)
{
    // Counts as one allocation and no free, even when the block moves.
    if (counting)
        ++allocationCount;
    return __libc_realloc (p, size);
}

void* memalign (size_t alignment, size_t size)
{
    if (counting)
        ++allocationCount;
    return __libc_memalign (alignment, size);
}

void* aligned_alloc (size_t alignment, size_t size)
{
    return memalign (alignment, size);
}

int posix_memalign (void** out, size_t alignment, size_t size)
{
    // Goes through the memalign above, so the request is counted exactly once.
    void* p = memalign (alignment, size);
    if (p == nullptr)
        return 12; // ENOMEM
    *out = p;
    return 0;
}

void free (void* p)
{
    // Freeing a null pointer releases nothing, so it is left out of the count.
    if (p != nullptr && counting)
        ++freeCount;
    __libc_free (p);
}
}
#endif

namespace parlotest
{
ScopedAllocationCounter::ScopedAllocationCounter()
{
    allocationCount = 0;
    freeCount = 0;
    counting = true;
}

ScopedAllocationCounter::~ScopedAllocationCounter() { counting = false; }
bool ScopedAllocationCounter::available() { return PARLO_COUNT_ALLOCATIONS != 0; }
int64_t ScopedAllocationCounter::allocations() const { return allocationCount; }
int64_t ScopedAllocationCounter::frees() const { return freeCount; }
} // namespace parlotest
