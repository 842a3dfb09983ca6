#pragma once

// Numbers written as text, from files and the command line.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>

namespace lilt
{
/** A number written as plain decimal text (digits, point, sign, exponent), or nothing when the
    text is anything else or not finite. */
std::optional<double> parseNumber (const juce::String& text);

/** Reads text as C's atoi does: white space, a sign, digits; 0 without digits. Stops before a
    value could overflow (more than 2^40). */
int64_t parseLikeAtoi (const char* text);
} // namespace lilt
