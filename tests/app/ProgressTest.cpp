// Progress on standard error: plain lines for logs, one redrawn line for the whole run on a
// terminal (never more often than every 100 ms, with the run's time left by its plan), only
// warnings when quiet. The terminal choice, the clock and the width are given, so no terminal is
// needed.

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

// A mix as the command runs it: a plan, the mics read, a warning, the analysis, the render and
// the loudness pass.
void runMix (Progress& p, double& now)
{
    p.plan ({ { "reading", 10.0 }, { "analysing", 10.0 }, { "rendering", 60.0 }, { "measuring the levelled mix", 5.0 }, { "loudness", 15.0 } });
    for (const auto& [read, fraction] : { std::pair { 0, 0.0 }, { 1, 0.4 }, { 1, 0.5 }, { 3, 1.0 } })
    {
        p.count ("reading", read, 3, "mics", fraction);
        now += 0.15;
    }
    p.print ("parlo: warning: a warning");
    for (int i = 0; i <= 4; ++i)
        p.fraction ("analysing", i / 4.0);
    for (int i = 0; i <= 100; i += 4)
    {
        p.fraction ("rendering", i / 100.0);
        now += 0.05;
    }
    p.stage ("measuring the levelled mix");
    p.fraction ("loudness", 0.5);
}

int countOf (const std::string& text, const std::string& what)
{
    int n = 0;
    for (auto at = text.find (what); at != std::string::npos; at = text.find (what, at + 1))
        ++n;
    return n;
}
} // namespace

TEST (Progress, PlainLinesForLogsAndOnlyWarningsWhenQuiet)
{
    double now = 0.0;
    std::ostringstream log, quiet;
    {
        Progress p (log, Progress::Mode::lines, [&] { return now; });
        runMix (p, now);
    }
    EXPECT_EQ (log.str(), "reading: 0 of 3 mics\nreading: 1 of 3 mics\nreading: 3 of 3 mics\n"
                          "parlo: warning: a warning\n"
                          "analysing: 25%\nanalysing: 50%\nanalysing: 75%\nanalysing: 100%\n"
                          "rendering: 12%\nrendering: 20%\nrendering: 32%\nrendering: 40%\nrendering: 52%\nrendering: 60%\n"
                          "rendering: 72%\nrendering: 80%\nrendering: 92%\nrendering: 100%\n"
                          "measuring the levelled mix\nloudness: 50%\n");
    {
        Progress p (quiet, Progress::Mode::quiet, [&] { return now; });
        runMix (p, now);
    }
    EXPECT_EQ (quiet.str(), "parlo: warning: a warning\n");
}

// A job's steps said in single precision each reach their ten: 7 of 10 steps (0.7f, a little
// under 0.7) is 70 %, not 69 % and no line.
TEST (Progress, StepsSaidInSinglePrecisionPrintEveryTenPercent)
{
    std::ostringstream log;
    std::string expected;
    {
        Progress p (log, Progress::Mode::lines, [] { return 0.0; });
        for (int k = 1; k <= 10; ++k)
        {
            p.fraction ("analysing", (float) k / 10.0f);
            expected += "analysing: " + std::to_string (10 * k) + "%\n";
        }
    }
    EXPECT_EQ (log.str(), expected);
}

// The whole run is one line: no stage ends it, a warning prints above it and the line comes back
// under it, updates within 100 ms of the last redraw wait (a new stage never does), and the end
// of the run clears it.
TEST (Progress, TerminalDrawsOneLineForTheWholeRun)
{
    double now = 0.0;
    std::ostringstream out;
    Progress p (out, Progress::Mode::terminal, [&] { return now; });
    runMix (p, now);
    const auto text = out.str();
    EXPECT_EQ (countOf (text, "\n"), 1) << "the warning's, and no other";
    EXPECT_EQ (screen (text), (std::vector<std::string> { "parlo: warning: a warning", "loudness: 50%" }));
    EXPECT_NE (text.find ("\rparlo: warning: a warning\x1b[K\nreading: 3 of 3 mics"), std::string::npos) << "drawn again under it";
    for (const auto* drawn : { "\ranalysing: 0%", "\rrendering: 0%", "\rmeasuring the levelled mix\x1b[K", "\rloudness: 50%" })
        EXPECT_NE (text.find (drawn), std::string::npos) << drawn << " opens its stage, however soon after the last redraw";
    EXPECT_EQ (text.find ("rendering: 4%"), std::string::npos) << "50 ms after the stage's first draw";
    const int renders = countOf (text, "\rrendering");
    EXPECT_LE (renders, 14) << "26 updates over 1.3 s, redrawn at most every 100 ms";
    EXPECT_GE (renders, 12);

    p.finish();
    EXPECT_EQ (screen (out.str()), (std::vector<std::string> { "parlo: warning: a warning" }));
}

