#pragma once

// The file name a track is written under, made from its name (an input's file name or the name
// a session file gives it).

#include <juce_core/juce_core.h>

#include <cstddef>
#include <set>
#include <string>

namespace parloapp
{
/** The most bytes a track's file name takes before its extension. Linux file systems take 255
    bytes; the rest is room for the extension and for the temporary the output is first written
    to ("." name extension ".<pid>-<hex>.partial"). */
constexpr size_t trackFileNameBytes = 200;

/** The file name, without extension, for a track called name (UTF-8 bytes):
    - valid UTF-8: a pair of UTF-16 surrogates (a JSON escape of an emoji) becomes the one
      character it stands for; a lone surrogate or a byte that is no UTF-8 is dropped;
    - without the characters juce::File::createLegalFileName removes, without the
      bidirectional embedding, override and isolate controls (U+202A..U+202E, U+2066..U+2069),
      which make a name show as another, and without control characters (U+0000..U+001F,
      U+007F..U+009F); tab, line feed, vertical tab, form feed, carriage return and the line
      and paragraph separators (U+2028, U+2029) part words, so each run of them and the spaces
      around them becomes one space (none at either end);
    - without the dots it starts with (and the spaces after them): never hidden, "." or "..";
    - at most 128 characters and trackFileNameBytes bytes, cut on a character boundary.
    A name that had to be cut and so equals one in taken (lower case) gets " 2", " 3", ... to stay
    unique; two names equal before any cut are left equal, for the caller to refuse. Empty when
    nothing is left. */
juce::String trackFileName (const std::string& name, const std::set<juce::String>& taken);
} // namespace parloapp
