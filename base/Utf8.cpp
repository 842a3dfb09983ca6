/*
 * Checks and decodes UTF-8 one character at a time. The validation sits in utf8CharacterLength,
 * whose results wholeUtf8Prefix steps by; isStrictUtf8 asks whether that walk reaches the end.
 * utf8CodePoint checks nothing, so its length must come from a successful check.
 */
#include "base/Utf8.h"

namespace lilt
{
size_t utf8CharacterLength (const char* text, size_t size)
{
    if (size == 0)
        return 0;
    const auto* b = reinterpret_cast<const unsigned char*> (text);
    const unsigned c = b[0];
    // 0xc0 and 0xc1 could only begin overlong forms, and a lead above 0xf4 would pass U+10FFFF, so
    // they give 0, like a stray continuation byte.
    const size_t n = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
    if (n == 0 || n > size)
        return 0;
    // The second byte's range excludes overlong forms, surrogates and code points past U+10FFFF.
    const unsigned lo = c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xed ? 0x9f : c == 0xf4 ? 0x8f : 0xbf;
    for (size_t i = 1; i < n; ++i)
        if (i == 1 ? b[i] < lo || b[i] > hi : (b[i] & 0xc0) != 0x80)
            return 0;
    return n;
}

char32_t utf8CodePoint (const char* text, size_t length)
{
    const auto* b = reinterpret_cast<const unsigned char*> (text);
    char32_t c = length == 1 ? b[0] : length == 2 ? (b[0] & 0x1f) : length == 3 ? (b[0] & 0x0f) : (b[0] & 0x07);
    // Each further byte adds six bits: e2 80 a8 goes 0x2, 0x80, 0x2028.
    for (size_t i = 1; i < length; ++i)
        c = (c << 6) | (b[i] & 0x3f);
    return c;
}

size_t wholeUtf8Prefix (const char* text, size_t size, size_t maxBytes)
{
    // Clamping first makes a character that straddles maxBytes look cut, so it is dropped whole.
    if (size > maxBytes)
        size = maxBytes;
    size_t end = 0;
    while (end < size && text[end] != 0)
    {
        const size_t n = utf8CharacterLength (text + end, size - end);
        if (n == 0)
            break;
        end += n;
    }
    return end;
}

bool isStrictUtf8 (const char* text, size_t size)
{
    return wholeUtf8Prefix (text, size, size) == size;
}

bool isControlCharacter (char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

bool isBidiControl (char32_t c) { return (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069); }

bool isLineSeparator (char32_t c) { return c == 0x2028 || c == 0x2029; }
} // namespace lilt
