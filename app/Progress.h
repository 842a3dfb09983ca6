#pragma once

// What parlo mix is doing, on standard error. On a terminal: one line per stage that redraws
// itself in place (carriage return, then clear to the end of the line) with the stage, how far
// it is and, once the rate so far says something, the time left; at most every 100 ms.
// Elsewhere (a pipe, a log file): plain lines, as a log wants them: "reading: 2 of 3 mics" at
// every change, "rendering: 40%" once per 10 %. Quiet: nothing at all.
//
// The stream, the terminal choice and the clock are given, so tests need no terminal.

#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>

namespace parloapp
{
class Progress
{
public:
    enum class Mode
    {
        quiet,
        lines,
        terminal
    };

    /** isatty on standard error, and TERM is not "dumb" (a terminal that cannot clear a line). */
    static bool stderrIsTerminal();

    /** quiet, else terminal or lines as stderrIsTerminal() says. */
    static Mode modeForStderr (bool quiet);

    /** Seconds on a steady clock. */
    using Clock = std::function<double()>;

    /** clock: the steady clock when empty. */
    Progress (std::ostream& out, Mode mode, Clock clock = {});

    /** Ends a redrawn line, as finish() does. */
    ~Progress();

    Progress (const Progress&) = delete;
    Progress& operator= (const Progress&) = delete;

    /** A stage counted in items: "reading: 2 of 3 mics". */
    void count (const std::string& stage, int done, int total, const std::string& unit);

    /** A stage measured as a fraction from 0 to 1: "rendering: 40%". */
    void fraction (const std::string& stage, double done);

    /** A line of its own ("analysing: who talks when", "picture: lanes.png"); on a terminal it
        ends the stage line first. */
    void note (const std::string& line);

    /** Ends the current stage: on a terminal, draws its last state and ends the line. */
    void finish();

    /** "about 12 s left", "about 3:05 left", "about 1:02:03 left". */
    static std::string timeLeft (double seconds);

    /** Minimum time between two redraws of the terminal line, and how long a stage must run
        (and how far it must be, as a fraction) before its time left is shown. */
    static constexpr double redrawSeconds = 0.1, etaAfterSeconds = 2.0, etaAfterFraction = 0.03;

private:
    void update (const std::string& stage, double fractionDone, const std::string& text);
    void endLine();

    std::ostream& out;
    Mode mode;
    Clock clock;
    std::mutex mutex;

    std::string stage;       // the current stage
    double stageStart = 0.0; // clock time of its first update
    int lastTen = 0;         // lines: the last 10 % step printed
    std::string lastCount;   // lines: the last count printed
    bool lineOpen = false;   // terminal: a status line is on screen
    double lastDraw = -1.0;
    std::string drawn, pending; // terminal: what the line shows, and the newest text
};
} // namespace parloapp
