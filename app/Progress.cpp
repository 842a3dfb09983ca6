/*
 * Turns the reports of running jobs into one self-redrawing terminal line, into plain log lines,
 * or into nothing. Calls that touch the state lock the mutex, and the private helpers count on it
 * being held: it is not recursive, so a helper must not call a public method that locks. On a
 * terminal a report passes through update(), which records the stage, moves the place in the plan
 * and draws. In lines mode the reports print directly and remember only enough to skip repeats.
 */
#include "app/Progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>

#include <sys/ioctl.h>
#include <unistd.h>

namespace parloapp
{
bool Progress::stderrIsTerminal()
{
    // An unset TERM still counts as a terminal; only the value "dumb" rules one out.
    const char* term = std::getenv ("TERM");
    return ::isatty (STDERR_FILENO) == 1 && ! (term != nullptr && std::strcmp (term, "dumb") == 0);
}

Progress::Mode Progress::modeForStderr (bool quiet)
{
    return quiet ? Mode::quiet : stderrIsTerminal() ? Mode::terminal : Mode::lines;
}

int Progress::stderrColumns()
{
    winsize size {};
    if (::ioctl (STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    // The fallback when the ioctl fails or reports no width. Text that is not a number gives 0 and
    // negative values are raised to 0, which lineAt() takes as no limit.
    const char* columns = std::getenv ("COLUMNS");
    return columns != nullptr ? std::max (0, std::atoi (columns)) : 0;
}

Progress::Progress (std::ostream& stream, Mode m, Clock c, int width) : out (stream), mode (m), clock (std::move (c)), columns (width)
{
    if (! clock)
        clock = [] { return std::chrono::duration<double> (std::chrono::steady_clock::now().time_since_epoch()).count(); };
}

Progress::~Progress()
{
    finish();
}

std::string Progress::timeLeft (double seconds)
{
    // Rounded before the form is chosen, so 59.6 s reads "about 1:00 left" and never "about 60 s
    // left". 3723 s gives 1, 62 % 60 = 2 and 3: "about 1:02:03 left".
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

void Progress::plan (std::vector<Step> newSteps)
{
    std::lock_guard<std::mutex> lock (mutex);
    steps = std::move (newSteps);
    planStart = clock();
    // No step has been reached yet. Together with bestDone below, this restarts the run's
    // progress, the one place where it can fall.
    step = -1;
    part = 0;
    partName.clear();
    bestDone = 0.0;
}

void Progress::count (const std::string& name, int done, int total, const std::string& unit, double within)
{
    const auto text = name + ": " + std::to_string (done) + " of " + std::to_string (total) + (unit.empty() ? "" : " " + unit);
    std::lock_guard<std::mutex> lock (mutex);
    if (mode == Mode::lines)
    {
        if (text != lastCount)
            out << text << "\n" << std::flush;
        lastCount = text;
        stageName = name;
        return;
    }
    // A negative within means that none was given, so the count decides; a total of 0 counts as no
    // progress. The finite check comes before the clamp because std::clamp would let NaN through.
    const double f = within >= 0.0 ? within : total > 0 ? (double) done / total : 0.0;
    update (name, std::clamp (std::isfinite (f) ? f : 0.0, 0.0, 1.0), text);
}

void Progress::fraction (const std::string& name, double done)
{
    done = std::clamp (std::isfinite (done) ? done : 0.0, 0.0, 1.0);
    // The jobs say how far they are in single precision: 7 steps of 10 are 0.7f, a little under
    // 0.7, and still 70 %.
    const int percent = (int) std::floor (done * 100.0 + 1e-5);
    std::lock_guard<std::mutex> lock (mutex);
    if (mode == Mode::lines)
    {
        if (name != stageName)
        {
            stageName = name;
            lastTen = 0;
        }
        // Prints when a new ten is reached, with the actual percentage: 38 then 43 prints "43%". A
        // jump from 18 to 52 prints one line, and a fall prints none.
        if (percent / 10 > lastTen)
        {
            lastTen = percent / 10;
            out << name << ": " << percent << "%\n" << std::flush;
        }
        return;
    }
    update (name, done, name + ": " + std::to_string (percent) + "%");
}

void Progress::stage (const std::string& name)
{
    std::lock_guard<std::mutex> lock (mutex);
    if (mode == Mode::lines && name != stageName)
        out << name << "\n" << std::flush;
    if (mode == Mode::lines)
        stageName = name;
    else
        update (name, 0.0, name);
}

void Progress::update (const std::string& name, double done, const std::string& text)
{
    // Only terminal mode goes further, so in the other modes the plan never advances and
    // doneOfRun() stays 0.
    if (mode != Mode::terminal)
        return;
    const double now = clock();
    const bool newStage = name != stageName;
    if (newStage)
    {
        stageName = name;
        stageStart = now;
    }
    stageDone = done;
    stageText = text;
    advancePlan (name, done);
    draw (now, newStage);
}

void Progress::advancePlan (const std::string& name, double done)
{
    // The search starts at the current step, so the run only moves forward in the plan. A name
    // that matches no step from here on leaves the place and bestDone as they were.
    for (int k = std::max (step, 0); k < (int) steps.size(); ++k)
    {
        const auto& s = steps[(size_t) k].stage;
        // Comparing one character past the stage name demands the space: "cleaning" takes
        // "cleaning Host" but not "cleanings".
        if (name != s && name.compare (0, s.size() + 1, s + " ") != 0)
            continue;
        if (k != step)
        {
            step = k;
            part = 0;
            partName = name;
        }
        else if (name != partName)
        {
            // A new name within the same step starts its next part. More names than planned stay
            // in the last part, so the step never exceeds its share.
            part = std::min (part + 1, std::max (1, steps[(size_t) k].parts) - 1);
            partName = name;
        }
        const auto parts = std::max (1, steps[(size_t) k].parts);
        double before = 0.0, total = 0.0;
        for (int j = 0; j < (int) steps.size(); ++j)
        {
            const auto share = std::max (0.0, steps[(size_t) j].share);
            before += j < k ? share : 0.0;
            total += share;
        }
        // With shares 10, 30 and 60, halfway through the second of two parts of step 1, this is
        // (10 + 30 * 1.5 / 2) / 100 = 0.325. The max keeps a lower report from moving the run
        // back.
        const auto share = std::max (0.0, steps[(size_t) k].share);
        if (total > 0.0)
            bestDone = std::max (bestDone, std::min (1.0, (before + share * (part + done) / parts) / total));
        return;
    }
}

double Progress::runDone() const
{
    return steps.empty() ? 0.0 : bestDone;
}

double Progress::doneOfRun()
{
    std::lock_guard<std::mutex> lock (mutex);
    return runDone();
}

std::string Progress::lineAt (double now) const
{
    std::string line = stageText;
    // The run's time left once a plan says what is ahead; before that the stage's own.
    const bool planned = ! steps.empty();
    const double done = planned ? runDone() : stageDone;
    const double elapsed = now - (planned ? planStart : stageStart);
    // Assumes the pace so far holds: 30 s for a quarter of the work gives 30 / 0.25 * 0.75 = 90 s
    // left. The minimum fraction also keeps the division away from zero.
    if (done < 1.0 && done >= etaAfterFraction && elapsed >= etaAfterSeconds)
        line += ", " + timeLeft (elapsed / done * (1.0 - done));

    if (columns > 0)
    {
        // At most columns - 1 characters (UTF-8: bytes that do not continue one), so the cursor
        // never moves to a next row.
        int characters = 0;
        // The cut falls on the first byte of a character, so no UTF-8 sequence is split. The time
        // left stands at the end of the line and is lost first.
        for (size_t i = 0; i < line.size(); ++i)
            if (((unsigned char) line[i] & 0xc0) != 0x80 && ++characters > columns - 1)
            {
                line.resize (i);
                break;
            }
    }
    return line;
}

void Progress::draw (double now, bool force)
{
    const auto line = lineAt (now);
    // A forced draw skips the time limit but not the check for an unchanged line. A negative
    // lastDraw means nothing is on screen, so the next line is drawn at once.
    if (line == drawn || (! force && lastDraw >= 0.0 && now - lastDraw < redrawSeconds))
        return; // a later update draws it
    out << "\r" << line << "\x1b[K" << std::flush;
    drawn = line;
    lastDraw = now;
    lineOpen = true;
}

void Progress::above (const std::string& line)
{
    // Overwrites the progress line, clears what a shorter text leaves of it, and repeats the old
    // line on the next row without a newline, so the carriage return still reaches it.
    if (mode == Mode::terminal && lineOpen)
        out << "\r" << line << "\x1b[K\n" << drawn << std::flush;
    else
        out << line << "\n" << std::flush;
}

void Progress::note (const std::string& line)
{
    std::lock_guard<std::mutex> lock (mutex);
    if (mode != Mode::quiet)
        above (line);
}

void Progress::print (const std::string& line)
{
    std::lock_guard<std::mutex> lock (mutex);
    above (line);
}

void Progress::clearLine()
{
    if (mode == Mode::terminal && lineOpen)
        out << "\r\x1b[K" << std::flush;
    lineOpen = false;
    // Forgetting the text and the time lets the next draw() show even the same line again. A
    // second call prints nothing, so finish() can be followed by the destructor.
    drawn.clear();
    lastDraw = -1.0;
}

void Progress::finish()
{
    std::lock_guard<std::mutex> lock (mutex);
    clearLine();
    // With no current stage, a later report under the same name counts as a new one.
    stageName.clear();
    stageText.clear();
}
} // namespace parloapp
