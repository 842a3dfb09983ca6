#include "app/MixText.h"

#include <cstdio>
#include <iomanip>
#include <sstream>

namespace parloapp
{
/** A writer's sentence, ended with the promise every failure keeps. */
juce::String nothingWritten (std::string sentence)
{
    while (! sentence.empty() && (sentence.back() == '.' || sentence.back() == ' '))
        sentence.pop_back();
    return juce::String (sentence) + "; nothing was written.";
}

std::string shownName (const std::string& name)
{
    std::string out;
    out.reserve (name.size());
    const auto* b = reinterpret_cast<const unsigned char*> (name.data());
    for (size_t i = 0; i < name.size(); ++i)
    {
        const bool c0 = b[i] < 0x20 || b[i] == 0x7f;
        const bool c1 = b[i] == 0xc2 && i + 1 < name.size() && b[i + 1] >= 0x80 && b[i + 1] <= 0x9f;
        // U+2028, U+2029, U+202A..U+202E: E2 80 A8..AE; U+2066..U+2069: E2 81 A6..A9.
        const bool e2 = b[i] == 0xe2 && i + 2 < name.size()
                     && ((b[i + 1] == 0x80 && b[i + 2] >= 0xa8 && b[i + 2] <= 0xae) || (b[i + 1] == 0x81 && b[i + 2] >= 0xa6 && b[i + 2] <= 0xa9));
        if (c0 || c1 || e2)
        {
            out += '?';
            i += c1 ? 1 : e2 ? 2 : 0;
        }
        else
            out += (char) b[i];
    }
    return out;
}

size_t charactersIn (const std::string& text)
{
    size_t n = 0;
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
    return std::chrono::duration<double> (MixClock::now() - t).count();
}
} // namespace parloapp
