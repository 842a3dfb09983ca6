/*
 * Holds the table of adjustable settings and checks values against it. Rows refer to their
 * Settings field by member pointer, so one loop can test and replace them all. Fallbacks come from
 * a default-constructed Settings, so the defaults are written in one place.
 */
#include "base/SettingsLimits.h"

#include <cassert>
#include <cmath>
#include <sstream>

namespace lilt
{
const std::array<SettingLimit, 4>& settingLimits()
{
    // Must be initialised before limits, whose rows copy its values.
    static const Settings factory;
    static const std::array<SettingLimit, 4> limits { {
        { &Settings::range2, "turn down others", "--range", 3.0f, 24.0f, factory.range2, "dB", 0.5f, 1.0f,
          "how far the other mics go down while someone talks" },
        { &Settings::idle2, "between talkers", "--between", -24.0f, 0.0f, factory.idle2, "dB", 0.5f, 1.0f,
          "where the other mics sit in pauses" },
        { &Settings::threshold, "speech starts at", "--threshold", 4.0f, 24.0f, factory.threshold, "dB", 0.5f, 1.0f,
          "how far above its own noise a mic must be to count as talking" },
        { &Settings::release2, "fade time", "--fade", 100.0f, 2000.0f, factory.release2, "ms", 1.0f, 0.5f,
          "how long the mics take to fade when the talker changes" },
    } };
    return limits;
}

const SettingLimit& settingLimit (float Settings::*field)
{
    for (const auto& limit : settingLimits())
        if (limit.field == field)
            return limit;
    // Reached for a field without a row, such as attack; with asserts off the caller gets the
    // first row.
    assert (false && "every setting has a row");
    return settingLimits().front();
}

bool withinLimit (const SettingLimit& limit, float value)
{
    return std::isfinite (value) && value >= limit.lo && value <= limit.hi;
}

namespace
{
std::string number (float v)
{
    std::ostringstream out;
    out << v;
    return out.str();
}
} // namespace

Settings checkedSettings (Settings s, const std::string& from, std::vector<std::string>* notes)
{
    for (const auto& limit : settingLimits())
    {
        // Refers into s, which was passed by value, so the caller's own settings stay unchanged.
        auto& value = s.*(limit.field);
        if (withinLimit (limit, value))
            continue;
        // The note quotes the rejected value, so it is built before the fallback overwrites it.
        if (notes != nullptr)
            notes->push_back (from + ": " + limit.name + " " + number (value) + " " + limit.unit + " is outside "
                              + number (limit.lo) + " to " + number (limit.hi) + " " + limit.unit + "; "
                              + number (limit.fallback) + " " + limit.unit + " is used instead.");
        value = limit.fallback;
    }
    // amount has no row in the table, so it is checked here and replaced without a note; NaN also
    // becomes 1.
    if (! (std::isfinite (s.amount) && s.amount >= 0.0f && s.amount <= 1.0f))
        s.amount = 1.0f;
    return s;
}
} // namespace lilt
