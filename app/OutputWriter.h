#pragma once

// One writer for every file parlo mix writes: WAV (16-bit with TPDF dither, 24-bit, 32-bit
// float), FLAC (24-bit) and MP3 (libmp3lame, constant bit rate, with a LAME info tag so decoders
// drop the encoder's delay and padding and give back exactly the samples written).
//
// MP3 encoding is the slow part of any output: lame takes 15 to 25 s of one core per hour of
// mono (more for stereo), on the writer's own thread.
//
// A writer writes to a temporary file beside its target, named after it, this process and a
// random part, so two runs into one folder never share one. Nothing appears under the target's
// name until an OutputTransaction (or commit(), a transaction of this file alone) puts the
// finished file in place; destroying a writer whose file was not handed over removes its
// temporary. A failed write (a full disk) is kept: ok() turns false, error() says why, and
// commit() refuses.

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace parloapp
{
enum class SampleFormat
{
    pcm16,   // WAV, 16-bit, TPDF dither of 1 LSB peak (2 LSB peak to peak)
    pcm24,   // WAV, 24-bit, rounded
    float32, // WAV, 32-bit float, the samples as they are
    flac24,  // FLAC, 24-bit, rounded, compression level 5
    mp3      // MP3, constant bit rate
};

struct OutputFormat
{
    SampleFormat sample = SampleFormat::pcm24;
    int bitrateKbps = 0; // MP3 only; 0 takes defaultMp3BitrateKbps
};

/** Reads the value of --format: "16", "24", "float" or "flac". False with one sentence. */
bool parseSampleFormat (const std::string& text, SampleFormat& format, std::string& error);

/** ".wav", ".flac" or ".mp3". */
const char* fileExtension (SampleFormat format);

/** Every bit rate (kbit/s) some MP3 sample rate takes at a constant bit rate. Which ones a file
    can have depends on its rate: 32 to 320 at 32, 44.1 and 48 kHz; 8 to 160 at 16, 22.05 and
    24 kHz; 8 to 64 at 8, 11.025 and 12 kHz; of those, the low ones whose first frame cannot hold
    lame's info tag are left out (below 64 at 48 kHz, for one). */
inline constexpr int mp3BitratesKbps[] = { 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 192, 224, 256, 320 };

/** Reads the value of --bitrate: one of mp3BitratesKbps. False with one sentence. Whether the
    mix's sample rate takes it is for mp3BitrateError, once the rate is known. */
bool parseMp3Bitrate (const std::string& text, int& kbps, std::string& error);

/** The rate (Hz) an MP3 of audio at sampleRate is encoded at: the rate itself when MP3 has it,
    else the highest MP3 rate below it (lame resamples); 0 below 8000 Hz. */
int mp3SampleRateFor (double sampleRate);

/** 128 kbit/s for mono, 192 for stereo, or the highest the MP3's rate allows when lower. */
int defaultMp3BitrateKbps (double sampleRate, int numChannels);

/** Empty when an MP3 of this audio can have kbps (0: the default); else one sentence that says
    which bit rates it can have. Check it before rendering, so a refusal costs nothing. */
std::string mp3BitrateError (int kbps, double sampleRate, int numChannels);

struct WriterStatus;
struct OutputEncoder;
class BlockQueue;

class OutputWriter
{
public:
    /** Creates the temporary file and starts the file. Check ok(). */
    OutputWriter (const juce::File& target, double sampleRate, int numChannels, OutputFormat format = {});

    /** Removes the temporary unless the file was committed. */
    ~OutputWriter();

    OutputWriter (const OutputWriter&) = delete;
    OutputWriter& operator= (const OutputWriter&) = delete;

    /** False once anything failed: opening, encoding, writing, finishing. */
    bool ok() const;

    /** One sentence naming the file when ok() is false; empty while it is true. */
    std::string error() const;

    /** Appends numSamples samples of every channel (the buffer has at least numChannels). A
        failure is kept for ok(); later writes do nothing. MP3 and FLAC encode on a thread of
        their own, so this returns once the samples are queued; a failure there shows in ok()
        a little later and in finish() for certain. */
    void write (const juce::AudioBuffer<float>& buffer, int numSamples);
    void write (const float* const* channels, int numSamples);

    /** Ends the file under its temporary name: encoder tail, headers, MP3 info tag. The file
        can then be read (temporary()); further writes are refused. False with error(). */
    bool finish();

    /** finish(), then forces the file to the disk (fsync), for a caller that puts it in place
        itself. False with error(). */
    bool finishOnDisk() { return finish() && syncToDisk(); }

    /** Puts this file alone in place with an OutputTransaction. False with error(), and the
        temporary stays for the destructor. */
    bool commit();

    /** The temporary was put in place (or is a commit's to finish); the writer leaves it. */
    void handedOver();

    const juce::File& target() const { return finalFile; }
    const juce::File& temporary() const { return tempFile; }
    int numChannels() const { return channels; }
    int64_t samplesWritten() const { return written; }

private:
    bool syncToDisk();

    juce::File finalFile, tempFile;
    int channels = 0;
    int fd = -1;
    int64_t written = 0;
    bool finished = false, committed = false;
    std::shared_ptr<WriterStatus> status;
    std::unique_ptr<OutputEncoder> encoder;
    std::unique_ptr<BlockQueue> background;
};
} // namespace parloapp
