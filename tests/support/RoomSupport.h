#pragma once

// What the tests of live rooms share: a clock the test moves by hand, and group names that no
// other test, nor a test program running beside this one, uses.

#include <atomic>
#include <cstdint>
#include <string>
#include <unistd.h>

namespace parlotest
{
inline constexpr int64_t ms = 1'000'000; // ns
inline std::atomic<int64_t> fakeNow { 1'000'000 * ms };
inline int64_t fakeClock() noexcept { return fakeNow.load(); }

inline std::string uniqueGroup (const std::string& prefix = "test")
{
    static std::atomic<int> count { 0 };
    return prefix + "-" + std::to_string ((long) getpid()) + "-" + std::to_string (++count);
}
} // namespace parlotest
