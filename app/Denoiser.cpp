/*
 * Removes steady noise from recordings with the speexdsp preprocessor and swaps the cleaned copies
 * into a session. denoiseSession walks the regions and has denoiseAudio make one copy per distinct
 * recording. That function streams the source through one Denoiser per channel into a PassTrack,
 * held in memory or on disk, and cuts off the delay so that positions still match. Readers of the
 * copy then draw on the finished track. Failures come back as a null pointer or false, with the
 * reason in error.
 */
#include "app/Denoiser.h"

#include "app/PassTracks.h"

#include <speex/speex_preprocess.h>

#include <algorithm>
#include <cmath>
#include <map>

namespace parloapp
{
namespace
{
// How far the preprocessor takes noise down at most (dB, negative); speexdsp's default is -15,
// which leaves a room's hiss plainly audible in the pauses of a spoken track.
constexpr int suppressDb = -30;
} // namespace

// One frame is 10 ms, 480 samples at 48000 Hz. Both buffers start as zeros, so the first frame
// handed back is silence.
Denoiser::Denoiser (double sampleRate)
    : frame (std::max (1, (int) std::lround (sampleRate / 100.0))), in ((size_t) frame, 0), out ((size_t) frame, 0)
{
    state = speex_preprocess_state_init (frame, (int) std::lround (sampleRate));
    // The control call takes its values through pointers, hence the variables. Gain control, voice
    // detection and dereverberation are off, which leaves noise suppression alone.
    int on = 1, off = 0, suppress = suppressDb;
    speex_preprocess_ctl (state, SPEEX_PREPROCESS_SET_DENOISE, &on);
    speex_preprocess_ctl (state, SPEEX_PREPROCESS_SET_AGC, &off);
    speex_preprocess_ctl (state, SPEEX_PREPROCESS_SET_VAD, &off);
    speex_preprocess_ctl (state, SPEEX_PREPROCESS_SET_DEREVERB, &off);
    speex_preprocess_ctl (state, SPEEX_PREPROCESS_SET_NOISE_SUPPRESS, &suppress);
}

Denoiser::~Denoiser()
{
    speex_preprocess_state_destroy (state);
}

// Works in place and for any block length: a partly filled frame waits in the object for the next
// call. Calls must therefore bring one channel's samples in order.
void Denoiser::process (float* samples, int numSamples)
{
    // The preprocessor takes whole frames of 16-bit samples: a frame is gathered while the one
    // before it is handed back, which makes the output one frame late.
    for (int i = 0; i < numSamples; ++i)
    {
        // Full scale 1.0 would become 32768, one more than a short can hold, so it is limited to
        // 32767.
        const float x = std::clamp (samples[i] * 32768.0f, -32768.0f, 32767.0f);
        in[(size_t) filled] = (short) std::lrint (x);
        samples[i] = (float) out[(size_t) filled] / 32768.0f;
        if (++filled == frame)
        {
            speex_preprocess_run (state, in.data());
            // The frame was cleaned in place, so the swap makes it the output; the old output,
            // fully handed back by now, is overwritten as the next input.
            std::swap (in, out);
            filled = 0;
        }
    }
}

std::shared_ptr<parlohost::SessionAudio> denoiseAudio (const parlohost::SessionAudio& audio, const juce::File& spillFolder,
                                                        const std::function<void (double)>& progress, std::string& error)
{
    class CleanedAudio final : public parlohost::SessionAudio
    {
    public:
        std::shared_ptr<const PassTrack> kept;

        std::unique_ptr<parlohost::HostAudioReader> createReader() const override
        {
            struct Reader final : public parlohost::HostAudioReader
            {
                // The reader shares ownership of the track, so it stays usable even after the
                // audio object that made it is gone.
                std::shared_ptr<const PassTrack> track;
                bool readAudioSamples (int64_t position, int64_t count, float* const* buffers) noexcept override
                {
                    for (int c = 0; c < track->numChannels(); ++c)
                        for (int64_t done = 0; done < count;)
                        {
                            const int n = (int) std::min<int64_t> (count - done, 1 << 20);
                            if (position + done < 0)
                            {
                                // Positions before the start are silence. A read of 300 samples
                                // from -100 writes 100 zeros, then goes round again and takes 200
                                // samples from position 0.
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

    const auto fail = [&] (std::string why) -> std::shared_ptr<parlohost::SessionAudio>
    {
        error = std::move (why);
        return nullptr;
    };
    auto source = audio.createReader();
    if (source == nullptr)
        return fail ("'" + audio.name + "' could not be read for --denoise.");
    const int channels = std::max (1, audio.numChannels);
    const auto bytes = (int64_t) channels * audio.numSamples * (int64_t) sizeof (float);
    std::unique_ptr<PassTrack> track;
    if (passTracksFitInMemory (bytes))
        track = passTrackInMemory (channels, audio.numSamples, audio.name);
    // Disk is used when the audio is too big for memory, and also when setting up the memory track
    // did not work.
    if (track == nullptr || ! track->ok())
        track = passTrackOnDisk (spillFolder, channels, audio.numSamples, audio.name);
    if (! track->ok())
        return fail (track->error());

    std::vector<std::unique_ptr<Denoiser>> denoisers;
    // The preprocessor adapts to what it hears and keeps a partial frame, so channels cannot share
    // one.
    for (int c = 0; c < channels; ++c)
        denoisers.push_back (std::make_unique<Denoiser> (audio.sampleRate));
    const int latency = denoisers.front()->latencySamples();

    // Read past the end by the latency, so the last samples come out too, and drop as many from
    // the start: the copy lines up with the recording to the sample.
    constexpr int chunk = 1 << 16;
    juce::AudioBuffer<float> buffer (channels, chunk);
    int64_t skip = latency;
    // For 100000 samples and a latency of 480, the chunks are 65536 and 34944 long. The first
    // loses 480 at its front and writes 65056, the second writes all of its own, and together that
    // is 100000 again.
    for (int64_t at = 0; at < audio.numSamples + latency; at += chunk)
    {
        const int n = (int) std::min<int64_t> (chunk, audio.numSamples + latency - at);
        buffer.clear();
        // Whatever lies past the recording's end stays at the zeros from clear(); that silence
        // pushes the last real samples out of the denoiser.
        const int fromAudio = (int) std::clamp<int64_t> (audio.numSamples - at, 0, n);
        if (fromAudio > 0 && ! source->readAudioSamples (at, fromAudio, buffer.getArrayOfWritePointers()))
            return fail ("'" + audio.name + "' could not be read for --denoise.");
        for (int c = 0; c < channels; ++c)
            denoisers[(size_t) c]->process (buffer.getWritePointer (c), n);
        // A latency longer than a chunk is spread over several, each of which then writes nothing
        // until skip is used up.
        const int dropped = (int) std::min<int64_t> (skip, n);
        skip -= dropped;
        std::vector<const float*> from;
        for (int c = 0; c < channels; ++c)
            from.push_back (buffer.getReadPointer (c) + dropped);
        track->write (from.data(), n - dropped);
        if (progress)
            progress ((double) (at + n) / (double) std::max<int64_t> (1, audio.numSamples + latency));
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

// On failure the regions already visited keep their cleaned copies and the rest their originals.
bool denoiseSession (parlohost::Session& session, const juce::File& spillFolder,
                     const std::function<void (const std::string& name, double fraction)>& progress, std::string& error)
{
    std::map<const parlohost::SessionAudio*, std::shared_ptr<parlohost::SessionAudio>> cleaned;
    for (auto& track : session.tracks)
        for (auto& region : track.regions)
        {
            // Keyed by the original's address, so regions that share a recording go on sharing one
            // copy and it is denoised once.
            auto& copy = cleaned[region.audio.get()];
            if (copy == nullptr)
            {
                // This refers into the original audio, so the region may be switched to the copy
                // only after denoiseAudio has returned.
                const auto& name = region.audio->name;
                copy = denoiseAudio (*region.audio, spillFolder, [&] (double f) { if (progress) progress (name, f); }, error);
                if (copy == nullptr)
                    return false;
            }
            region.audio = copy;
        }
    return true;
}
} // namespace parloapp
