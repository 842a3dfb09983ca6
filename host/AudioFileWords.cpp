/*
 * Builds the sentences and number formats that the readers show the user, and checks channel
 * counts and rates against the limits. The smaller helpers format one value and the sentence
 * builders join them, so a change to quoted, hertz or clockTime shows in each message that uses
 * it. shapeIsReadable joins check and wording: it picks the sentence for the first limit broken.
 */
#include "host/AudioFileWords.h"

#include "host/AudioFile.h"

#include <cerrno>
#include <cmath>
#include <cstring>

namespace parlohost::reading
{
juce::String quoted (const juce::File& file) { return "'" + file.getFullPathName() + "'"; }

juce::String hertz (double rate)
{
    // Whole rates print without decimals, 44100.0 as 44100 Hz but 44100.5 as 44100.500 Hz; the
    // size bound keeps the cast within 64 bits.
    if (std::isfinite (rate) && std::abs (rate) < 1.0e15 && rate == std::floor (rate))
        return juce::String ((juce::int64) rate) + " Hz";
    return juce::String (rate, 3) + " Hz";
}

juce::String clockTime (double seconds)
{
    // Rounding to milliseconds before splitting lets carries work: 59.9996 s becomes 60000 ms and
    // prints 1:00.000. Negative times count as 0.
    const auto ms = (long long) std::llround (std::max (0.0, seconds) * 1000.0);
    const auto h = ms / 3600000, m = ms / 60000 % 60, s = ms / 1000 % 60, f = ms % 1000;
    if (h > 0)
        return juce::String::formatted ("%lld:%02lld:%02lld.%03lld", h, m, s, f);
    return juce::String::formatted ("%lld:%02lld.%03lld", m, s, f);
}

juce::String duration (double seconds)
{
    // 9.5 gives 9.500 s, 12.34 gives 12.3 s.
    return juce::String (seconds, seconds < 10.0 ? 3 : 1) + " s";
}

juce::String lengthText (int64_t samples, double rate)
{
    return clockTime ((double) samples / rate) + " (" + juce::String (samples) + " samples)";
}

// Both limits are included; NaN and infinity fail.
bool rateIsPlayable (double rate) { return std::isfinite (rate) && rate >= minimumSampleRate && rate <= maximumSampleRate; }

juce::String unplayableRate (const juce::File& file, double rate)
{
    return quoted (file) + " has a sample rate of " + hertz (rate) + ", which Parlo cannot read (it reads "
           + hertz (minimumSampleRate) + " to " + hertz (maximumSampleRate) + ").";
}

juce::String notAudio (const juce::File& file) { return "The file " + quoted (file) + " is not an audio file Parlo can read."; }
juce::String noAudio (const juce::File& file) { return "The file " + quoted (file) + " holds no audio."; }

juce::String tooManyChannels (const juce::File& file, int channels)
{
    return quoted (file) + " has " + juce::String (channels) + " channels; Parlo reads at most " + juce::String (maximumChannels) + ".";
}

bool shapeIsReadable (const juce::File& file, int channels, double rate, juce::String& error)
{
    // Channels are tested first, so a file that breaks both limits gets the channel sentence;
    // error is untouched on success.
    if (channels > maximumChannels)
        error = tooManyChannels (file, channels);
    else if (! rateIsPlayable (rate))
        error = unplayableRate (file, rate);
    else
        return true;
    return false;
}

juce::String cannotRead (const juce::File& file, int errorNumber)
{
    if (errorNumber == EACCES || errorNumber == EPERM)
        return quoted (file) + " cannot be read (permission denied).";
    return quoted (file) + " cannot be read (" + errorText (errorNumber) + ").";
}

juce::String errorText (int errorNumber)
{
    return juce::String (std::strerror (errorNumber)).toLowerCase();
}

juce::String readsFirstHours (const juce::File& file)
{
    return quoted (file) + " is longer than " + juce::String ((int) maximumHours) + " hours; Parlo reads its first " + juce::String ((int) maximumHours) + " hours.";
}

juce::String endsEarly (const juce::File& file, double endSeconds, double statedSeconds)
{
    return "The file " + quoted (file) + " ends at " + clockTime (endSeconds) + ", earlier than its header says (" + clockTime (statedSeconds)
           + "); it was probably cut short.";
}
} // namespace parlohost::reading
