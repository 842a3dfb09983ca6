#pragma once

// Whole reads and writes at an offset of a file descriptor, and files no folder lists: the two
// things the decoded-audio store and the command's pass tracks both need.

#include <cstdint>
#include <string>

namespace lilt
{
/** [any thread] Reads up to bytes from offset with pread, retrying short reads and EINTR.
    Returns the count read (less only at the end of the file), or -1 with errno set when nothing
    could be read. Never moves the descriptor's own position. */
int64_t readAt (int fd, void* destination, int64_t bytes, int64_t offset) noexcept;

/** [any thread] Writes all bytes at offset with pwrite, retrying short writes and EINTR.
    False with errno set when they cannot all be written (ENOSPC when the disk took none). */
bool writeAt (int fd, const void* source, int64_t bytes, int64_t offset) noexcept;

/** Opens a new file in folder for reading and writing that no folder lists: O_TMPFILE where the
    file system has it, else a file named after prefix that is removed at once. Either way
    nothing is left behind, even when the process dies, and its space is freed when the
    descriptor is closed. Returns the descriptor (close-on-exec), or -1 with errno set. */
int openUnlistedFile (const std::string& folder, const std::string& prefix);
} // namespace lilt
