#include "app/Denoiser.h"

#include "app/PassTracks.h"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

namespace parloapp
{
namespace
{
// How far the preprocessor takes noise down at most (dB, negative); speexdsp's default is -15,
// which leaves a room's hiss plainly audible in the pauses of a spoken track.
constexpr int suppressDb = -30;
} // namespace

Denoiser::Denoiser (double sampleRate, float gainTo16Bits)
    : frame (std::max (1, (int) std::lround (sampleRate / 100.0))),
      gain (gainTo16Bits),
      gathered ((size_t) frame, 0.0f),
      before ((size_t) frame, 0.0f),
      handed ((size_t) frame, 0.0f),
      heard ((size_t) frame, 0),
      heardBefore ((size_t) frame, 0),
      cleaned ((size_t) frame, 0)
{
    state = speex_preprocess_state_init (frame, (int) std::lround (sampleRate));
    int on = 1, off = 0, suppress = suppressDb;
    speex_preprocess_ctl (state, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl (state, SPEEX_PREPROCESS_SET_AGC, &off);
    // Voice detection is off from the start; setting it, even off, prints a warning on stderr.
    speex_preprocess_ctl (state, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    speex_preprocess_ctl (state, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
}

Denoiser::~Denoiser()
{
    speex_preprocess_state_destroy (state);
}

float Denoiser::gainFor (float peak)
{
    if (! std::isfinite (peak) || peak <= 0.0f)
        return 1.0f;
    int exponent = 0;
    std::frexp (peak, &exponent); // peak = m * 2^exponent, m in [0.5, 1)
    return std::ldexp (1.0f, std::clamp (-1 - exponent, -100, 100));
}

void Denoiser::process (float* samples, int numSamples)
{
    // The preprocessor takes whole frames of 16-bit samples and hands back the frame before:
    // a frame is gathered while the cleaned one before it is handed back, two frames late.
    const float toSteps = gain * 32768.0f, fromSteps = 1.0f / toSteps;
    for (int i = 0; i < numSamples; ++i)
    {
        gathered[(size_t) filled] = samples[i] * toSteps;
        samples[i] = handed[(size_t) filled] * fromSteps;
        if (++filled == frame)
        {
            for (int j = 0; j < frame; ++j)
            {
                const float x = gathered[(size_t) j];
                heard[(size_t) j] = std::isfinite (x) ? (short) std::lrint (std::clamp (x, -32768.0f, 32767.0f)) : 0;
            }
            std::copy (heard.begin(), heard.end(), cleaned.begin());
            speex_preprocess_run (state, cleaned.data()); // now the frame before, cleaned
            for (int j = 0; j < frame; ++j)
                handed[(size_t) j] = before[(size_t) j] + (float) (cleaned[(size_t) j] - heardBefore[(size_t) j]);
            std::swap (before, gathered);
            std::swap (heardBefore, heard);
            filled = 0;
        }
    }
}

namespace
{
class CleanedAudio final : public parlohost::SessionAudio
{
public:
    std::shared_ptr<const PassTrack> kept;

    std::unique_ptr<parlohost::HostAudioReader> createReader() const override
    {
        struct Reader final : public parlohost::HostAudioReader
        {
            std::shared_ptr<const PassTrack> track;
            bool readAudioSamples (int64_t position, int64_t count, float* const* buffers) noexcept override
            {
                for (int c = 0; c < track->numChannels(); ++c)
                    for (int64_t done = 0; done < count;)
                    {
                        const int n = (int) std::min<int64_t> (count - done, 1 << 20);
                        if (position + done < 0)
                        {
                            const int before = (int) std::min<int64_t> (n, -(position + done));
                            std::fill (buffers[c] + done, buffers[c] + done + before, 0.0f);
                            done += before;
                            continue;
                        }
                        if (! track->read (c, position + done, n, buffers[c] + done))
                            return false;
                        done += n;
                    }
                return true;
            }
        };
        auto reader = std::make_unique<Reader>();
        reader->track = kept;
        return reader;
    }
};

/** Each channel's largest magnitude (non-finite samples left out); false when the audio cannot
    be read. */
// The work of a mic's sample, as the progress counts it: read once for the mic's peak, then read,
// cleaned and kept, about four times as long.
constexpr int64_t peakWork = 1, cleanWork = 4, workPerSample = peakWork + cleanWork;

bool readPeaks (parlohost::HostAudioReader& source, const parlohost::SessionAudio& audio, juce::AudioBuffer<float>& buffer, std::vector<float>& peaks,
                const std::function<void (int64_t)>& done, const std::atomic<bool>& stop)
{
    peaks.assign ((size_t) buffer.getNumChannels(), 0.0f);
    for (int64_t at = 0; at < audio.numSamples && ! stop; at += buffer.getNumSamples())
    {
        const int n = (int) std::min<int64_t> (buffer.getNumSamples(), audio.numSamples - at);
        if (! source.readAudioSamples (at, n, buffer.getArrayOfWritePointers()))
            return false;
        if (done)
            done (peakWork * n);
        for (int c = 0; c < buffer.getNumChannels(); ++c)
            for (const float* x = buffer.getReadPointer (c); x != buffer.getReadPointer (c) + n; ++x)
                if (std::isfinite (*x))
                    peaks[(size_t) c] = std::max (peaks[(size_t) c], std::abs (*x));
    }
    return true;
}

/** The cleaned copy of audio, in memory or on the disk of spillFolder as inMemory says. done
    gets the work done as it goes, workPerSample for each sample in all; a stop seen between two
    chunks gives up (null, no error). */
std::shared_ptr<parlohost::SessionAudio> cleanCopy (const parlohost::SessionAudio& audio, const juce::File& spillFolder, bool inMemory,
                                                     const std::function<void (int64_t)>& done, const std::atomic<bool>& stop, std::string& error)
{
    const auto fail = [&] (std::string why) -> std::shared_ptr<parlohost::SessionAudio>
    {
        error = std::move (why);
        return nullptr;
    };
    const auto unreadable = "'" + audio.name + "' could not be read for --denoise.";
    auto source = audio.createReader();
    if (source == nullptr)
        return fail (unreadable);
    const int channels = std::max (1, audio.numChannels);
    std::unique_ptr<PassTrack> track;
    if (inMemory)
        track = passTrackInMemory (channels, audio.numSamples, audio.name);
    if (track == nullptr || ! track->ok())
        track = passTrackOnDisk (spillFolder, channels, audio.numSamples, audio.name);
    if (! track->ok())
        return fail (track->error());

    constexpr int chunk = 1 << 16;
    juce::AudioBuffer<float> buffer (channels, chunk);
    std::vector<float> peaks;
    if (! readPeaks (*source, audio, buffer, peaks, done, stop))
        return fail (unreadable);
    if (stop)
        return nullptr;
    std::vector<std::unique_ptr<Denoiser>> denoisers;
    for (int c = 0; c < channels; ++c)
        denoisers.push_back (std::make_unique<Denoiser> (audio.sampleRate, Denoiser::gainFor (peaks[(size_t) c])));
    const int latency = denoisers.front()->latencySamples();

    // Read past the end by the latency, so the last samples come out too, and drop as many from
    // the start: the copy lines up with the recording to the sample.
    int64_t skip = latency;
    std::vector<const float*> from ((size_t) channels);
    for (int64_t at = 0; at < audio.numSamples + latency; at += chunk)
    {
        if (stop)
            return nullptr;
        const int n = (int) std::min<int64_t> (chunk, audio.numSamples + latency - at);
        buffer.clear();
        const int fromAudio = (int) std::clamp<int64_t> (audio.numSamples - at, 0, n);
        if (fromAudio > 0 && ! source->readAudioSamples (at, fromAudio, buffer.getArrayOfWritePointers()))
            return fail (unreadable);
        for (int c = 0; c < channels; ++c)
            denoisers[(size_t) c]->process (buffer.getWritePointer (c), n);
        const int dropped = (int) std::min<int64_t> (skip, n);
        skip -= dropped;
        for (int c = 0; c < channels; ++c)
            from[(size_t) c] = buffer.getReadPointer (c) + dropped;
        track->write (from.data(), n - dropped);
        if (done)
            done (cleanWork * (n - dropped));
    }
    if (! track->finish())
        return fail (track->error());

    auto cleaned = std::make_shared<CleanedAudio>();
    cleaned->name = audio.name;
    cleaned->sampleRate = audio.sampleRate;
    cleaned->numChannels = audio.numChannels;
    cleaned->numSamples = audio.numSamples;
    cleaned->kept = std::move (track);
    return cleaned;
}
} // namespace

std::shared_ptr<parlohost::SessionAudio> denoiseAudio (const parlohost::SessionAudio& audio, const juce::File& spillFolder,
                                                        const std::function<void (double)>& progress, std::string& error)
{
    const std::atomic<bool> never { false };
    int64_t cleaned = 0;
    return cleanCopy (audio, spillFolder, passTracksFitInMemory (cleanedBytes (audio)), [&] (int64_t n)
    {
        cleaned += n;
        if (progress)
            progress ((double) cleaned / (double) std::max<int64_t> (1, workPerSample * audio.numSamples));
    }, never, error);
}

std::vector<std::shared_ptr<parlohost::SessionAudio>> audiosToClean (const parlohost::Session& session)
{
    std::vector<std::shared_ptr<parlohost::SessionAudio>> audios;
    for (const auto& track : session.tracks)
        for (const auto& region : track.regions)
            if (std::find (audios.begin(), audios.end(), region.audio) == audios.end())
                audios.push_back (region.audio);
    return audios;
}

int64_t cleanedBytes (const parlohost::SessionAudio& audio)
{
    return (int64_t) std::max (1, audio.numChannels) * audio.numSamples * (int64_t) sizeof (float);
}

bool denoiseSession (parlohost::Session& session, const Cleaning& how, std::string& error)
{
    const auto audios = audiosToClean (session);
    if (audios.empty())
        return true;
    int64_t total = 0;
    for (const auto& audio : audios)
        total += workPerSample * audio->numSamples;

    // Which copies are held in memory is decided once, for all of them, before any takes memory.
    auto inMemory = how.inMemory;
    if (inMemory.empty())
    {
        std::vector<int64_t> bytes;
        for (const auto& audio : audios)
            bytes.push_back (cleanedBytes (*audio));
        inMemory = keptInMemory (bytes, memoryAvailable());
    }

    std::vector<std::shared_ptr<parlohost::SessionAudio>> copies (audios.size());
    std::atomic<size_t> next { 0 };
    std::atomic<int64_t> cleaned { 0 };
    std::atomic<bool> stop { false };
    std::mutex mutex;
    std::condition_variable finished;
    std::string firstError;
    const auto hardware = (int) std::max (1u, std::thread::hardware_concurrency());
    const int wanted = std::clamp (how.threads > 0 ? how.threads : hardware, 1, (int) audios.size());
    int running = 0;

    // Each thread takes the next mic until none is left or one has failed; the first failure
    // keeps its sentence and stops the rest.
    const auto work = [&]
    {
        for (size_t i = next++; i < audios.size() && ! stop; i = next++)
        {
            std::string why;
            copies[i] = cleanCopy (*audios[i], how.spillFolder, i < inMemory.size() && inMemory[i], [&] (int64_t n) { cleaned += n; }, stop, why);
            if (copies[i] == nullptr && ! why.empty())
            {
                const std::lock_guard lock (mutex);
                if (! stop.exchange (true))
                    firstError = why;
            }
        }
        const std::lock_guard lock (mutex);
        --running;
        finished.notify_all();
    };
    {
        std::vector<std::jthread> threads;
        for (int t = 0; t < wanted; ++t)
        {
            const std::lock_guard lock (mutex);
            ++running;
            try
            {
                threads.emplace_back (work);
            }
            catch (const std::system_error&) // the system has no thread to spare: fewer do the work
            {
                --running;
                break;
            }
        }
        if (threads.empty())
        {
            running = 1;
            work();
        }
        std::unique_lock lock (mutex);
        while (running > 0)
        {
            finished.wait_for (lock, std::chrono::milliseconds (100));
            if (how.progress && running > 0)
            {
                lock.unlock();
                how.progress ((double) cleaned / (double) std::max<int64_t> (1, total));
                lock.lock();
            }
        }
    }
    if (stop)
        return error = firstError, false;
    if (how.progress)
        how.progress (1.0);

    for (auto& track : session.tracks)
        for (auto& region : track.regions)
            region.audio = copies[(size_t) (std::find (audios.begin(), audios.end(), region.audio) - audios.begin())];
    return true;
}
} // namespace parloapp
