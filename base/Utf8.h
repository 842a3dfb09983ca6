#pragma once

// UTF-8 as the standard defines it, for bytes from outside (files, hosts, other processes), and
// the classes of characters that must not reach a file name or a terminal as they are.

#include <cstddef>

namespace lilt
{
/** The length (1 to 4) of the whole UTF-8 character the size bytes from text start with, or 0
    when they start with a cut sequence or anything that is not UTF-8, overlong forms,
    surrogates and code points past U+10FFFF included. A zero byte is a character of 1. */
size_t utf8CharacterLength (const char* text, size_t size);

/** The code point of the whole UTF-8 character of `length` bytes (from utf8CharacterLength) at
    text. */
char32_t utf8CodePoint (const char* text, size_t length);

/** The length in bytes of the longest prefix of text, at most maxBytes long, that is whole
    UTF-8: it stops before a zero byte, a cut sequence or anything that is not UTF-8, overlong
    forms, surrogates and code points past U+10FFFF included. */
size_t wholeUtf8Prefix (const char* text, size_t size, size_t maxBytes);

/** Whether the size bytes from text are UTF-8 without a zero byte. JUCE's own check lets
    overlong forms through, which its strings then count in characters one way and copy in bytes
    another. */
bool isStrictUtf8 (const char* text, size_t size);

/** Unicode's control characters: C0, DEL and C1. A terminal takes some for commands (ESC starts
    one), and none shows in a name. */
bool isControlCharacter (char32_t c);

/** The bidirectional embedding, override and isolate controls (U+202A..U+202E,
    U+2066..U+2069), which make a text show as another. */
bool isBidiControl (char32_t c);

/** The line and paragraph separators (U+2028, U+2029). */
bool isLineSeparator (char32_t c);
} // namespace lilt
