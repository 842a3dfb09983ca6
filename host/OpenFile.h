#pragma once

// A recording as opened: one descriptor, read with pread only (no shared position), never past
// the size it had when it was opened (a file still being written cannot make a read endless).

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>

namespace parlohost::reading
{
struct OpenFile
{
    OpenFile() = default;
    OpenFile (const OpenFile&) = delete;
    OpenFile& operator= (const OpenFile&) = delete;
    ~OpenFile();

    /** [any thread] Up to bytes from offset; the count read, 0 at the end, -1 on an error. */
    int64_t readAt (void* destination, int64_t bytes, int64_t offset) const noexcept;

    int fd = -1;
    int64_t size = 0; // bytes
    juce::File file;
};

/** Opens a regular file for reading; anything else (folder, FIFO, device, socket) is refused
    before it is opened, so nothing waits for a writer or touches a device. */
std::shared_ptr<OpenFile> openRegularFile (const juce::File& file, juce::String& error);
} // namespace parlohost::reading
