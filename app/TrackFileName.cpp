#include "app/TrackFileName.h"

#include "base/Utf8.h"

#include <vector>

namespace parloapp
{
namespace
{
/** The code points of UTF-8 bytes. Surrogates encoded on their own (as a JSON parser that
    writes each half of a \u escape pair gives them) are kept for the caller to pair. */
std::vector<char32_t> decode (const std::string& bytes)
{
    std::vector<char32_t> out;
    const auto* p = reinterpret_cast<const unsigned char*> (bytes.data());
    const size_t n = bytes.size();
    for (size_t i = 0; i < n;)
    {
        const unsigned char b = p[i];
        const int length = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 0;
        // An impossible first byte or a sequence running past the end costs one byte, and decoding
        // resumes at the next.
        if (length == 0 || i + (size_t) length > n)
        {
            ++i;
            continue;
        }
        char32_t c = length == 1 ? b : length == 2 ? (b & 0x1f) : length == 3 ? (b & 0x0f) : (b & 0x07);
        bool valid = true;
        for (int k = 1; k < length; ++k)
        {
            if ((p[i + (size_t) k] & 0xc0) != 0x80)
                valid = false;
            c = (c << 6) | (p[i + (size_t) k] & 0x3f);
        }
        const char32_t smallest = length == 1 ? 0 : length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
        // The smallest value rejects overlong forms: C0 AF would decode to 2F, a slash, in two
        // bytes. Again one byte is skipped, so in C3 41 the C3 is dropped and the A is kept.
        if (! valid || c < smallest || c > 0x10ffff)
        {
            ++i;
            continue;
        }
        out.push_back (c);
        i += (size_t) length;
    }
    return out;
}

bool isHighSurrogate (char32_t c) { return c >= 0xd800 && c <= 0xdbff; }
bool isLowSurrogate (char32_t c) { return c >= 0xdc00 && c <= 0xdfff; }

/** Tab, line feed, vertical tab, form feed, carriage return and the line and paragraph
    separators: they part words. */
bool isSpacingControl (char32_t c) { return (c >= 0x09 && c <= 0x0d) || lilt::isLineSeparator (c); }

bool isRemoved (char32_t c)
{
    for (const char* p = "\"#@,;:<>*^|?\\/"; *p != 0; ++p)
        if (c == (char32_t) *p)
            return true;
    return (lilt::isControlCharacter (c) && ! isSpacingControl (c)) || lilt::isBidiControl (c);
}

/** Each run of spaces with a spacing control in it becomes one space, or nothing at either end
    of the name; runs of plain spaces stay as they are. */
std::vector<char32_t> partWords (const std::vector<char32_t>& characters)
{
    std::vector<char32_t> out;
    for (size_t i = 0; i < characters.size();)
    {
        if (characters[i] != ' ' && ! isSpacingControl (characters[i]))
        {
            out.push_back (characters[i++]);
            continue;
        }
        const auto from = i;
        bool control = false;
        for (; i < characters.size() && (characters[i] == ' ' || isSpacingControl (characters[i])); ++i)
            control = control || isSpacingControl (characters[i]);
        if (! control)
            out.insert (out.end(), characters.begin() + (std::ptrdiff_t) from, characters.begin() + (std::ptrdiff_t) i);
        else if (from > 0 && i < characters.size())
            out.push_back (' ');
    }
    return out;
}

/** Without the dots (and the spaces after them) a name starts with, which would hide the file
    or make it "." or "..". */
std::vector<char32_t> withoutLeadingDots (std::vector<char32_t> characters)
{
    size_t start = 0;
    while (start < characters.size() && characters[start] == '.')
        while (start < characters.size() && (characters[start] == '.' || characters[start] == ' '))
            ++start;
    characters.erase (characters.begin(), characters.begin() + (std::ptrdiff_t) start);
    return characters;
}

size_t utf8Bytes (char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

/** The longest start of characters that fits both limits. */
std::vector<char32_t> cut (const std::vector<char32_t>& characters, size_t maximumCharacters, size_t maximumBytes)
{
    std::vector<char32_t> kept;
    size_t bytes = 0;
    for (const auto c : characters)
    {
        // Stops at the first character that does not fit, even if a shorter one follows. Either
        // limit can come first: with 4-byte characters, 200 bytes are full at 50 characters.
        if (kept.size() == maximumCharacters || bytes + utf8Bytes (c) > maximumBytes)
            break;
        kept.push_back (c);
        bytes += utf8Bytes (c);
    }
    return kept;
}

juce::String text (const std::vector<char32_t>& characters)
{
    juce::String s;
    s.preallocateBytes (characters.size() * 4 + 1);
    for (const auto c : characters)
        s += juce::String::charToString ((juce::juce_wchar) c);
    return s;
}

constexpr size_t maximumCharacters = 128; // as juce::File::createLegalFileName cuts
} // namespace

juce::String trackFileName (const std::string& name, const std::set<juce::String>& taken)
{
    const auto decoded = decode (name);
    std::vector<char32_t> clean;
    for (size_t i = 0; i < decoded.size(); ++i)
    {
        auto c = decoded[i];
        if (isHighSurrogate (c) && i + 1 < decoded.size() && isLowSurrogate (decoded[i + 1]))
            c = 0x10000 + ((c - 0xd800) << 10) + (decoded[++i] - 0xdc00);
        else if (isHighSurrogate (c) || isLowSurrogate (c))
            continue;
        if (! isRemoved (c))
            clean.push_back (c);
    }
    clean = withoutLeadingDots (partWords (clean));

    const auto whole = cut (clean, maximumCharacters, trackFileNameBytes);
    if (whole.size() == clean.size())
        return text (whole);
    const auto result = text (whole).trimEnd();
    if (taken.count (result.toLowerCase()) == 0)
        return result;

    for (int k = 2;; ++k)
    {
        const auto suffix = " " + juce::String (k);
        const auto room = trackFileNameBytes - (size_t) suffix.getNumBytesAsUTF8();
        const auto numbered = text (cut (clean, maximumCharacters - (size_t) suffix.length(), room)).trimEnd() + suffix;
        if (taken.count (numbered.toLowerCase()) == 0)
            return numbered;
    }
}
} // namespace parloapp
