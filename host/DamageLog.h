#pragma once

// Damage found while decoding, told the user as a few sentences.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace parlohost::reading
{
struct DamageLog
{
    struct Stretch
    {
        int64_t start = 0, length = 0; // samples at the file's rate; length -1: to the end
    };

    /** A stretch that did not decode; stretches close together are one place to the user. */
    void add (int64_t start, int64_t length);

    /** One sentence for each of the first few places, one for the rest. */
    void tell (const juce::File& file, std::vector<juce::String>& warnings) const;

    double rate = 48000.0; // Hz, the file's
    std::vector<Stretch> stretches;
};
} // namespace parlohost::reading
