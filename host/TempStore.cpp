/*
 * Reads one temporary store for many readers: each shares its ownership and names the frame in
 * every read, so no position is shared.
 */
#include "host/TempStore.h"

#include "host/BlockReader.h"

namespace parlohost::reading
{
namespace
{
class StoreReader final : public BlockReader
{
public:
    // The base is built first, so s->channels is read before s is moved into store.
    StoreReader (std::shared_ptr<const TempStore> s, int64_t lengthInSamples)
        : BlockReader (s->channels, lengthInSamples), store (std::move (s)) {}

private:
    bool readBlock (int64_t position, int64_t frames, int64_t offset, float* const* buffers) noexcept override
    {
        // One channel needs no deinterleaving, so it skips scratch.
        if (channels == 1)
            return store->read (position, frames, buffers[0] + offset);
        if (! store->read (position, frames, scratch.data()))
            return false;
        deinterleave (scratch.data(), channels, frames, buffers, offset);
        return true;
    }

    std::shared_ptr<const TempStore> store;
};
} // namespace

std::unique_ptr<HostAudioReader> StoreSamples::createReader() const { return std::make_unique<StoreReader> (store, length); }
} // namespace parlohost::reading
