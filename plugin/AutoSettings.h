#pragma once

// The automatic set-up behind the editor's Auto button: the speech threshold from how far each
// mic's speech rises above its background, how far the other mics go down from how much the mics
// leak into each other, and fixed pauses and fade. Pure; the processor stores the result.

#include "base/Records.h"

#include <string>

namespace liltauto
{
struct Choice
{
    lilt::Settings settings;
    bool leakMeasured = false;
    float leakDb = 0.0f;
    std::string message;
};

/** The message when there is nothing to listen to yet. */
const std::string& nothingToListenTo();

/** "Speech starts at" for the median span of speech over the floor: half of it, 6 to 14 dB. */
float thresholdForSpan (float spanDb);

/** "Turn down others" for a measured leak: 2 dB more, rounded, 6 to 16 dB. */
float rangeForLeak (float leakDb);

/** Settings chosen from the published lilts, starting from the current ones. The lilts must
    have at least one lane. */
Choice choose (const lilt::Lilts& lilts, const lilt::Settings& current);

/** The sentence for a choice whose settings were then partly set by the person: a turn-down or a
    threshold they gave is said to be theirs ("as given") instead of chosen. */
std::string sentence (const Choice& choice, bool rangeGiven, bool thresholdGiven);
} // namespace liltauto
