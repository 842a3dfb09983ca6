/*
 * Reads audio files through libsndfile, either in place at whatever position is asked for or from
 * start to end into a store. A failed read is handled differently by each path: the in-place
 * reader reports it and seeks again next time, while the full decode can look for the next frame
 * that decodes, fill the gap with silence and go on from a new handle. The search for the first
 * bad frame spreads the file over threads. Handles carry a read position, so readers, threads and
 * probes each open their own on the shared file.
 */
#include "host/SndfileReading.h"

#include "host/BlockReader.h"
#include "host/DamageLog.h"
#include "host/TempStore.h"

#include <algorithm>
#include <thread>

namespace parlohost::reading
{
namespace
{
class InPlaceReader final : public BlockReader
{
public:
    InPlaceReader (std::unique_ptr<Sndfile> sndfile, int64_t lengthInSamples)
        : BlockReader (sndfile->info.channels, lengthInSamples), handle (std::move (sndfile)) {}

private:
    bool readBlock (int64_t position, int64_t frames, int64_t offset, float* const* buffers) noexcept override
    {
        // A seek only when the reads are not consecutive: libsndfile's FLAC seek decodes again.
        if (position != cursor)
        {
            // Forgotten before the seek, so that after a failed one the next call seeks again
            // instead of trusting a stale position.
            cursor = -1;
            if (sf_seek (handle->sf, position, SEEK_SET) != position)
                return false;
            cursor = position;
        }
        // Mono decodes straight into the caller's buffer; more channels arrive interleaved and
        // pass through scratch.
        float* target = channels == 1 ? buffers[0] + offset : scratch.data();
        const auto got = sf_readf_float (handle->sf, target, frames);
        if (got != frames)
        {
            cursor = -1;
            return false;
        }
        if (channels > 1)
            deinterleave (scratch.data(), channels, frames, buffers, offset);
        cursor += frames;
        return true;
    }

    std::unique_ptr<Sndfile> handle;
    int64_t cursor = -1; // the frame libsndfile reads next, -1 when unknown
};
} // namespace

// Null when the file no longer opens or its channel count differs from the one these samples were
// described with.
std::unique_ptr<HostAudioReader> InPlaceSamples::createReader() const
{
    auto handle = Sndfile::open (file);
    if (handle == nullptr || handle->info.channels != channels)
        return nullptr;
    return std::make_unique<InPlaceReader> (std::move (handle), length);
}

// Returns false only when the writer failed. A decode that stops early still returns true, so
// callers must compare framesRead, which counts inserted silence too, with frames.
bool decodeWithSndfile (Sndfile& sf, int64_t frames, StoreWriter& writer, const std::function<void (double)>& progress, int64_t& framesRead,
                        DamageLog* damage)
{
    const int channels = sf.info.channels;
    // About a million samples a block whatever the channel count: 524288 frames for stereo.
    const int64_t blockFrames = std::max (1024, (1 << 20) / channels);
    std::vector<float> block ((size_t) (blockFrames * channels));
    double reported = 0.0;
    framesRead = 0;
    Sndfile* reading = &sf;
    std::unique_ptr<Sndfile> resumed; // a fresh handle after damage
    while (! writer.failed() && ! writer.full() && framesRead < frames)
    {
        const auto n = sf_readf_float (reading->sf, block.data(), std::min (blockFrames, frames - framesRead));
        if (n <= 0)
        {
            const auto next = damage != nullptr ? nextReadableFrame (sf.file, framesRead, frames) : -1;
            // Assigning resumed closes the handle of an earlier gap, to which reading may still
            // point; it is repointed below, or the loop ends before using it.
            if (next < 0 || (resumed = Sndfile::open (sf.file)) == nullptr || sf_seek (resumed->sf, next, SEEK_SET) != next)
                break;
            reading = resumed.get();
            damage->add (framesRead, next - framesRead);
            writer.pushSilence (next - framesRead);
            framesRead = next;
            continue;
        }
        framesRead += n;
        writer.push (block.data(), n);
        if (progress)
            if (const double done = std::min (1.0, (double) framesRead / (double) frames); done >= reported + 0.01)
                progress (reported = done);
    }
    return ! writer.failed();
}

int64_t firstUnreadableFrame (const std::shared_ptr<const OpenFile>& file, int64_t frames)
{
    // Stretches of the file on every core, each from a seek of its own handle (exact in FLAC).
    const auto readFrom = [&] (int64_t start, int64_t end) -> int64_t
    {
        auto handle = Sndfile::open (file);
        if (handle == nullptr || (start > 0 && sf_seek (handle->sf, start, SEEK_SET) != start))
            return start;
        const int64_t blockFrames = std::max (1024, (1 << 18) / handle->info.channels);
        std::vector<float> block ((size_t) (blockFrames * handle->info.channels));
        for (int64_t done = start; done < end;)
        {
            const auto n = sf_readf_float (handle->sf, block.data(), std::min (blockFrames, end - done));
            if (n <= 0)
                return done;
            done += n;
        }
        return -1;
    };
    const auto parts = (int64_t) std::clamp<unsigned> (std::thread::hardware_concurrency(), 1, 16);
    if (parts == 1 || frames < parts * 1048576)
        return readFrom (0, frames);
    std::vector<int64_t> stops ((size_t) parts, -1);
    {
        std::vector<std::jthread> threads;
        // Neighbouring stretches share their bound, so no frame is missed: 10000000 frames in 8
        // parts give 0 to 1250000, 1250000 to 2500000 and so on.
        for (int64_t k = 1; k < parts; ++k)
            threads.emplace_back ([&, k] { stops[(size_t) k] = readFrom (frames * k / parts, frames * (k + 1) / parts); });
        stops[0] = readFrom (0, frames / parts);
    }
    // The threads have joined at the end of the block above. Stretches are in file order, so the
    // first stop found is the earliest.
    for (const auto stop : stops)
        if (stop >= 0)
            return stop;
    return -1;
}

// Takes from as unreadable and returns a later frame, or -1 when no probe before frames succeeds.
int64_t nextReadableFrame (const std::shared_ptr<const OpenFile>& file, int64_t from, int64_t frames)
{
    const auto readable = [&] (int64_t frame)
    {
        auto handle = Sndfile::open (file);
        float sample[maximumChannels];
        return handle != nullptr && sf_seek (handle->sf, frame, SEEK_SET) == frame && sf_readf_float (handle->sf, sample, 1) == 1;
    };
    const auto first = Sndfile::open (file);
    const auto largestStep = std::max<int64_t> (1024, first != nullptr ? first->info.samplerate : 0); // a second
    // With from 0 the probes fall at 1024, 3072, 7168; if 7168 is the first to read, the answer is
    // sought between 3072 and 7168.
    int64_t unreadable = from, step = 1024;
    for (auto at = from + step; at < frames; at = unreadable + step)
    {
        if (readable (at))
        {
            // The first readable frame lies in (unreadable, at]: FLAC frames decode whole or not.
            while (at - unreadable > 1)
            {
                const auto middle = unreadable + (at - unreadable) / 2;
                (readable (middle) ? at : unreadable) = middle;
            }
            return at;
        }
        unreadable = at;
        step = std::min (step * 2, largestStep);
    }
    return -1;
}
} // namespace parlohost::reading
