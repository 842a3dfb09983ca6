#pragma once

// One reader for every recording the session host opens, whatever its format.
//
// Uncompressed files (WAV, RF64, W64, AIFF, ... in integer or float PCM, A-law, mu-law) and
// FLAC at the session's rate are read in place through libsndfile, whose seeks are exact to
// the sample. Everything else (MP3, AAC, Ogg Vorbis or Opus, ADPCM, any rate other than the
// session's) is decoded once, in full, into a temporary store of 32-bit float samples at the
// session's rate, resampled by libsoxr on the way. The engine subtracts one mic from another,
// so a sample at a position is the same however and by whichever reader it is asked for.
//
// The temporary store is a file in the system's temporary folder ($TMPDIR, else /tmp) that no
// folder lists (O_TMPFILE, else unlinked the moment it is made): it leaves nothing behind, even
// when the process dies, and its space is freed once the audio and its last reader are gone.
//
// The work is split by job: host/AudioProbe (which library reads a file), host/SndfileReading
// (libsndfile, in place or in order), host/FfmpegDecoding (ffmpeg's libraries), host/Resampler
// (libsoxr), host/TempStore (the store, its writer and readers).

#include "host/SessionAudio.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace parlohost
{
/** What probing a file found. */
struct AudioFileInfo
{
    double sampleRate = 0.0;  // Hz, the file's own rate
    int numChannels = 0;
    int64_t numSamples = 0;   // per channel at sampleRate; for compressed formats it may be an estimate
    juce::String formatName;  // container and encoding, e.g. "WAV (Microsoft), Signed 24 bit PCM"
    bool readInPlace = false; // its samples can be read from the file itself at sampleRate
};

/** [any thread] Reads the file's headers only (for a compressed format, a few packets as
    well). Returns false with one sentence in error when the file is not audio Parlo can read. */
bool probeAudioFile (const juce::File& file, AudioFileInfo& info, juce::String& error);

/** An audio file opened for a session: name is the file name, sampleRate the session's rate.
    Readers made by createReader() may be used on different threads at once (each one by one
    thread at a time); the samples stay readable while a reader or this object lives. */
class AudioFile final : public SessionAudio
{
public:
    /** What the samples are read from: the file itself or the temporary store. */
    class Samples
    {
    public:
        virtual ~Samples() = default;
        /** [message thread] A new reader; null when the file can no longer be opened. */
        virtual std::unique_ptr<HostAudioReader> createReader() const = 0;
    };

    AudioFile (juce::File sourceFile, std::shared_ptr<const Samples> samplesToRead);

    /** [message thread] A reader giving every channel from any position; silence outside
        0..numSamples. Its readAudioSamples returns false only when the file (or the temporary
        store) can no longer be read, e.g. the file was cut short after it was opened. */
    std::unique_ptr<HostAudioReader> createReader() const override;

    juce::File file;
    juce::String formatName;
    double fileSampleRate = 0.0; // Hz, the file's own rate
    bool resampled = false;      // converted from fileSampleRate to sampleRate
    bool readInPlace = false;    // read from the file itself, else from the temporary store

private:
    std::shared_ptr<const Samples> samples;
};

/** The sample rates (Hz) Parlo reads and converts between. */
constexpr double minimumSampleRate = 1000.0;
constexpr double maximumSampleRate = 768000.0;

/** [any thread] Opens a file for a session at sessionRate (Hz): read in place when it can be,
    else decoded (and resampled) into a temporary store before this returns. warnings gets one
    sentence for each thing the user should know (a length clamped to the real file, damaged
    stretches played as silence; a conversion is no warning: resampled says it). progress, when given, is
    called on this thread with 0..1 during a decode. Returns null with one sentence in error;
    a failure leaves nothing behind. */
std::shared_ptr<AudioFile> openAudioFile (const juce::File& file, double sessionRate, std::vector<juce::String>& warnings,
                                          juce::String& error, const std::function<void (double)>& progress = {});
} // namespace parlohost
