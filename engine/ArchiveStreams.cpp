/*
 * Passes reads on to another stream all or nothing: a read gives every byte asked for, or zeros
 * and a lasting failure.
 */
#include "engine/ArchiveStreams.h"

#include <cstring>

namespace liltara
{
StrictInputStream::StrictInputStream (juce::InputStream& s, std::function<bool()> f)
    : source (s), sourceFailed (std::move (f))
{
}

int StrictInputStream::read (void* destBuffer, int maxBytesToRead)
{
    if (maxBytesToRead <= 0)
        return 0;

    const auto total = source.getTotalLength();
    // With a total of 10 and position 8, a 4-byte read fails before the source is touched; a
    // negative total skips this check.
    const bool pastTheEnd = total >= 0 && source.getPosition() + maxBytesToRead > total;
    if (failed() || pastTheEnd || source.read (destBuffer, maxBytesToRead) != maxBytesToRead || failed())
    {
        failure = true;
        std::memset (destBuffer, 0, (size_t) maxBytesToRead);
        return 0;
    }
    return maxBytesToRead;
}

bool StrictInputStream::setPosition (juce::int64 newPosition)
{
    const auto total = source.getTotalLength();
    if (newPosition < 0 || (total >= 0 && newPosition > total))
        return false;
    return source.setPosition (newPosition);
}
} // namespace liltara
