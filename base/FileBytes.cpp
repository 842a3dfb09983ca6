/*
 * Moves byte ranges between memory and a descriptor at explicit offsets, looping because one
 * system call may transfer less than asked, and opens scratch files that leave no name behind.
 */
#include "base/FileBytes.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

namespace lilt
{
int64_t readAt (int fd, void* destination, int64_t bytes, int64_t offset) noexcept
{
    if (offset < 0 || bytes < 0)
    {
        errno = EINVAL;
        return -1;
    }
    auto* out = static_cast<char*> (destination);
    int64_t done = 0;
    while (done < bytes)
    {
        const auto n = ::pread (fd, out + done, (size_t) (bytes - done), (off_t) (offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // Bytes already read win over the error: 4096 of 10000 read before a failure returns 4096,
        // not -1.
        if (n < 0)
            return done > 0 ? done : -1;
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

bool writeAt (int fd, const void* source, int64_t bytes, int64_t offset) noexcept
{
    if (offset < 0 || bytes < 0)
    {
        errno = EINVAL;
        return false;
    }
    const auto* in = static_cast<const char*> (source);
    for (int64_t done = 0; done < bytes;)
    {
        const auto n = ::pwrite (fd, in + done, (size_t) (bytes - done), (off_t) (offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
        {
            // pwrite sets no errno when it returns 0, so one is supplied; retrying instead could
            // loop forever.
            if (n == 0)
                errno = ENOSPC;
            return false;
        }
        done += n;
    }
    return true;
}

int openUnlistedFile (const std::string& folder, const std::string& prefix)
{
    std::string path = folder;
    // "/tmp//" becomes "/tmp", while "/" keeps its only slash.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
#ifdef O_TMPFILE
    const int fd = ::open (path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    // Only a file system without O_TMPFILE falls back to a name; any other failure (a folder
    // that is missing, full or not writable) is the answer.
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
#endif
    std::string name = (path == "/" ? std::string() : path) + "/" + prefix + "-XXXXXX";
    // mkostemp overwrites the six X's inside name, so the unlink below removes the file actually
    // created; the open descriptor stays usable after that.
    const int named = ::mkostemp (name.data(), O_CLOEXEC);
    if (named >= 0)
        ::unlink (name.c_str());
    return named;
}
} // namespace lilt
