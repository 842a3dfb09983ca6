/*
 * Checks finished audio files by decoding them again and, for an MP3 that peaks too high, encodes
 * the mix anew until one fits or the tries run out. Measuring and encoding both read through
 * parlohost::AudioFile, so the verdict rests on decoded samples, not on what was handed to the
 * encoder. The ceiling check measures the MP3 it was given, then loops: limit and encode the mix,
 * measure the result, keep it if its peak is lower. Failures return false or null with one
 * sentence in error.
 */
#include "app/WrittenFiles.h"

#include "dsp/TruePeakLimiter.h"
#include "host/AudioFile.h"

#include <ebur128.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace parloapp
{
namespace
{
std::string quoted (const juce::File& file)
{
    return "'" + file.getFullPathName().toStdString() + "'";
}

/** The file decoded at its own rate. */
std::shared_ptr<parlohost::AudioFile> openWritten (const juce::File& file, const juce::File& named, std::string& error)
{
    // The probe comes first because opening needs a rate, and passing the file's own avoids a
    // conversion that could shift the peaks. If the probe fails, audio stays null and why holds
    // its reason.
    parlohost::AudioFileInfo info;
    juce::String why;
    std::vector<juce::String> warnings;
    std::shared_ptr<parlohost::AudioFile> audio;
    if (parlohost::probeAudioFile (file, info, why))
        audio = parlohost::openAudioFile (file, info.sampleRate, warnings, why);
    if (audio == nullptr)
        error = "The written file " + quoted (named) + " cannot be read back (" + why.trimCharactersAtEnd (".").toStdString() + ").";
    return audio;
}
} // namespace

// On failure measured keeps what it held before; it is reset and filled only after the last block
// has been read.
bool measureWrittenFile (const juce::File& file, WrittenLoudness& measured, std::string& error)
{
    const auto audio = openWritten (file, file, error);
    if (audio == nullptr)
        return false;
    auto reader = audio->createReader();
    const int channels = audio->numChannels;
    // The mode flags decide which results can be asked for below: integrated loudness, range and
    // true peak. The library takes a whole-number rate, hence the rounding.
    auto* state = ebur128_init ((unsigned) channels, (unsigned long) std::lround (audio->sampleRate),
                                EBUR128_MODE_I | EBUR128_MODE_LRA | EBUR128_MODE_TRUE_PEAK);
    if (reader == nullptr || state == nullptr)
    {
        if (state != nullptr)
            ebur128_destroy (&state);
        error = "The written file " + quoted (file) + " cannot be read back.";
        return false;
    }
    constexpr int chunk = 65536;
    juce::AudioBuffer<float> block (channels, chunk);
    // Interleaved copy of the block, as libebur128 expects: in stereo, sample 3 of the right
    // channel lands at index 3 * 2 + 1 = 7.
    std::vector<float> frames ((size_t) (chunk * channels));
    bool ok = true;
    for (int64_t at = 0; ok && at < audio->numSamples; at += chunk)
    {
        const int n = (int) std::min<int64_t> (chunk, audio->numSamples - at);
        ok = reader->readAudioSamples (at, n, block.getArrayOfWritePointers());
        for (int c = 0; c < channels; ++c)
        {
            const float* x = block.getReadPointer (c);
            for (int i = 0; i < n; ++i)
                frames[(size_t) (i * channels + c)] = x[i];
        }
        ok = ok && ebur128_add_frames_float (state, frames.data(), (size_t) n) == EBUR128_SUCCESS;
    }
    if (ok)
    {
        measured = {};
        measured.seconds = (double) audio->numSamples / audio->sampleRate;
        double v = 0.0;
        if (ebur128_loudness_global (state, &v) == EBUR128_SUCCESS)
            measured.lufs = v;
        // A range that is not finite is left at 0, whereas the loudness above may stay at minus
        // infinity, as for silence.
        if (ebur128_loudness_range (state, &v) == EBUR128_SUCCESS && std::isfinite (v))
            measured.rangeLu = v;
        double peak = 0.0;
        for (int c = 0; c < channels; ++c)
            if (ebur128_true_peak (state, (unsigned) c, &v) == EBUR128_SUCCESS)
                peak = std::max (peak, v);
        // The library gives peaks as linear amplitude, so the loudest channel is converted: 0.5
        // becomes about -6.02 dBTP. Digital silence gives minus infinity, which passes any
        // ceiling.
        measured.truePeakDbtp = peak > 0.0 ? 20.0 * std::log10 (peak) : -std::numeric_limits<double>::infinity();
    }
    ebur128_destroy (&state);
    if (! ok)
        error = "The written file " + quoted (file) + " could not be read back to the end.";
    return ok;
}

namespace
{
/** The mix through a limiter at aimDbtp into a new MP3 writer for target, finished on the disk. */
std::unique_ptr<OutputWriter> encodeLimited (const parlohost::AudioFile& mix, double sampleRate, const juce::File& target, int kbps,
                                             float aimDbtp, float gainDb, std::string& error)
{
    const int channels = mix.numChannels;
    auto writer = std::make_unique<OutputWriter> (target, sampleRate, channels, OutputFormat { SampleFormat::mp3, kbps });
    auto reader = mix.createReader();
    if (! writer->ok() || reader == nullptr)
    {
        error = writer->ok() ? "The mix could not be read back to encode the MP3 again." : writer->error();
        return nullptr;
    }
    constexpr int chunk = 16384;
    lilt::TruePeakLimiter limiter;
    limiter.setParameters ({ gainDb, aimDbtp });
    limiter.prepare ({ sampleRate, (juce::uint32) chunk, (juce::uint32) channels });
    const int64_t latency = limiter.getLatencySamples();
    // Example with a latency of 100 and a mix of 20000 samples: the blocks are 16384 and 3716
    // long, the first loses its first 100 samples, and 16284 + 3716 = 20000 are written.
    juce::AudioBuffer<float> block (channels, chunk);
    // The limiter's output is late by its latency: its first samples are dropped and the input
    // runs on past the end with silence, so the MP3 lines up with the mix sample for sample.
    for (int64_t at = 0; at < mix.numSamples + latency; at += chunk)
    {
        const int n = (int) std::min<int64_t> (chunk, mix.numSamples + latency - at);
        block.clear();
        if (at < mix.numSamples && ! reader->readAudioSamples (at, n, block.getArrayOfWritePointers()))
        {
            error = "The mix could not be read back to encode the MP3 again.";
            return nullptr;
        }
        // Past the mix's end the input must be silence, whatever the read left there; this pushes
        // the last real samples out of the limiter.
        for (int64_t i = std::max<int64_t> (at, mix.numSamples); i < at + n; ++i)
            for (int c = 0; c < channels; ++c)
                block.setSample (c, (int) (i - at), 0.0f);
        limiter.process (block.getArrayOfWritePointers(), n);
        // Nonzero only while the block still overlaps the latency; a block wholly inside it gives
        // skip == n and writes nothing.
        const int64_t skip = std::clamp<int64_t> (latency - at, 0, n);
        if (skip < n)
        {
            const float* out[lilt::TruePeakLimiter::maxChannels] = {};
            for (int c = 0; c < channels; ++c)
                out[c] = block.getReadPointer (c) + skip;
            writer->write (out, (int) (n - skip));
        }
    }
    // The caller measures the temporary file straight away, so it has to be complete before the
    // writer is handed back.
    if (! writer->finishOnDisk())
    {
        error = writer->error();
        return nullptr;
    }
    return writer;
}
} // namespace

// mp3 must hold a finished writer on entry. On false it may already have been swapped for a
// lower-peaking try, since each improvement is kept at once.
bool keepMp3UnderCeiling (const juce::File& mix, double sampleRate, float ceilingDbtp, std::unique_ptr<OutputWriter>& mp3, int bitrateKbps,
                          Mp3CeilingOutcome& outcome, std::string& error)
{
    outcome = {};
    outcome.aimedDbtp = ceilingDbtp;
    const float allowed = ceilingDbtp - mp3CeilingMarginDb;
    if (! measureWrittenFile (mp3->temporary(), outcome.mp3, error))
        return false;
    std::shared_ptr<parlohost::AudioFile> source;
    // Once set it stays set: later tries lower the gain and leave aim where the limiter tries had
    // brought it.
    bool byGain = false;
    float aim = ceilingDbtp, gain = 0.0f;
    // Counting starts at 2 because the MP3 passed in is the first encoding, which leaves at most
    // three more. The mix is opened only when the first one is over, then reused.
    for (int encoding = 2; outcome.mp3.truePeakDbtp > allowed && encoding <= maxMp3Encodings; ++encoding)
    {
        if (source == nullptr && (source = openWritten (mix, mix, error)) == nullptr)
            return false;
        // An encoder's peaks move by a tenth of a dB or two from one encoding to the next as
        // its choices change, whichever way its input moved: each try asks for more room than
        // the last overshoot, and the lowest-peaking encoding is kept.
        const float over = (float) (outcome.mp3.truePeakDbtp - allowed) + 0.15f * (float) (encoding - 1);
        (byGain ? gain : aim) -= over;
        // Example with a ceiling of -1.0, so -1.1 allowed: a first peak of -0.6 gives over = 0.5 +
        // 0.15 = 0.65 and aim = -1.65. If the new peak is -0.9, it fell by 0.3, less than half of
        // 0.65, so the next try uses gain: over = 0.2 + 0.3 = 0.5, gain = -0.5.
        auto again = encodeLimited (*source, sampleRate, mp3->target(), bitrateKbps, aim, gain, error);
        if (again == nullptr)
            return false;
        WrittenLoudness measured;
        if (! measureWrittenFile (again->temporary(), measured, error))
            return false;
        // A limiter aimed lower that hardly moved the peak is the wrong tool for this MP3.
        byGain = byGain || outcome.mp3.truePeakDbtp - measured.truePeakDbtp < 0.5 * over;
        // Counts tries that are thrown away too, while the other outcome fields describe the kept
        // encoding.
        outcome.encodings = encoding;
        if (measured.truePeakDbtp < outcome.mp3.truePeakDbtp)
        {
            mp3 = std::move (again);
            outcome.mp3 = measured;
            outcome.aimedDbtp = aim;
            outcome.gainDb = gain;
        }
    }
    if (outcome.mp3.truePeakDbtp > allowed)
    {
        error = "The MP3 still peaks at " + juce::String (outcome.mp3.truePeakDbtp, 2).toStdString() + " dBTP after " + std::to_string (outcome.encodings)
                + " encodings, over the ceiling of " + juce::String (ceilingDbtp, 1).toStdString() + " dBTP; a higher --bitrate leaves the encoder less to ring.";
        return false;
    }
    return true;
}
} // namespace parloapp
