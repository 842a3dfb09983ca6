#pragma once

// Streams over the host's document archive. Once a read or write fails, failed() stays true;
// reading past the end of the archive is a failure (the archive was cut short).

#include "aramodel/HostInterfaces.h"

#include <juce_core/juce_core.h>

namespace aramodel
{
class InputStream final : public juce::InputStream
{
public:
    explicit InputStream (HostArchiveReader& reader);

    bool failed() const noexcept { return failure; }

    juce::int64 getTotalLength() override { return size; }
    bool isExhausted() override { return position >= size; }
    int read (void* destBuffer, int maxBytesToRead) override;
    juce::int64 getPosition() override { return position; }
    bool setPosition (juce::int64 newPosition) override;

private:
    HostArchiveReader& archiveReader;
    juce::int64 size, position = 0;
    bool failure = false;
};

class OutputStream final : public juce::OutputStream
{
public:
    explicit OutputStream (HostArchiveWriter& writer) : archiveWriter (writer) {}

    bool failed() const noexcept { return failure; }

    juce::int64 getPosition() override { return position; }
    void flush() override {}
    bool setPosition (juce::int64 newPosition) override;
    bool write (const void* dataToWrite, size_t numberOfBytes) override;

private:
    HostArchiveWriter& archiveWriter;
    juce::int64 position = 0;
    bool failure = false;
};

/** A host archive held in memory; writes fail once maxSize bytes would be exceeded. */
class MemoryArchive final : public HostArchiveWriter, public HostArchiveReader
{
public:
    MemoryArchive() = default;
    explicit MemoryArchive (const juce::MemoryBlock& contents, int64_t maxSize = INT64_MAX);

    juce::MemoryBlock data;
    int64_t maxSize = INT64_MAX;

    bool writeBytesToArchive (int64_t position, int64_t length, const uint8_t* buffer) override;
    int64_t getArchiveSize() const override { return (int64_t) data.getSize(); }
    bool readBytesFromArchive (int64_t position, int64_t length, uint8_t* buffer) override;
};
} // namespace aramodel
