/*
 * Opens a recording by path and reads it at explicit offsets. The path is checked before opening
 * and the descriptor again afterwards; the size noted then bounds every later read, and the
 * descriptor closes with the last shared owner.
 */
#include "host/OpenFile.h"

#include "base/FileBytes.h"
#include "host/AudioFileWords.h"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parlohost::reading
{
OpenFile::~OpenFile()
{
    if (fd >= 0)
        ::close (fd);
}

int64_t OpenFile::readAt (void* destination, int64_t bytes, int64_t offset) const noexcept
{
    if (offset < 0 || bytes < 0)
        return -1;
    // With size 1000, asking for 500 bytes at 900 reads 100; an offset at or past the size asks
    // for 0.
    return lilt::readAt (fd, destination, std::min (bytes, std::max<int64_t> (0, size - offset)), offset);
}

std::shared_ptr<OpenFile> openRegularFile (const juce::File& file, juce::String& error)
{
    const auto path = file.getFullPathName();
    struct stat info {};
    if (::stat (path.toRawUTF8(), &info) != 0)
    {
        // Copied at once, since building the message may change errno.
        const int e = errno;
        error = (e == ENOENT || e == ENOTDIR || path.isEmpty()) ? "The file " + quoted (file) + " does not exist." : cannotRead (file, e);
        return nullptr;
    }
    const auto refuse = [&] (const struct stat& s)
    {
        if (S_ISDIR (s.st_mode))
            error = quoted (file) + " is a folder, not an audio file.";
        else if (! S_ISREG (s.st_mode))
            error = quoted (file) + " is not a regular file (it is a device, a pipe or a socket), so it is not read.";
        return ! S_ISREG (s.st_mode);
    };
    if (refuse (info))
        return nullptr;

    // O_NONBLOCK: should the path turn into a FIFO after the check, opening it does not wait.
    const int fd = ::open (path.toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
    {
        const int e = errno;
        error = e == ENOENT ? "The file " + quoted (file) + " does not exist." : cannotRead (file, e);
        return nullptr;
    }
    // Takes ownership of the descriptor here, so the early returns below close it.
    auto opened = std::make_shared<OpenFile>();
    opened->fd = fd;
    opened->file = file;
    // The path may name something else by now; fstat describes what was really opened, so the type
    // is judged again and the size comes from there.
    if (::fstat (fd, &info) != 0)
    {
        error = cannotRead (file, errno);
        return nullptr;
    }
    if (refuse (info))
        return nullptr;
    opened->size = (int64_t) info.st_size;
    if (opened->size == 0)
    {
        error = "The file " + quoted (file) + " is empty, not an audio file.";
        return nullptr;
    }
    return opened;
}
} // namespace parlohost::reading