// The time left is the run's: the work the plan says is left, at the pace of the work done. Where
// the stages keep to their shares it is right from the first showing to the end and only goes
// down, across stages too; where the machine is slower than the shares say it is right as well.
TEST (Progress, TheRunsTimeLeftComesFromThePlanAndGoesDownAcrossStages)
{
    struct Stage
    {
        const char* name;
        double share;
    };
    const Stage stages[] = { { "reading", 10.0 }, { "analysing", 20.0 }, { "rendering", 60.0 }, { "loudness", 10.0 } };
    for (const double pace : { 1.0, 3.0 }) // seconds taken per second of share
    {
        double now = 50.0;
        std::ostringstream out;
        Progress p (out, Progress::Mode::terminal, [&] { return now; });
        std::vector<Progress::Step> steps;
        for (const auto& s : stages)
            steps.push_back ({ s.name, s.share });
        p.plan (steps);

        double doneBefore = 0.0, lastShown = 1e9;
        int shown = 0;
        for (const auto& s : stages)
        {
            for (int i = 0; i < 10; ++i, now += s.share / 10.0 * pace)
            {
                p.fraction (s.name, i / 10.0);
                const auto line = screen (out.str()).back();
                const auto at = line.find (", about ");
                if (at == std::string::npos)
                    continue;
                ++shown;
                const double left = (100.0 - doneBefore - s.share * i / 10.0) * pace;
                EXPECT_EQ (line.substr (at + 2), Progress::timeLeft (left)) << line << " at pace " << pace;
                EXPECT_LE (left, lastShown);
                lastShown = left;
            }
            doneBefore += s.share;
        }
        EXPECT_GE (shown, 36) << "from 3 % of the run and 2 s on";
    }
}

// How far the run is, by the plan: a stage's parts each take an equal piece of its share, a stage
// that does not come counts as done once a later one starts, and a stage outside the plan (or a
// step back) leaves the run where it was.
TEST (Progress, ThePlanWeighsStagesPartsAndStagesPassedOver)
{
    struct Case
    {
        std::vector<std::pair<std::string, double>> updates;
        double done;
    } cases[] = {
        { { { "cleaning Host", 0.5 } }, 0.05 },
        { { { "cleaning Host", 1.0 }, { "cleaning Guest", 0.5 } }, 0.15 },
        { { { "cleaning Host", 1.0 }, { "cleaning Guest", 1.0 }, { "cleaning Host", 0.2 } }, 0.2 },
        { { { "reading", 0.5 }, { "picture", 1.0 } }, 0.3 },
        { { { "reading", 1.0 }, { "loudness", 0.5 } }, 0.9 },
        { { { "rendering", 0.5 }, { "rendering", 0.25 } }, 0.6 },
        { { { "decoding a.mp3", 0.5 } }, 0.0 },
    };
    for (const auto& c : cases)
    {
        double now = 0.0;
        std::ostringstream out;
        Progress p (out, Progress::Mode::terminal, [&] { return now; });
        p.plan ({ { "cleaning", 20.0, 2 }, { "reading", 20.0 }, { "rendering", 40.0 }, { "loudness", 20.0 } });
        for (const auto& [stage, f] : c.updates)
            p.fraction (stage, f);
        EXPECT_NEAR (p.doneOfRun(), c.done, 1e-9) << c.updates.back().first;
    }
}

// Before the plan (decoding the files) the time left is the stage's own.
TEST (Progress, WithoutAPlanTheTimeLeftIsTheStagesOwn)
{
    double now = 100.0;
    std::ostringstream out;
    Progress p (out, Progress::Mode::terminal, [&] { return now; });
    p.fraction ("decoding a.mp3", 0.0);
    now += 1.0;
    p.fraction ("decoding a.mp3", 0.10);
    EXPECT_EQ (screen (out.str()).back(), "decoding a.mp3: 10%") << "one second in: too early to say";
    now += 1.5;
    p.fraction ("decoding a.mp3", 0.25);
    EXPECT_EQ (screen (out.str()).back(), "decoding a.mp3: 25%, about 8 s left") << "2.5 s for a quarter: 7.5 s to go";
    now += 0.05;
    p.fraction ("decoding a.mp3", 0.26);
    EXPECT_EQ (screen (out.str()).back(), "decoding a.mp3: 25%, about 8 s left") << "within 100 ms";
    now += 600.0;
    p.fraction ("decoding a.mp3", 0.5);
    EXPECT_EQ (screen (out.str()).back(), "decoding a.mp3: 50%, about 10:03 left");
}

// A line wider than the terminal would wrap, and the carriage return would then redraw only its
// last row: it is cut to one character less than the width, between UTF-8 characters.
TEST (Progress, TheLineIsCutToTheTerminalsWidth)
{
    std::ostringstream out;
    Progress p (out, Progress::Mode::terminal, [] { return 0.0; }, 12);
    p.fraction ("décodage é.mp3", 0.5);
    EXPECT_EQ (screen (out.str()).back(), "décodage é.");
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
