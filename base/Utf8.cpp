#include "base/Utf8.h"

namespace lilt
{
size_t wholeUtf8Prefix (const char* text, size_t size, size_t maxBytes)
{
    if (size > maxBytes)
        size = maxBytes;
    size_t end = 0;
    const auto* b = reinterpret_cast<const unsigned char*> (text);
    while (end < size)
    {
        const unsigned c = b[end];
        const size_t n = c < 0x80 ? 1 : c >= 0xc2 && c <= 0xdf ? 2 : c >= 0xe0 && c <= 0xef ? 3 : c >= 0xf0 && c <= 0xf4 ? 4 : 0;
        if (c == 0 || n == 0 || end + n > size)
            break;
        // The second byte's range excludes overlong forms, surrogates and code points past U+10FFFF.
        const unsigned lo = c == 0xe0 ? 0xa0 : c == 0xf0 ? 0x90 : 0x80;
        const unsigned hi = c == 0xed ? 0x9f : c == 0xf4 ? 0x8f : 0xbf;
        bool whole = true;
        for (size_t i = 1; i < n && whole; ++i)
            whole = i == 1 ? b[end + i] >= lo && b[end + i] <= hi : (b[end + i] & 0xc0) == 0x80;
        if (! whole)
            break;
        end += n;
    }
    return end;
}

bool isStrictUtf8 (const char* text, size_t size)
{
    return wholeUtf8Prefix (text, size, size) == size;
}
} // namespace lilt
