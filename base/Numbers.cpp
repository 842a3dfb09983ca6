/*
 * Parses decimal text in two ways: one refuses foreign characters, the other reads leading digits
 * and ignores what follows.
 */
#include "base/Numbers.h"

#include <cmath>

namespace lilt
{
std::optional<double> parseNumber (const juce::String& text)
{
    const auto trimmed = text.trim();
    if (trimmed.isEmpty() || ! trimmed.containsOnly ("0123456789.-+eE"))
        return std::nullopt;

    const auto value = trimmed.getDoubleValue();
    return std::isfinite (value) ? std::optional<double> (value) : std::nullopt;
}

int64_t parseLikeAtoi (const char* text)
{
    if (text == nullptr)
        return 0;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = false;
    // Only one sign is taken, so "--5" gives 0.
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
    {
        value = value * 10 + (*text - '0');
        // Tested after the digit is added, so the result can pass 2^40: fourteen nines come back
        // as thirteen.
        if (value > (int64_t) 1 << 40) // more MiB than any machine has; stop before overflow
            break;
    }
    return negative ? -value : value;
}
} // namespace lilt
