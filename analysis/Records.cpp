#include "analysis/Records.h"

namespace liltara
{
std::atomic<int64_t>& cacheBytesInUse() noexcept
{
    static std::atomic<int64_t> bytes { 0 };
    return bytes;
}
} // namespace liltara

namespace lilt
{
std::shared_ptr<AudioCache> makeAudioCache (int64_t numSamples, int numChannels)
{
    const int64_t bytes = numSamples * (int64_t) numChannels * 4;

    // If building the cache fails, the bytes the caller reserved go back at once.
    struct Reservation
    {
        int64_t bytes;
        bool kept = false;
        ~Reservation()
        {
            if (! kept)
                liltara::cacheBytesInUse().fetch_sub (bytes);
        }
    } reservation { bytes };

    auto* cache = new AudioCache();
    std::unique_ptr<AudioCache> owner (cache);
    cache->numSamples = numSamples;
    cache->channels.resize ((size_t) numChannels);
    for (auto& channel : cache->channels)
        channel.assign ((size_t) numSamples, 0.0f);

    // From here on the deleter owns the reservation (shared_ptr calls it even when making the
    // control block fails).
    reservation.kept = true;
    return std::shared_ptr<AudioCache> (owner.release(), [bytes] (AudioCache* c)
    {
        liltara::cacheBytesInUse().fetch_sub (bytes);
        delete c;
    });
}
} // namespace lilt
