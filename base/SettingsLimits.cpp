#include "base/SettingsLimits.h"

#include <cmath>
#include <sstream>

namespace lilt
{
const std::array<SettingLimit, 4>& settingLimits()
{
    static const std::array<SettingLimit, 4> limits { {
        { &Settings::range2, "turn down others", "--range", 3.0f, 24.0f, 10.0f, "dB" },
        { &Settings::idle2, "between talkers", "--between", -24.0f, 0.0f, -6.0f, "dB" },
        { &Settings::threshold, "speech starts at", "--threshold", 4.0f, 24.0f, 10.0f, "dB" },
        { &Settings::release2, "fade time", "--fade", 100.0f, 2000.0f, 700.0f, "ms" },
    } };
    return limits;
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
        auto& value = s.*(limit.field);
        if (withinLimit (limit, value))
            continue;
        if (notes != nullptr)
            notes->push_back (from + ": " + limit.name + " " + number (value) + " " + limit.unit + " is outside "
                              + number (limit.lo) + " to " + number (limit.hi) + " " + limit.unit + "; "
                              + number (limit.fallback) + " " + limit.unit + " is used instead.");
        value = limit.fallback;
    }
    if (! (std::isfinite (s.amount) && s.amount >= 0.0f && s.amount <= 1.0f))
        s.amount = 1.0f;
    return s;
}
} // namespace lilt
