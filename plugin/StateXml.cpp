/*
 * Parses one XML element out of a string with a single cursor that moves forward through the text.
 * readElement drives a Reader: it passes an optional declaration, takes the tag name, then loops
 * over name="value" pairs until it meets "/>" or ">". The Reader's methods share the position, so
 * each call starts where the last one stopped and their order is the grammar. Any mismatch gives
 * an empty optional, and a partly filled element is not returned.
 */
#include "plugin/StateXml.h"

namespace liltstate
{
namespace
{
bool isNameStart (juce::juce_wchar c)
{
    return juce::CharacterFunctions::isLetter (c) || c == '_' || c == ':';
}

bool isNameChar (juce::juce_wchar c)
{
    return isNameStart (c) || juce::CharacterFunctions::isDigit (c) || c == '-' || c == '.';
}

struct Reader
{
    // Held by reference, so the string must outlive the Reader.
    const juce::String& text;
    int pos = 0;

    // Gives 0 past the end, which is neither a quote nor a name character, so callers can test the
    // result without a bounds check.
    juce::juce_wchar peek (int ahead = 0) const { return pos + ahead < text.length() ? text[pos + ahead] : 0; }
    bool atEnd() const { return pos >= text.length(); }

    void skipSpace()
    {
        while (! atEnd() && juce::CharacterFunctions::isWhitespace (peek()))
            ++pos;
    }

    bool take (const char* literal)
    {
        const juce::String s (literal);
        // Near the end substring gives a shorter string, which compares unequal. The position
        // moves only on a match, so callers can try one literal after another.
        if (text.substring (pos, pos + s.length()) != s)
            return false;
        pos += s.length();
        return true;
    }

    juce::String name()
    {
        const int start = pos;
        if (! isNameStart (peek()))
            return {};
        while (! atEnd() && isNameChar (peek()))
            ++pos;
        return text.substring (start, pos);
    }

    /** A quoted attribute value with its entities decoded. */
    std::optional<juce::String> value()
    {
        const auto quote = peek();
        if (quote != '"' && quote != '\'')
            return std::nullopt;
        ++pos;
        juce::String result;
        for (;;)
        {
            if (atEnd())
                return std::nullopt;
            const auto c = peek();
            if (c == quote)
            {
                ++pos;
                return result;
            }
            if (c == '<')
                return std::nullopt;
            if (c != '&')
            {
                result += c;
                ++pos;
                continue;
            }

            const int end = text.indexOfChar (pos, ';');
            // The limit counts from '&' to ';', so an entity has at most 11 characters between
            // them. The longest useful one, "&#x10FFFF;", gives 9.
            if (end < 0 || end - pos > 12)
                return std::nullopt;
            const auto entity = text.substring (pos + 1, end);
            pos = end + 1;
            if (entity == "amp") result += '&';
            else if (entity == "lt") result += '<';
            else if (entity == "gt") result += '>';
            else if (entity == "quot") result += '"';
            else if (entity == "apos") result += '\'';
            else if (entity.startsWith ("#"))
            {
                const bool hex = entity[1] == 'x' || entity[1] == 'X';
                const auto digits = entity.substring (hex ? 2 : 1);
                if (digits.isEmpty() || ! digits.containsOnly (hex ? "0123456789abcdefABCDEF" : "0123456789"))
                    return std::nullopt;
                // The length limit leaves at most 10 decimal or 9 hex digits, so the number fits
                // in 64 bits. "&#65;" and "&#x41;" both give 65, the letter A.
                const auto code = hex ? (juce::int64) digits.getHexValue64() : digits.getLargeIntValue();
                if (code <= 0 || code > 0x10ffff)
                    return std::nullopt;
                result += (juce::juce_wchar) code;
            }
            else
                return std::nullopt;
        }
    }
};
} // namespace

std::optional<Element> readElement (const juce::String& text)
{
    Reader r { text };
    r.skipSpace();
    if (r.take ("<?xml"))
    {
        const int end = text.indexOf (r.pos, "?>");
        if (end < 0)
            return std::nullopt;
        r.pos = end + 2;
        r.skipSpace();
    }

    if (! r.take ("<"))
        return std::nullopt;
    Element element;
    element.tag = r.name();
    if (element.tag.isEmpty())
        return std::nullopt;

    for (;;)
    {
        // Remembered so that the check below can tell whether white space was passed: a="1"b="2"
        // is refused, while "/>" or ">" may follow a value directly.
        const int before = r.pos;
        r.skipSpace();
        if (r.take ("/>"))
            break;
        if (r.take (">"))
        {
            // Content (children or text) is skipped; the element must close at the very end.
            const auto closing = "</" + element.tag;
            // The last match is taken so that nested elements of the same name stay inside the
            // content, as in <A><A></A></A>. No match gives -1, which is below the position too.
            const int close = text.lastIndexOf (closing);
            if (close < r.pos)
                return std::nullopt;
            r.pos = close + closing.length();
            r.skipSpace();
            if (! r.take (">"))
                return std::nullopt;
            break;
        }
        if (r.pos == before) // attributes are separated by white space
            return std::nullopt;

        const auto attribute = r.name();
        if (attribute.isEmpty())
            return std::nullopt;
        r.skipSpace();
        if (! r.take ("="))
            return std::nullopt;
        r.skipSpace();
        auto v = r.value();
        if (! v)
            return std::nullopt;
        for (const auto& existing : element.attributes)
            if (existing.first == attribute)
                return std::nullopt;
        element.attributes.emplace_back (attribute, *v);
    }

    r.skipSpace();
    if (! r.atEnd())
        return std::nullopt;
    return element;
}
} // namespace liltstate
