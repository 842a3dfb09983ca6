#pragma once

// What parlo mix is doing, on standard error.
//
// On a terminal: one line for the whole run that redraws itself in place (carriage return, then
// clear to the end of the line), at most every 100 ms and at every change of stage: the stage, how
// far it is, and the time left. Once the run's plan is known (its stages and the share of the
// work each does), the time left is the whole run's: the work left, at the pace of the work done
// since the plan. Before that it is the stage's own. Lines that stay (warnings, notes) print above
// the line, which is drawn again under them; at the end of the run the line is cleared.
// Elsewhere (a pipe, a log file): plain lines, as a log wants them: "reading: 2 of 3 mics" at
// every change, "rendering: 40%" once per 10 %. Quiet: only the lines that print whatever the
// mode (warnings).
//
// The stream, the terminal choice, the clock and the width are given, so tests need no terminal.

#include <functional>
#include <iosfwd>
#include <mutex>
#include <string>
#include <vector>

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

    /** The width of the terminal on standard error, in columns; 0 when it is not known. */
    static int stderrColumns();

    /** Seconds on a steady clock. */
    using Clock = std::function<double()>;

    /** clock: the steady clock when empty. columns: a terminal line is cut to fit in them (0:
        never cut), so that it never wraps onto a second row the carriage return cannot reach. */
    Progress (std::ostream& out, Mode mode, Clock clock = {}, int columns = 0);

    /** Clears the line, as finish() does. */
    ~Progress();

    Progress (const Progress&) = delete;
    Progress& operator= (const Progress&) = delete;

    /** One stage of the run ahead and its share of the work: the seconds it is expected to take
        (only the ratios of the shares matter). A stage is known by its name, or by the start of
        its name before a space: "cleaning" covers "cleaning Host", then "cleaning Guest", each of
        its parts an equal piece of its share. */
    struct Step
    {
        std::string stage;
        double share = 0.0;
        int parts = 1;
    };

    /** The stages from here to the end of the run, in the order they run; a stage that does not
        come is passed over. The time left is the run's from now on. */
    void plan (std::vector<Step> steps);

    /** A stage counted in items: "reading: 2 of 3 mics". fraction, when given (0 to 1), says how
        far it is more finely than the count. */
    void count (const std::string& stage, int done, int total, const std::string& unit, double fraction = -1.0);

    /** A stage measured as a fraction from 0 to 1: "rendering: 40%". */
    void fraction (const std::string& stage, double done);

    /** A stage that cannot say how far it is ("finishing"). */
    void stage (const std::string& name);

    /** A line of its own ("picture: lanes.png"); nothing when quiet. */
    void note (const std::string& line);

    /** A line printed whatever the mode (a warning). */
    void print (const std::string& line);

    /** The run is over, or has failed: on a terminal the line is cleared. */
    void finish();

    /** The share of the run's work done, from 0 to 1, as the plan weighs it (0 without one). It
        never goes back. */
    double doneOfRun();

    /** "about 12 s left", "about 3:05 left", "about 1:02:03 left". */
    static std::string timeLeft (double seconds);

    /** Minimum time between two redraws of the terminal line, and how long the run (or, without a
        plan, the stage) must have gone on, and how far it must be, before a time left is shown. */
    static constexpr double redrawSeconds = 0.1, etaAfterSeconds = 2.0, etaAfterFraction = 0.03;

private:
    void update (const std::string& stage, double fractionDone, const std::string& text);
    void advancePlan (const std::string& stage, double fractionDone);
    double runDone() const;
    std::string lineAt (double now) const;
    void draw (double now, bool force);
    void above (const std::string& line);
    void clearLine();

    std::ostream& out;
    Mode mode;
    Clock clock;
    int columns;
    std::mutex mutex;

    std::string stageName;      // the current stage
    double stageStart = 0.0;    // clock time of its first update
    double stageDone = 0.0;     // how far it is
    std::string stageText;      // "rendering: 40%"
    int lastTen = 0;            // lines: the last 10 % step printed
    std::string lastCount;      // lines: the last count printed

    std::vector<Step> steps;    // the plan
    double planStart = 0.0;
    int step = -1, part = 0;    // where the run is in the plan
    std::string partName;
    double bestDone = 0.0;      // the run's work done, never going back

    bool lineOpen = false;      // terminal: the line is on screen
    double lastDraw = -1.0;
    std::string drawn;          // what the line shows
};
} // namespace parloapp
