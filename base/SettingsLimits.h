#pragma once

// The user settings in one table: each one's name, meaning, unit, limits, step and command-line
// option. The window's controls, the command line's parsing and help, and the checks of every
// setting read from a file (the document archive, a state file, the defaults file) all take them
// from here; the factory setting is the Settings record's own.

#include "base/Records.h"

#include <array>
#include <string>
#include <vector>

namespace lilt
{
struct SettingLimit
{
    float Settings::*field;
    const char* name;     // as people read it: "turn down others"
    const char* option;   // the command line's option: "--range"
    float lo, hi;         // inclusive
    float fallback;       // the factory setting (Settings' default)
    const char* unit;     // "dB", "ms"
    float step;           // what the window's control moves by
    float skew;           // the window's control: 1 is linear, below 1 gives the low end more room
    const char* meaning;  // one line for the help: "how far the other mics go down while someone talks"
};

/** The four settings people choose, in the window's order of the command line's options. */
const std::array<SettingLimit, 4>& settingLimits();

/** The row of field; every setting of the table has one. */
const SettingLimit& settingLimit (float Settings::*field);

/** True when value is a finite number within the limit. */
bool withinLimit (const SettingLimit& limit, float value);

/** settings with every value outside its limits (or not a number) replaced by its factory
    setting; amount, a factor, must lie in 0 to 1. One sentence per replaced value goes to notes
    (when given), naming where the value came from: "<from>: turn down others -100 dB is outside
    3 to 24 dB; 10 dB is used instead." */
Settings checkedSettings (Settings settings, const std::string& from, std::vector<std::string>* notes);
} // namespace lilt
