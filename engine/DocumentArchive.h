#pragma once

// The document archive's byte layout is written and read by the document controller
// (DocumentArchive.cpp); this is what the rest of the engine and the tests need of it.

#include <juce_core/juce_core.h>

namespace liltara
{
/** The whole of an archive this version does not read, whose version (its first four bytes)
    has been read already, so that the document can store it back unchanged. A stream that cannot
    go back is read on from where it is. Empty when the stream fails, ends before the length it
    gave, or holds more than 64 MiB. */
juce::MemoryBlock wholeArchive (juce::InputStream& in, int versionRead);
} // namespace liltara
