/*
 * Turns names, levels and durations into the short texts the mix prints, and measures elapsed
 * time. Column widths count UTF-8 characters rather than bytes, which is why padded goes through
 * charactersIn.
 */
#include "app/MixText.h"

#include "base/Utf8.h"

#include <cstdio>
#include <iomanip>
#include <sstream>

namespace parloapp
{
/** A writer's sentence, ended with the promise every failure keeps. */
juce::String nothingWritten (std::string sentence)
{
    // Trailing dots and spaces go first, so "Disk full. " becomes "Disk full; nothing was
    // written."
    while (! sentence.empty() && (sentence.back() == '.' || sentence.back() == ' '))
        sentence.pop_back();
    return juce::String (sentence) + "; nothing was written.";
}

std::string shownName (const std::string& name)
{
    std::string out;
    out.reserve (name.size());
    for (size_t i = 0; i < name.size();)
    {
        // A length of 0 marks a byte that starts no valid character; stepping one byte on keeps
        // the loop moving.
        const size_t n = lilt::utf8CharacterLength (name.data() + i, name.size() - i);
        if (n == 0)
        {
            out += name[i++]; // not UTF-8: left to the terminal as it was
            continue;
        }
        const char32_t c = lilt::utf8CodePoint (name.data() + i, n);
        if (lilt::isControlCharacter (c) || lilt::isBidiControl (c) || lilt::isLineSeparator (c))
            out += '?';
        else
            out.append (name, i, n);
        i += n;
    }
    return out;
}

size_t charactersIn (const std::string& text)
{
    size_t n = 0;
    // Continuation bytes have 10 as their top bits, so "é", two bytes long, counts once.
    for (const char c : text)
        n += ((unsigned char) c & 0xc0) != 0x80 ? 1 : 0;
    return n;
}

std::string padded (const std::string& text, size_t columns)
{
    const size_t width = charactersIn (text);
    return width >= columns ? text : text + std::string (columns - width, ' ');
}

std::string oneDecimal (float v)
{
    std::ostringstream s;
    s << std::fixed << std::setprecision (1) << v;
    return s.str();
}

std::string seconds (double s)
{
    std::ostringstream out;
    out << std::fixed << std::setprecision (s < 10.0 ? 2 : 1) << s << " s";
    return out.str();
}

std::string clockTime (double s)
{
    // Rounding comes before the split, so 59.6 s reads 1:00 and never 0:60.
    const auto total = (int64_t) std::llround (s);
    char text[32];
    if (total >= 3600)
        std::snprintf (text, sizeof text, "%d:%02d:%02d", (int) (total / 3600), (int) (total / 60 % 60), (int) (total % 60));
    else
        std::snprintf (text, sizeof text, "%d:%02d", (int) (total / 60), (int) (total % 60));
    return text;
}

std::string signedDb (float v)
{
    std::string text = v >= 0.0f ? "+" : "";
    text += oneDecimal (v);
    return text + " dB";
}

double since (MixClock::time_point t)
{
    // The clock is steady, so a change of the system time cannot distort the result.
    return std::chrono::duration<double> (MixClock::now() - t).count();
}
} // namespace parloapp
