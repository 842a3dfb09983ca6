#pragma once

// What a host implements for the plug-in: audio access, playback control and archive I/O.
// The plug-in side never knows which host drives it.

#include <cstdint>
#include <memory>

namespace aramodel
{
class AudioSource;

/** Reads the samples of one audio source. One reader is used by one thread at a time. */
class HostAudioReader
{
public:
    virtual ~HostAudioReader() = default;

    /** Reads count samples of every channel from position on into buffers (one per channel).
        Returns false when the host cannot deliver them. */
    virtual bool readAudioSamples (int64_t position, int64_t count, float* const* buffers) noexcept = 0;
};

class HostAudioAccess
{
public:
    virtual ~HostAudioAccess() = default;

    /** [message thread] A new reader for the source, or null when the host cannot read it. */
    virtual std::unique_ptr<HostAudioReader> createAudioReaderForSource (const AudioSource& source) = 0;
};

class HostPlaybackController
{
public:
    virtual ~HostPlaybackController() = default;

    /** [message thread] Asks the host to move its playhead; the host decides when (or whether). */
    virtual void requestSetPlaybackPosition (double timePosition) = 0;
    virtual void requestStartPlayback() {}
    virtual void requestStopPlayback() {}
};

class HostArchiveWriter
{
public:
    virtual ~HostArchiveWriter() = default;
    virtual bool writeBytesToArchive (int64_t position, int64_t length, const uint8_t* buffer) = 0;
};

class HostArchiveReader
{
public:
    virtual ~HostArchiveReader() = default;
    virtual int64_t getArchiveSize() const = 0;
    virtual bool readBytesFromArchive (int64_t position, int64_t length, uint8_t* buffer) = 0;
};

struct HostInterfaces
{
    HostAudioAccess* audioAccess = nullptr;
    HostPlaybackController* playbackController = nullptr;
};
} // namespace aramodel
