// Progress on standard error: plain lines for logs, one redrawn line on a terminal (never more
// often than every 100 ms, with the time left once the rate says something), nothing when quiet.
// The terminal choice and the clock are given, so no terminal is needed.

#include "app/Progress.h"

#include <gtest/gtest.h>

#include <sstream>

namespace
{
using parloapp::Progress;

// What a terminal would show: every carriage return starts the line again, "clear to the end
// of the line" removes what is left of the old one.
std::vector<std::string> screen (const std::string& written)
{
    std::vector<std::string> lines (1);
    size_t column = 0;
    for (size_t i = 0; i < written.size(); ++i)
    {
        auto& line = lines.back();
        if (written.compare (i, 3, "\x1b[K") == 0)
        {
            line.resize (column);
            i += 2;
        }
        else if (written[i] == '\r')
            column = 0;
        else if (written[i] == '\n')
        {
            lines.emplace_back();
            column = 0;
        }
        else
        {
            if (column < line.size())
                line[column] = written[i];
            else
                line += written[i];
            ++column;
        }
    }
    if (lines.back().empty())
        lines.pop_back();
    return lines;
}

void runMix (Progress& p, double& now)
{
    p.count ("reading", 0, 3, "mics");
    p.count ("reading", 1, 3, "mics");
    p.count ("reading", 1, 3, "mics");
    p.count ("reading", 3, 3, "mics");
    p.note ("analysing: who talks when and arrival times");
    for (int i = 0; i <= 100; i += 4)
    {
        p.fraction ("rendering", i / 100.0);
        now += 0.05;
    }
    p.fraction ("loudness", 0.5);
    p.finish();
}
} // namespace

TEST (Progress, PlainLinesForLogsAndNothingWhenQuiet)
{
    double now = 0.0;
    std::ostringstream log, quiet;
    {
        Progress p (log, Progress::Mode::lines, [&] { return now; });
        runMix (p, now);
    }
    EXPECT_EQ (log.str(), "reading: 0 of 3 mics\nreading: 1 of 3 mics\nreading: 3 of 3 mics\n"
                          "analysing: who talks when and arrival times\n"
                          "rendering: 12%\nrendering: 20%\nrendering: 32%\nrendering: 40%\nrendering: 52%\nrendering: 60%\n"
                          "rendering: 72%\nrendering: 80%\nrendering: 92%\nrendering: 100%\n"
                          "loudness: 50%\n");
    {
        Progress p (quiet, Progress::Mode::quiet, [&] { return now; });
        runMix (p, now);
    }
    EXPECT_EQ (quiet.str(), "");
}

// Every stage keeps one line showing where it ended; updates within 100 ms of the last redraw
// are not drawn but the stage's last state always is.
TEST (Progress, TerminalRedrawsOneLinePerStageAtMostEvery100Ms)
{
    double now = 0.0;
    std::ostringstream out;
    {
        Progress p (out, Progress::Mode::terminal, [&] { return now; });
        runMix (p, now);
    }
    const auto text = out.str();
    EXPECT_EQ (screen (text), (std::vector<std::string> { "reading: 3 of 3 mics", "analysing: who talks when and arrival times",
                                                         "rendering: 100%", "loudness: 50%" }));
    EXPECT_NE (text.find ("\rrendering: 8%\x1b[K"), std::string::npos);
    EXPECT_EQ (text.find ("rendering: 4%"), std::string::npos) << "50 ms after the stage's first draw";

    int draws = 0;
    for (size_t at = text.find ("\rrendering"); at != std::string::npos; at = text.find ("\rrendering", at + 1))
        ++draws;
    EXPECT_LE (draws, 14) << "26 updates over 1.3 s, redrawn at most every 100 ms";
    EXPECT_GE (draws, 12);
}

TEST (Progress, TerminalShowsTheTimeLeftOnceTheRateSaysSomething)
{
    double now = 100.0;
    std::ostringstream out;
    Progress p (out, Progress::Mode::terminal, [&] { return now; });
    p.fraction ("rendering", 0.0);
    now += 1.0;
    p.fraction ("rendering", 0.10);
    EXPECT_EQ (screen (out.str()).back(), "rendering: 10%") << "one second in: too early to say";
    now += 1.5;
    p.fraction ("rendering", 0.25);
    EXPECT_EQ (screen (out.str()).back(), "rendering: 25%, about 8 s left") << "2.5 s for a quarter: 7.5 s to go";
    now += 0.05;
    p.fraction ("rendering", 0.26);
    EXPECT_EQ (screen (out.str()).back(), "rendering: 25%, about 8 s left") << "within 100 ms";
    now += 600.0;
    p.fraction ("rendering", 0.5);
    EXPECT_EQ (screen (out.str()).back(), "rendering: 50%, about 10:03 left");
    p.count ("loudness", 1, 3, "files");
    p.finish();
    EXPECT_EQ (screen (out.str()), (std::vector<std::string> { "rendering: 50%, about 10:03 left", "loudness: 1 of 3 files" }));
}

TEST (Progress, TimeLeftReadsAsAPersonSaysIt)
{
    const std::pair<double, const char*> cases[] = {
        { 0.4, "about 0 s left" }, { 12.4, "about 12 s left" }, { 59.6, "about 1:00 left" },
        { 185.0, "about 3:05 left" }, { 3723.0, "about 1:02:03 left" }, { -5.0, "about 0 s left" },
    };
    for (const auto& [seconds, text] : cases)
        EXPECT_EQ (Progress::timeLeft (seconds), text) << seconds;
}
