#pragma once

// The limits of the user settings: what the window's controls and the command line allow, and
// what every setting read from a file (the document archive, a state file, the defaults file) is
// checked against.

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
    float fallback;       // the factory setting
    const char* unit;     // "dB", "ms"
};

/** The four settings people choose, in the window's order of the command line's options. */
const std::array<SettingLimit, 4>& settingLimits();

/** True when value is a finite number within the limit. */
bool withinLimit (const SettingLimit& limit, float value);

/** settings with every value outside its limits (or not a number) replaced by its factory
    setting; amount, a factor, must lie in 0 to 1. One sentence per replaced value goes to notes
    (when given), naming where the value came from: "<from>: turn down others -100 dB is outside
    3 to 24 dB; 10 dB is used instead." */
Settings checkedSettings (Settings settings, const std::string& from, std::vector<std::string>* notes);
} // namespace lilt
