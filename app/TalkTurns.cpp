/*
 * Gathers the speaking steps of each lane into turns and writes a list of turns as text in three
 * formats. talkTurns works in whole steps and converts to seconds when a turn is stored. The three
 * writers keep the order they are given, and each cleans the names of the characters that would
 * break its own format.
 */
#include "app/TalkTurns.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace parloapp
{
std::vector<TalkTurn> talkTurns (const lilt::Lilts& lilts, double holdSeconds)
{
    std::vector<TalkTurn> turns;
    const double step = lilts.stepSeconds;
    // The hold in whole steps; stepSeconds must not be zero. With steps of 0.1 s and a hold of 0.3
    // s this is 3: speech at steps 0, 1 and 4 has a pause of 2 and stays one turn, 0 to 0.5 s,
    // while a pause of 3 splits it.
    const auto bridge = (int64_t) std::llround (holdSeconds / step);
    for (const auto& lane : lilts.lanes)
    {
        const auto& talks = lane.speaking;
        const auto n = (int64_t) talks.size();
        int64_t start = -1, end = -1; // steps of the turn being gathered: [start, end)
        for (int64_t j = 0; j <= n; ++j)
        {
            const bool on = j < n && talks[(size_t) j] != 0;
            if (! on)
                continue;
            if (start >= 0 && j - end >= bridge)
            {
                turns.push_back ({ (double) start * step, (double) end * step, lane.name });
                start = -1;
            }
            if (start < 0)
                start = j;
            end = j + 1;
        }
        // The loop stores a turn when a later one begins, so a lane's last turn is stored here; it
        // ends at its last speaking step, without the silence after it.
        if (start >= 0)
            turns.push_back ({ (double) start * step, (double) end * step, lane.name });
    }
    // Stable, so turns with the same start stay in lane order.
    std::stable_sort (turns.begin(), turns.end(), [] (const TalkTurn& a, const TalkTurn& b) { return a.start < b.start; });
    return turns;
}

namespace
{
std::string fixed (double v, int decimals)
{
    char text[48];
    std::snprintf (text, sizeof text, "%.*f", decimals, v);
    return text;
}

std::string noBlanks (std::string s)
{
    std::replace_if (s.begin(), s.end(), [] (char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }, '_');
    // RTTM fields are separated by blanks, so an empty name would shift the fields after it.
    return s.empty() ? "_" : s;
}

std::string vttTime (double seconds)
{
    // Rounding to whole milliseconds first lets the carry reach the larger units: 59.9996 s
    // becomes 00:01:00.000, not a seconds field of 60.
    const auto ms = (int64_t) std::llround (seconds * 1000.0);
    char text[40];
    std::snprintf (text, sizeof text, "%02d:%02d:%02d.%03d", (int) (ms / 3600000), (int) (ms / 60000 % 60), (int) (ms / 1000 % 60), (int) (ms % 1000));
    return text;
}

std::string vttEscaped (const std::string& s)
{
    std::string out;
    for (char c : s)
        out += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string (1, c == '\n' || c == '\r' ? ' ' : c);
    return out;
}
} // namespace

std::string audacityLabels (const std::vector<TalkTurn>& turns)
{
    std::string text;
    for (const auto& t : turns)
    {
        auto name = t.talker;
        // A tab or line break in a name would be read as a new column or label; spaces may stay.
        std::replace_if (name.begin(), name.end(), [] (char c) { return c == '\t' || c == '\n' || c == '\r'; }, ' ');
        text += fixed (t.start, 6) + "\t" + fixed (t.end, 6) + "\t" + name + "\n";
    }
    return text;
}

std::string rttm (const std::vector<TalkTurn>& turns, const std::string& fileId)
{
    std::string text;
    for (const auto& t : turns)
        text += "SPEAKER " + noBlanks (fileId) + " 1 " + fixed (t.start, 3) + " " + fixed (t.end - t.start, 3) + " <NA> <NA> " + noBlanks (t.talker)
                + " <NA> <NA>\n";
    return text;
}

std::string webVttCues (const std::vector<TalkTurn>& turns)
{
    std::string text = "WEBVTT\n";
    for (const auto& t : turns)
    {
        const auto name = vttEscaped (t.talker);
        // The leading line break leaves the blank line that WebVTT needs between cues.
        text += "\n" + vttTime (t.start) + " --> " + vttTime (t.end) + "\n<v " + name + ">" + name + "\n";
    }
    return text;
}
} // namespace parloapp
