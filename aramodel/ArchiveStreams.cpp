/*
 * Adapts JUCE's sequential streams to host archive calls that take an explicit position: both
 * streams keep their own position, pass it along with the bytes and advance it after a success.
 * The memory-backed archive implements both host interfaces, so the same streams can run against
 * it.
 */
#include "aramodel/ArchiveStreams.h"

namespace aramodel
{
InputStream::InputStream (HostArchiveReader& reader)
    : archiveReader (reader), size (reader.getArchiveSize())
{
}

int InputStream::read (void* destBuffer, int maxBytesToRead)
{
    if (maxBytesToRead <= 0)
        return 0;

    // A request that crosses the end fails as a whole: with size 10 and position 8, asking for 4
    // bytes returns 0, not 2. The buffer is zeroed so callers that ignore the result decode zeros,
    // and the position stays put.
    if (failure || position + maxBytesToRead > size
        || ! archiveReader.readBytesFromArchive (position, maxBytesToRead, static_cast<uint8_t*> (destBuffer)))
    {
        failure = true;
        std::memset (destBuffer, 0, (size_t) maxBytesToRead);
        return 0;
    }

    position += maxBytesToRead;
    return maxBytesToRead;
}

bool InputStream::setPosition (juce::int64 newPosition)
{
    if (newPosition < 0 || newPosition > size)
        return false;
    position = newPosition;
    return true;
}

bool OutputStream::setPosition (juce::int64 newPosition)
{
    if (newPosition < 0)
        return false;
    position = newPosition;
    return true;
}

bool OutputStream::write (const void* dataToWrite, size_t numberOfBytes)
{
    if (failure)
        return false;

    if (numberOfBytes > 0
        && ! archiveWriter.writeBytesToArchive (position, (int64_t) numberOfBytes, static_cast<const uint8_t*> (dataToWrite)))
    {
        failure = true;
        return false;
    }

    position += (juce::int64) numberOfBytes;
    return true;
}

MemoryArchive::MemoryArchive (const juce::MemoryBlock& contents, int64_t limit)
    : data (contents), maxSize (limit)
{
}

bool MemoryArchive::writeBytesToArchive (int64_t position, int64_t length, const uint8_t* buffer)
{
    if (position < 0 || length < 0 || position + length > maxSize)
        return false;
    // Grows but never shrinks, so seeking back to patch a header keeps the bytes after it. Gaps
    // are zero-filled: writing 4 bytes at 8 into a 4-byte block gives 12 bytes, with 4 to 7 zero.
    if ((size_t) (position + length) > data.getSize())
        data.setSize ((size_t) (position + length), true);
    std::memcpy (static_cast<uint8_t*> (data.getData()) + position, buffer, (size_t) length);
    return true;
}

bool MemoryArchive::readBytesFromArchive (int64_t position, int64_t length, uint8_t* buffer)
{
    if (position < 0 || length < 0 || position + length > (int64_t) data.getSize())
        return false;
    std::memcpy (buffer, static_cast<const uint8_t*> (data.getData()) + position, (size_t) length);
    return true;
}
} // namespace aramodel
