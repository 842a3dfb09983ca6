#include "app/PassTracks.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/mman.h> // memfd_create
#include <sys/stat.h>
#include <unistd.h>

namespace parloapp
{
namespace
{
// Moves count floats between samples and the file at the given frame, whole.
bool transfer (bool out, int fd, float* samples, int count, int64_t frame)
{
    auto* p = reinterpret_cast<char*> (samples);
    size_t bytes = (size_t) count * sizeof (float);
    auto offset = (off_t) (frame * (int64_t) sizeof (float));
    while (bytes > 0)
    {
        const auto done = out ? ::pwrite (fd, p, bytes, offset) : ::pread (fd, p, bytes, offset);
        if (done < 0 && errno == EINTR)
            continue;
        if (done <= 0)
        {
            if (done == 0)
                errno = ENOSPC;
            return false;
        }
        p += done;
        bytes -= (size_t) done;
        offset += done;
    }
    return true;
}

// A file in folder that no folder lists: O_TMPFILE where the file system has it, else a name
// removed at once.
int unlistedFileIn (const juce::File& folder)
{
    const auto path = folder.getFullPathName().toStdString();
#ifdef O_TMPFILE
    const int fd = ::open (path.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0 || (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL))
        return fd;
#endif
    std::string name = path + "/.parlo-pass-XXXXXX";
    const int named = ::mkostemp (name.data(), O_CLOEXEC);
    if (named >= 0)
        ::unlink (name.c_str());
    return named;
}

int64_t bytesAvailable()
{
    std::ifstream meminfo ("/proc/meminfo");
    std::string key, unit;
    int64_t value = 0;
    while (meminfo >> key >> value)
    {
        std::getline (meminfo, unit);
        if (key == "MemAvailable:")
            return value * 1024;
    }
    const auto pages = ::sysconf (_SC_AVPHYS_PAGES), pageSize = ::sysconf (_SC_PAGESIZE);
    return pages > 0 && pageSize > 0 ? (int64_t) pages * pageSize : 0;
}
} // namespace

PassTrack::PassTrack (int64_t capacityFrames, std::string nameOfTrack, bool inMemory)
    : capacity (capacityFrames), trackName (std::move (nameOfTrack)), memory (inMemory)
{
}

PassTrack::~PassTrack()
{
    for (const int fd : fds)
        ::close (fd);
}

void PassTrack::write (const float* const* channels, int numSamples)
{
    if (! problem.empty() || finished || numSamples <= 0)
        return;
    if (written + numSamples > capacity)
    {
        problem = "The track '" + trackName + "' came out longer than the session.";
        return;
    }
    for (size_t c = 0; c < fds.size(); ++c)
        if (! transfer (true, fds[c], const_cast<float*> (channels[c]), numSamples, written))
        {
            problem = "Keeping the track '" + trackName + "' for the second pass failed (" + std::strerror (errno)
                      + (memory ? "); there is too little memory." : "); is the disk full?");
            return;
        }
    written += numSamples;
}

void PassTrack::reserve() const
{
    if (memory)
        for (const int fd : fds)
            ::fallocate (fd, FALLOC_FL_KEEP_SIZE, 0, (off_t) (capacity * (int64_t) sizeof (float)));
}

bool PassTrack::finish()
{
    finished = true;
    return problem.empty();
}

bool PassTrack::read (int c, int64_t start, int numSamples, float* out) const
{
    const int in = (int) std::clamp<int64_t> (written - start, 0, numSamples);
    if (in > 0 && ! transfer (false, fds[(size_t) c], out, in, start))
        return false;
    std::fill (out + in, out + numSamples, 0.0f);
    return true;
}

void PassTrack::release (int64_t upTo)
{
    upTo = std::min (upTo, written);
    if (upTo <= released)
        return;
    // An optimisation only: where the file system cannot punch holes the space stays taken
    // until the track goes.
    for (const int fd : fds)
        ::fallocate (fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, (off_t) (released * (int64_t) sizeof (float)),
                     (off_t) ((upTo - released) * (int64_t) sizeof (float)));
    released = upTo;
}

int64_t PassTrack::bytesHeld() const
{
    int64_t bytes = 0;
    for (const int fd : fds)
        if (struct stat st {}; ::fstat (fd, &st) == 0)
            bytes += (int64_t) st.st_blocks * 512;
    return bytes;
}

bool passTracksFitInMemory (int64_t bytes)
{
    return bytes >= 0 && bytes <= bytesAvailable() / 2;
}

std::unique_ptr<PassTrack> passTrackInMemory (int numChannels, int64_t capacity, std::string name)
{
    std::unique_ptr<PassTrack> track (new PassTrack (capacity, std::move (name), true));
    for (int c = 0; c < numChannels && track->ok(); ++c)
    {
        const int fd = ::memfd_create ("parlo-pass", MFD_CLOEXEC);
        if (fd < 0)
            track->problem = "No memory can be taken to keep the track '" + track->trackName + "' (" + std::strerror (errno) + ").";
        else
            track->fds.push_back (fd);
    }
    return track;
}

std::unique_ptr<PassTrack> passTrackOnDisk (const juce::File& folder, int numChannels, int64_t capacity, std::string name)
{
    std::unique_ptr<PassTrack> track (new PassTrack (capacity, std::move (name), false));
    for (int c = 0; c < numChannels && track->ok(); ++c)
    {
        const int fd = unlistedFileIn (folder);
        if (fd < 0)
            track->problem = "The folder '" + folder.getFullPathName().toStdString() + "' takes no file to keep the track '"
                             + track->trackName + "' for the second pass (" + std::strerror (errno) + ").";
        else
            track->fds.push_back (fd);
    }
    return track;
}
} // namespace parloapp
