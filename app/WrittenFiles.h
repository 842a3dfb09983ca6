#pragma once

// What parlo mix says about the files it wrote is measured on the files themselves: each one
// read back as a player reads it (an MP3 through ffmpeg's decoder, with the encoder's delay
// and padding dropped) and measured by libebur128. An MP3 of a mix that must stay under a
// true-peak ceiling is checked that way and, where the encoder's ringing went over, encoded
// again from the mix through a limiter aimed lower by what went over.

#include "app/OutputWriter.h"

#include <juce_core/juce_core.h>

#include <limits>
#include <memory>
#include <string>

namespace parloapp
{
struct WrittenLoudness
{
    double lufs = -std::numeric_limits<double>::infinity();         // integrated (EBU R128)
    double rangeLu = 0.0;                                           // loudness range
    double truePeakDbtp = -std::numeric_limits<double>::infinity(); // libebur128's, 4x oversampled below 96 kHz
    double seconds = 0.0;
};

/** Reads a finished file back and measures it. False with one sentence. */
bool measureWrittenFile (const juce::File& file, WrittenLoudness& measured, std::string& error);

/** What the MP3 ceiling check did. */
struct Mp3CeilingOutcome
{
    WrittenLoudness mp3;    // of the MP3 finally kept
    int encodings = 1;      // 1: the first encoding was already under the ceiling
    float aimedDbtp = 0.0f; // the limiter's ceiling for the kept MP3's encoding
    float gainDb = 0.0f;    // and the gain before it
};

/** The MP3 (finished, under its temporary name) decoded back must peak at most ceilingDbtp -
    mp3CeilingMarginDb. Where it does not, the mix (finished, lossless, at sampleRate) is
    encoded again through a TruePeakLimiter aimed lower by the overshoot, which keeps the
    loudness where the encoder rings over the mix's own peaks. Where that does not bring the
    peak down (the encoder's low-pass and quantisation raise samples the limiter never saw as
    peaks), the next encodings lower the whole MP3 by the overshoot instead: an encoder's error
    scales with its input, so that lands, at the cost of as many tenths of a dB of loudness.
    Up to maxMp3Encodings in all; mp3 is then replaced by the new writer (finished and on the
    disk). False with one sentence. */
bool keepMp3UnderCeiling (const juce::File& mix, double sampleRate, float ceilingDbtp, std::unique_ptr<OutputWriter>& mp3,
                          int bitrateKbps, Mp3CeilingOutcome& outcome, std::string& error);

inline constexpr float mp3CeilingMarginDb = 0.1f; // room for other decoders' and meters' rounding
inline constexpr int maxMp3Encodings = 4;
} // namespace parloapp
