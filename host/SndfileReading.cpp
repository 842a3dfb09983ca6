#include "host/SndfileReading.h"

#include "host/BlockReader.h"
#include "host/TempStore.h"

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
            cursor = -1;
            if (sf_seek (handle->sf, position, SEEK_SET) != position)
                return false;
            cursor = position;
        }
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

std::unique_ptr<HostAudioReader> InPlaceSamples::createReader() const
{
    auto handle = Sndfile::open (file);
    if (handle == nullptr || handle->info.channels != channels)
        return nullptr;
    return std::make_unique<InPlaceReader> (std::move (handle), length);
}

bool decodeWithSndfile (Sndfile& sf, int64_t frames, StoreWriter& writer, const std::function<void (double)>& progress, int64_t& framesRead)
{
    const int channels = sf.info.channels;
    const int64_t blockFrames = std::max (1024, (1 << 20) / channels);
    std::vector<float> block ((size_t) (blockFrames * channels));
    double reported = 0.0;
    framesRead = 0;
    while (! writer.failed() && ! writer.full())
    {
        const auto n = sf_readf_float (sf.sf, block.data(), std::min (blockFrames, frames - framesRead));
        if (n <= 0)
            break;
        framesRead += n;
        writer.push (block.data(), n);
        if (progress)
            if (const double done = std::min (1.0, (double) framesRead / (double) frames); done >= reported + 0.01)
                progress (reported = done);
    }
    return ! writer.failed();
}
} // namespace parlohost::reading
