#include "base/CacheBudget.h"

namespace lilt
{
bool CacheBudget::reserve (int64_t bytes) noexcept
{
    if (bytes > limit)
        return false;
    // Raised before the test, so that two reservations racing can never both pass it.
    const auto old = inUse.fetch_add (bytes);
    if (old + bytes <= limit)
        return true;
    inUse.fetch_sub (bytes);
    return false;
}
} // namespace lilt
