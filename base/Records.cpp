#include "base/Records.h"

#include "base/CacheBudget.h"

namespace lilt
{
std::shared_ptr<AudioCache> makeAudioCache (int64_t numSamples, int numChannels, std::shared_ptr<CacheBudget> budget)
{
    const int64_t bytes = numSamples * (int64_t) numChannels * 4;

    // If building the cache fails, the bytes the caller reserved go back at once.
    struct Reservation
    {
        int64_t bytes;
        CacheBudget* budget;
        bool kept = false;
        ~Reservation()
        {
            if (! kept && budget != nullptr)
                budget->release (bytes);
        }
    } reservation { bytes, budget.get() };

    auto owner = std::make_unique<AudioCache>();
    owner->numSamples = numSamples;
    owner->channels.resize ((size_t) numChannels);
    for (auto& channel : owner->channels)
        channel.assign ((size_t) numSamples, 0.0f);

    // From here on the deleter owns the reservation (shared_ptr calls it even when making the
    // control block fails).
    reservation.kept = true;
    return std::shared_ptr<AudioCache> (owner.release(), [bytes, budget = std::move (budget)] (AudioCache* c)
    {
        if (budget != nullptr)
            budget->release (bytes);
        delete c;
    });
}
} // namespace lilt
