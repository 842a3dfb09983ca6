#pragma once

// The sentences the file readers tell the user, and the limits they are checked against.

#include <juce_core/juce_core.h>

#include <cstdint>

namespace parlohost::reading
{
juce::String quoted (const juce::File& file);
juce::String hertz (double rate);
/** A time as h:mm:ss.mmm or m:ss.mmm. */
juce::String clockTime (double seconds);
juce::String duration (double seconds);
juce::String lengthText (int64_t samples, double rate);

bool rateIsPlayable (double rate);
juce::String unplayableRate (const juce::File& file, double rate);
juce::String notAudio (const juce::File& file);
juce::String noAudio (const juce::File& file);

constexpr int maximumChannels = 256;
constexpr double maximumHours = 24.0; // a decode stops there, so a hostile file cannot fill the disk

juce::String tooManyChannels (const juce::File& file, int channels);

/** False with one sentence when the file has more channels or another rate than Parlo reads. */
bool shapeIsReadable (const juce::File& file, int channels, double rate, juce::String& error);

juce::String cannotRead (const juce::File& file, int errorNumber);
/** The system's words for an error number, as they go inside a sentence. */
juce::String errorText (int errorNumber);
/** A decode that stopped at maximumHours. */
juce::String readsFirstHours (const juce::File& file);
/** A file whose audio ends before its header says, both as times from its start. */
juce::String endsEarly (const juce::File& file, double endSeconds, double statedSeconds);
} // namespace parlohost::reading
