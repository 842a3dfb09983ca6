#pragma once

// UTF-8 as the standard defines it, for bytes from outside (files, hosts, other processes).

#include <cstddef>

namespace lilt
{
/** The length in bytes of the longest prefix of text, at most maxBytes long, that is whole
    UTF-8: it stops before a zero byte, a cut sequence or anything that is not UTF-8, overlong
    forms, surrogates and code points past U+10FFFF included. */
size_t wholeUtf8Prefix (const char* text, size_t size, size_t maxBytes);

/** Whether the size bytes from text are UTF-8 without a zero byte. JUCE's own check lets
    overlong forms through, which its strings then count in characters one way and copy in bytes
    another. */
bool isStrictUtf8 (const char* text, size_t size);
} // namespace lilt
