/*
 * Probes recordings and opens them for a session. Both entry points begin with openAny, which
 * settles whether libsndfile reads the file. Opening then takes one of three ways: samples read
 * from the file itself, an in-order libsndfile decode, or an ffmpeg decode, the last two through a
 * StoreWriter into the temporary store. Each way ends in makeAudio, and the notes gathered on it
 * reach the caller's warnings only once the AudioFile exists.
 */
#include "host/AudioFile.h"

#include "host/AudioFileWords.h"
#include "host/AudioProbe.h"
#include "host/DamageLog.h"
#include "host/FfmpegDecoding.h"
#include "host/SndfileReading.h"
#include "host/TempStore.h"

namespace parlohost
{
using namespace reading;

namespace
{
std::shared_ptr<AudioFile> makeAudio (const juce::File& file, std::shared_ptr<const AudioFile::Samples> samples, double sessionRate, int channels, int64_t length,
                                      double fileRate, const juce::String& formatName, bool inPlace)
{
    auto audio = std::make_shared<AudioFile> (file, std::move (samples));
    audio->sampleRate = sessionRate;
    audio->numChannels = channels;
    audio->numSamples = length;
    audio->fileSampleRate = fileRate;
    // Compared exactly: 44100 Hz in a 48000 Hz session counts as resampled, while equal rates do
    // not, even if the samples went through the store.
    audio->resampled = fileRate != sessionRate;
    audio->readInPlace = inPlace;
    audio->formatName = formatName;
    return audio;
}
} // namespace

AudioFile::AudioFile (juce::File sourceFile, std::shared_ptr<const Samples> samplesToRead)
    : file (std::move (sourceFile)), samples (std::move (samplesToRead))
{
    name = file.getFileName().toStdString();
}

std::unique_ptr<HostAudioReader> AudioFile::createReader() const
{
    return samples != nullptr ? samples->createReader() : nullptr;
}

bool probeAudioFile (const juce::File& file, AudioFileInfo& info, juce::String& error)
{
    Opened opened;
    // Without everyFrame a FLAC file has only its last sample checked, so readInPlace may be
    // reported true here for a file that openAudioFile finds damaged in the middle and decodes.
    if (! openAny (file, opened, error))
        return false;
    if (opened.sndfile != nullptr)
    {
        info.sampleRate = opened.sndfile->info.samplerate;
        info.numChannels = opened.sndfile->info.channels;
        info.numSamples = opened.frames;
        info.formatName = opened.sndfile->formatName();
        info.readInPlace = opened.inPlace;
        return true;
    }
    auto in = AvInput::open (opened.file, error);
    if (in == nullptr)
        return false;
    // openAny checks the shape only of files libsndfile keeps, so the ffmpeg path must check its
    // own.
    if (! shapeIsReadable (file, in->channels, in->rate, error))
        return false;
    info.sampleRate = in->rate;
    info.numChannels = in->channels;
    info.numSamples = in->estimatedLength();
    info.formatName = in->formatName();
    info.readInPlace = false;
    return true;
}

std::shared_ptr<AudioFile> openAudioFile (const juce::File& file, double sessionRate, std::vector<juce::String>& warnings, juce::String& error,
                                          const std::function<void (double)>& progress)
{
    if (! rateIsPlayable (sessionRate))
    {
        error = "Parlo cannot read " + quoted (file) + " at " + hertz (sessionRate) + ": a session's sample rate must lie between " + hertz (minimumSampleRate)
                + " and " + hertz (maximumSampleRate) + ".";
        return nullptr;
    }
    Opened opened;
    if (! openAny (file, opened, error, true))
        return nullptr;
    std::vector<juce::String> notes; // handed over only when the file opens

    // A 48000 Hz WAV in a 48000 Hz session needs no store; the same file in a 44100 Hz session
    // falls through to a decode.
    if (opened.sndfile != nullptr && opened.inPlace && (double) opened.sndfile->info.samplerate == sessionRate)
    {
        tellClamped (opened, notes);
        const auto& info = opened.sndfile->info;
        auto samples = std::make_shared<InPlaceSamples> (opened.file, info.channels, opened.frames);
        auto audio = makeAudio (file, samples, sessionRate, info.channels, opened.frames, info.samplerate, opened.sndfile->formatName(), true);
        warnings.insert (warnings.end(), notes.begin(), notes.end());
        return audio;
    }

    // Encodings libsndfile reads only in order (ADPCM, GSM, ...) go to ffmpeg first, whose
    // decoders mark damage by timestamps; libsndfile remains for what ffmpeg cannot open.
    std::unique_ptr<AvInput> av;
    // A 44100 Hz PCM file in a 48000 Hz session could be read in place, so it skips ffmpeg and is
    // decoded by libsndfile. A FLAC file found cut short or damaged also stays with libsndfile.
    if (opened.sndfile == nullptr || (! opened.inPlace && ! opened.cutShort && ! opened.damaged))
    {
        juce::String avError;
        av = AvInput::open (opened.file, avError);
        // With libsndfile still at hand, a failed ffmpeg open is no error, and avError is dropped.
        if (av == nullptr && opened.sndfile == nullptr)
        {
            error = opened.unfinishedHeader ? noAudio (file) : avError;
            return nullptr;
        }
    }

    if (av == nullptr)
    {
        auto& sf = *opened.sndfile;
        const double fileRate = sf.info.samplerate;
        const int channels = sf.info.channels;
        StoreWriter writer (file, channels, fileRate, sessionRate, (double) opened.frames / fileRate);
        if (! writer.start (error))
            return nullptr;
        int64_t framesRead = 0;
        DamageLog damage;
        damage.rate = fileRate;
        // The damage log is passed only for a file already found damaged; whether decode or finish
        // fails, the sentence comes from the writer.
        if (! decodeWithSndfile (sf, opened.frames, writer, progress, framesRead, opened.damaged ? &damage : nullptr)
            || ! writer.finish (writer.inputFrames))
        {
            error = writer.failure();
            return nullptr;
        }
        if (framesRead == 0)
        {
            error = noAudio (file);
            return nullptr;
        }
        tellClamped (opened, notes);
        // A decode stopped by the writer's limit also ends below opened.frames, so it must not be
        // reported as a file cut short.
        if (framesRead < opened.frames && ! writer.full())
            notes.push_back (endsEarly (file, (double) framesRead / fileRate, (double) opened.frames / fileRate));
        if (writer.full())
            notes.push_back (readsFirstHours (file));
        damage.tell (file, notes);
        auto samples = std::make_shared<StoreSamples> (writer.store, writer.length);
        // The length is the writer's, counted at the session's rate, not framesRead, which counts
        // at the file's.
        auto audio = makeAudio (file, samples, sessionRate, channels, writer.length, fileRate, sf.formatName(), false);
        warnings.insert (warnings.end(), notes.begin(), notes.end());
        return audio;
    }

    if (! shapeIsReadable (file, av->channels, av->rate, error))
        return nullptr;
    StoreWriter writer (file, av->channels, av->rate, sessionRate, (double) av->estimatedLength() / av->rate);
    if (! writer.start (error))
        return nullptr;
    int64_t length = 0;
    std::vector<juce::String> damage;
    if (! decodeWithFfmpeg (*av, writer, progress, length, damage, error))
        return nullptr;
    // length is paired with the file's rate here, while writer.length below belongs to the
    // session's rate.
    if (opened.unfinishedHeader)
        notes.push_back ("The header of " + quoted (file) + " was never finished (the recording may have been interrupted); Parlo reads the "
                         + lengthText (length, av->rate) + " it holds.");
    notes.insert (notes.end(), damage.begin(), damage.end());
    auto samples = std::make_shared<StoreSamples> (writer.store, writer.length);
    auto audio = makeAudio (file, samples, sessionRate, av->channels, writer.length, av->rate, av->formatName(), false);
    warnings.insert (warnings.end(), notes.begin(), notes.end());
    return audio;
}
} // namespace parlohost
