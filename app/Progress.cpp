/*
 * Writes progress reports to a given stream as plain lines, as one redrawn terminal line, or not
 * at all. In lines mode, count and fraction print for themselves and drop repeats; otherwise they
 * pass their text to update, which does nothing outside terminal mode. There update holds back
 * redraws that come too soon, and endLine writes any text held back before closing the line. The
 * four reporting calls take the mutex, while update and endLine rely on the caller holding it.
 */
#include "app/Progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include <unistd.h>

namespace parloapp
{
bool Progress::stderrIsTerminal()
{
    const char* term = std::getenv ("TERM");
    return ::isatty (STDERR_FILENO) == 1 && ! (term != nullptr && std::strcmp (term, "dumb") == 0);
}

Progress::Mode Progress::modeForStderr (bool quiet)
{
    return quiet ? Mode::quiet : stderrIsTerminal() ? Mode::terminal : Mode::lines;
}

Progress::Progress (std::ostream& stream, Mode m, Clock c) : out (stream), mode (m), clock (std::move (c))
{
    if (! clock)
        clock = [] { return std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count(); };
}

Progress::~Progress()
{
    // May still write to the stream, which is held by reference and so must outlive this object.
    finish();
}

std::string Progress::timeLeft (double seconds)
{
    // Rounding comes before the choice of format, so 59.6 becomes 60 and reads "about 1:00 left".
    const auto total = (long long) std::llround (std::max (0.0, seconds));
    char text[48];
    if (total < 60)
        std::snprintf (text, sizeof text, "about %lld s left", total);
    else if (total < 3600)
        std::snprintf (text, sizeof text, "about %lld:%02lld left", total / 60, total % 60);
    else
        std::snprintf (text, sizeof text, "about %lld:%02lld:%02lld left", total / 3600, total / 60 % 60, total % 60);
    return text;
}

void Progress::count (const std::string& name, int done, int total, const std::string& unit)
{
    const auto text = name + ": " + std::to_string (done) + " of " + std::to_string (total) + (unit.empty() ? "" : " " + unit);
    std::lock_guard<std::mutex> lock (mutex);
    if (mode == Mode::lines)
    {
        if (text != lastCount)
            out << text << "\n" << std::flush;
        lastCount = text;
        stage = name;
        return;
    }
    update (name, total > 0 ? (double) done / total : 0.0, text);
}

void Progress::fraction (const std::string& name, double done)
{
    done = std::clamp (std::isfinite (done) ? done : 0.0, 0.0, 1.0);
    // The small addition offsets floating-point error: 0.29 * 100 lands just below 29 and would
    // floor to 28.
    const int percent = (int) std::floor (done * 100.0 + 1e-9);
    std::lock_guard<std::mutex> lock (mutex);
    if (mode == Mode::lines)
    {
        if (name != stage)
        {
            stage = name;
            lastTen = 0;
        }
        // A jump over several steps prints one line with the actual percentage: 38 then 61 prints
        // "61%", and a following 65 prints nothing.
        if (percent / 10 > lastTen)
        {
            lastTen = percent / 10;
            out << name << ": " << percent << "%\n" << std::flush;
        }
        return;
    }
    update (name, done, name + ": " + std::to_string (percent) + "%");
}

void Progress::update (const std::string& name, double done, const std::string& text)
{
    if (mode != Mode::terminal)
        return;
    const double now = clock();
    if (name != stage)
    {
        // Must run before the new text replaces pending, which still holds the old stage's last
        // state.
        endLine();
        stage = name;
        stageStart = now;
    }
    if (! lineOpen)
    {
        // A negative time means nothing is drawn yet, so the first text of a new line skips the
        // redraw limit.
        lastDraw = -1.0;
        drawn.clear();
    }

    std::string line = text;
    const double elapsed = now - stageStart;
    // Assumes the rate so far continues: 10 s for a fraction of 0.25 gives 10 / 0.25 * 0.75 = 30 s
    // left.
    if (done < 1.0 && done >= etaAfterFraction && elapsed >= etaAfterSeconds)
        line += ", " + timeLeft (elapsed / done * (1.0 - done));
    pending = line;
    if (line == drawn || (lastDraw >= 0.0 && now - lastDraw < redrawSeconds))
        return; // drawn by a later call, or when the stage ends
    out << "\r" << line << "\x1b[K" << std::flush;
    drawn = line;
    lastDraw = now;
    lineOpen = true;
}

void Progress::endLine()
{
    if (mode != Mode::terminal || ! lineOpen)
        return;
    if (pending != drawn)
        out << "\r" << pending << "\x1b[K";
    out << "\n" << std::flush;
    lineOpen = false;
    drawn.clear();
    pending.clear();
}

void Progress::note (const std::string& line)
{
    std::lock_guard<std::mutex> lock (mutex);
    if (mode == Mode::quiet)
        return;
    endLine();
    out << line << "\n" << std::flush;
}

void Progress::finish()
{
    std::lock_guard<std::mutex> lock (mutex);
    endLine();
    // With the name cleared, a later stage of the same name starts its timing afresh; note keeps
    // the name, so timing runs on.
    stage.clear();
}
} // namespace parloapp
