/*
 * Derives settings from the levels of the lanes. choose() first sets the threshold from how far
 * each lane's levels spread, then passes the settings with that threshold to lilt::decideSpeakers,
 * whose leak values between lanes set the turn-down. A turn-down that could not be measured keeps
 * its current value. The sentence comes last, from the finished settings.
 */
#include "plugin/AutoSettings.h"

#include "dsp/SpeakerDecision.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>

namespace liltauto
{
const std::string& nothingToListenTo()
{
    static const std::string text = "Nothing to listen to yet: play the project for a moment, so Parlo can read the audio.";
    return text;
}

float thresholdForSpan (float spanDb)
{
    // A span of 20 dB gives 10; spans under 12 give 6, spans over 28 give 14.
    return std::clamp (spanDb * 0.5f, 6.0f, 14.0f);
}

float rangeForLeak (float leakDb)
{
    // Halves round away from zero: 13.5 becomes 14.
    return std::clamp ((float) std::round (2.0 + (double) leakDb), 6.0f, 16.0f);
}

Choice choose (const lilt::Lilts& lilts, const lilt::Settings& current)
{
    Choice choice;
    auto& s = choice.settings;
    s = current;
    s.amount = 1.0f;
    s.attack = 120.0f;
    s.hold = 250.0f;

    std::vector<std::vector<float>> levels;
    for (const auto& lane : lilts.lanes)
        levels.push_back (lane.levels);
    const auto n = levels.size();

    if (n > 0 && ! levels[0].empty())
    {
        std::vector<float> floors (n), spans (n);
        for (size_t i = 0; i < n; ++i)
        {
            floors[i] = lilt::percentileDb (levels[i], 0.1f);
            const float high = lilt::percentileDb (levels[i], 0.9f);
            // The span is at least 6 dB, even where levels hardly vary: floor -60 and high -57
            // give 6, not 3.
            spans[i] = std::max (floors[i] + 6.0f, high) - floors[i];
        }
        auto sortedSpans = spans;
        std::sort (sortedSpans.begin(), sortedSpans.end());
        // For an even count this is the upper of the two middle spans: 14 and 24 give 24, so a
        // threshold of 12.
        s.threshold = thresholdForSpan (sortedSpans[n / 2]);

        if (n >= 2)
        {
            // 80 ms counted in level steps: steps of 0.02 s give 4, while steps of 0.2 s round to
            // 0 and are raised to 1.
            auto radius = std::lround (80.0 / (lilts.stepSeconds * 1000.0));
            if (radius < 2)
                radius = 1;

            std::vector<std::vector<float>> bridged;
            for (const auto& l : levels)
                bridged.push_back (lilt::bridgeLevels (l, (int) radius));

            const auto decision = lilt::decideSpeakers (bridged, floors, std::vector<float> (n, 0.0f), s, nullptr);

            std::vector<float> collected;
            // Each direction of a pair has its own entry, so two lanes can add two values.
            for (size_t j = 0; j < n; ++j)
                for (size_t k = 0; k < n; ++k)
                    if (j != k && decision.leakMeasured[j * n + k] != 0)
                        collected.push_back (decision.leakDb[j * n + k]);

            // Values that are not numbers sort last; a median that is not a number measures nothing.
            std::sort (collected.begin(), collected.end(), [] (float a, float b)
            {
                // A plain a < b with NaN among the values breaks the strict weak ordering
                // std::sort requires.
                if (std::isnan (a) || std::isnan (b))
                    return ! std::isnan (a) && std::isnan (b);
                return a < b;
            });

            if (! collected.empty() && ! std::isnan (collected[collected.size() / 2]))
            {
                choice.leakMeasured = true;
                choice.leakDb = collected[collected.size() / 2];
                s.range2 = rangeForLeak (choice.leakDb);
            }
        }
        // Set for a single lane too, unlike range2, which then stays as it was.
        s.idle2 = -6.0f;
        s.release2 = 700.0f;
    }

    choice.message = sentence (choice, false, false);
    return choice;
}

std::string sentence (const Choice& choice, bool rangeGiven, bool thresholdGiven)
{
    const auto& s = choice.settings;
    juce::String message = "Auto: others turned down " + juce::String (juce::roundToInt (s.range2)) + " dB";
    if (rangeGiven)
        message << " (as given)";
    else if (choice.leakMeasured)
        message << " (your mics leak about " << juce::roundToInt (choice.leakDb) << " dB into each other)";
    else
        message << " (there was not enough of one person talking alone to measure the leakage)";
    message << ", speech threshold " << juce::String (s.threshold, 1) << " dB" << (thresholdGiven ? " (as given)." : ".");
    return message.toStdString();
}
} // namespace liltauto
