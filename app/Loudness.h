#pragma once

// Loudness for parlo mix: the targets the command line takes, and the pass that brings the mix
// to a target loudness under a true-peak ceiling with one gain and a look-ahead limiter whose
// gain curve every track shares, so the tracks still add up to the mix. The measuring and the
// limiting are the dsp folder's (LoudnessMeter, TruePeakLimiter, VoiceLevelling).
//
// The flow in parlo mix:
//   pass 1 renders every track into a PassTrack (in memory, or on the disk when memory is
//     short) while a LoudnessMeter on its own thread (MeterThread) follows the mix (and the
//     tracks, as side chain);
//   between the passes, LoudnessMeter::gainForTargetDb gives the gain that lands the limited
//     mix on the target (the plain difference, loudnessGainDb, falls short by what the limiter
//     takes off: up to 1 LU on peaky speech);
//   pass 2 (renderLoudnessPass) reads the tracks back, sums them into the mix again, limits
//     it, gives every track the same gain curve and writes the final files, which the caller
//     then commits together.

#include "app/OutputWriter.h"
#include "app/PassTracks.h"

#include "dsp/LoudnessMeter.h"
#include "dsp/TruePeakLimiter.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace parloapp
{
//==============================================================================
// What the command line may ask for. A mono file is measured as one channel (as libebur128 and
// ffmpeg do); played on two speakers it sounds 3 dB louder, which is why -19 LUFS mono and
// -16 LUFS stereo are the usual podcast pair.

inline constexpr float minLoudnessLufs = -70.0f, maxLoudnessLufs = 0.0f;
inline constexpr float minTruePeakDbtp = -20.0f, maxTruePeakDbtp = lilt::TruePeakLimiter::highestCeilingDbtp,
                       defaultTruePeakDbtp = lilt::TruePeakLimiter::defaultCeilingDbtp;

// The beginnings of the refusals; the parsers end them with ", not '5'."
inline constexpr const char* loudnessLimitsSentence = "The option --loudness takes a number from -70 to 0 LUFS (podcasts use -16 for stereo, -19 for mono)";
inline constexpr const char* truePeakLimitsSentence = "The option --true-peak takes a number from -20 to 0 dBTP (-1 leaves room for MP3 and AAC encoders)";

/** Reads the value of --loudness. False with one sentence. */
bool parseLoudnessTarget (const std::string& text, float& lufs, std::string& error);

/** Reads the value of --true-peak. False with one sentence. */
bool parseTruePeakCeiling (const std::string& text, float& dbtp, std::string& error);

//==============================================================================
// Pass 2.

struct LoudnessPass
{
    double sampleRate = 48000.0;
    float gainDb = 0.0f;
    float ceilingDbtp = defaultTruePeakDbtp;

    /** The tracks as pass 1 rendered them, finished, all of one length. */
    std::vector<PassTrack*> tracks;

    /** Where each track goes (same order as tracks); nullptr for none. */
    std::vector<OutputWriter*> trackOutputs;

    /** A gain (dB) per track, applied as it is read, before the sum (--level-voices); missing
        ones are 0 dB. */
    std::vector<float> trackGainsDb;

    /** The mix: the sum of the tracks, track channel min(c, channels - 1) into mix channel c
        (as parlo mix sums them). */
    int mixChannels = 1;
    std::vector<OutputWriter*> mixOutputs; // mix.wav, and the MP3 when asked for

    /** The meter that measured the mix in pass 1, for LoudnessOutcome::estimatedLufs. */
    const lilt::LoudnessMeter* meter = nullptr;

    /** Fraction done (0 to 1), from the thread that called renderLoudnessPass. */
    std::function<void (double)> progress;

    /** Threads to share the work with (the caller's included); 0: the machine's cores, at most 4. */
    int threads = 0;

    /** Whether pass 2 gives every track's memory back as it reads it (PassTrack::release):
        for the last pass over the tracks, which can then not be read again. */
    bool releaseTracks = false;
};

struct LoudnessOutcome
{
    float inputTruePeakDbtp = -std::numeric_limits<float>::infinity(); // of the mix and tracks after the gain, before limiting
    float maxReductionDb = 0.0f;                                         // deepest limiting
    double estimatedLufs = std::numeric_limits<double>::quiet_NaN();     // of the written mix, with a meter
    int64_t samples = 0;
    double seconds = 0.0;
};

/** Measures the mix pass 2 will make before its gain and limiter: reads the tracks
    with their trackGainsDb, sums them as pass 2 does and feeds the sum (and the tracks, as side
    chain) to meter, which must have been made for pass.mixChannels channels and the tracks'
    channels as side chain. Used when the tracks' gains were not known while pass 1 measured.
    False with one sentence. */
bool measurePassInput (const LoudnessPass& pass, lilt::LoudnessMeter& meter, std::string& error);

/** Runs pass 2: reads every track in large chunks, limits the mix, applies the same gain
    curve to every track on the other threads, writes every output (not committed: the caller
    commits them together). False with one sentence; the outputs are then to be dropped. */
bool renderLoudnessPass (const LoudnessPass& pass, LoudnessOutcome& outcome, std::string& error);
} // namespace parloapp
