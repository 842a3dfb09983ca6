/*
 * Stores rendered audio as raw 32-bit floats, one file descriptor per channel, so that one pass
 * can append blocks and a later one can read any range by position. A factory function opens the
 * descriptors and records a failure in problem, which turns later writes into no-ops. The order is
 * reserve() if wanted, write() calls, finish(), then read(), with release() trailing behind the
 * last reader. All channels share one frame count, so a byte offset is the frame times sizeof
 * (float).
 */
#include "app/PassTracks.h"

#include "base/FileBytes.h"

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
int64_t memoryAvailable()
{
    std::ifstream meminfo ("/proc/meminfo");
    std::string key, unit;
    int64_t value = 0;
    while (meminfo >> key >> value)
    {
        // Takes the rest of the line, such as "kB", so that the next key is read from the start of
        // a line.
        std::getline (meminfo, unit);
        if (key == "MemAvailable:")
            return value * 1024;
    }
    // Reached when meminfo cannot be read or lacks the key. A result of 0 means unknown, and
    // keptInMemory then holds only tracks of zero bytes.
    const auto pages = ::sysconf (_SC_AVPHYS_PAGES), pageSize = ::sysconf (_SC_PAGESIZE);
    return pages > 0 && pageSize > 0 ? (int64_t) pages * pageSize : 0;
}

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
    // A block that does not fit is refused whole: with capacity 1000 and 900 written, 100 samples
    // go in and 101 fail the track.
    if (written + numSamples > capacity)
    {
        problem = "The track '" + trackName + "' came out longer than the session.";
        return;
    }
    for (size_t c = 0; c < fds.size(); ++c)
        if (! lilt::writeAt (fds[c], channels[c], (int64_t) numSamples * (int64_t) sizeof (float), written * (int64_t) sizeof (float)))
        {
            problem = "Keeping '" + trackName + "' for a later pass failed (" + std::strerror (errno)
                      + (memory ? "); there is too little memory." : "); is the disk full?");
            return;
        }
    // Moves only after every channel took the block, so length() never counts a block that some
    // channel lacks.
    written += numSamples;
}

void PassTrack::reserve() const
{
    // KEEP_SIZE takes the pages without changing the file's size. The result is ignored because
    // write() works without the reservation.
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
    // Samples that exist in the range: with 1000 written, 256 from 900 give 100 read and 156
    // zeros. A start past the end gives 0 and skips the read.
    const int in = (int) std::clamp<int64_t> (written - start, 0, numSamples);
    const auto bytes = (int64_t) in * (int64_t) sizeof (float);
    if (in > 0 && lilt::readAt (fds[(size_t) c], out, bytes, start * (int64_t) sizeof (float)) != bytes)
        return false;
    std::fill (out + in, out + numSamples, 0.0f);
    return true;
}

void PassTrack::release (int64_t upTo)
{
    upTo = std::min (upTo, written);
    // Each call punches only what is new: with 1000 released, upTo 1500 frees 2000 bytes at offset
    // 4000 in each channel.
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
    // st_blocks counts 512-byte units whatever the file system's block size, and leaves out
    // punched holes, so the sum falls as release() goes on.
    int64_t bytes = 0;
    for (const int fd : fds)
        if (struct stat st {}; ::fstat (fd, &st) == 0)
            bytes += (int64_t) st.st_blocks * 512;
    return bytes;
}

bool passTracksFitInMemory (int64_t bytes)
{
    return keptInMemory ({ bytes }, memoryAvailable()).front();
}

std::vector<bool> keptInMemory (const std::vector<int64_t>& bytes, int64_t memory)
{
    std::vector<bool> held;
    for (const auto b : bytes)
    {
        // With 100 available, tracks of 40, 40 and 20 give true, false, true: the first leaves 60,
        // the second exceeds 30, the third does not. A track that is turned down takes nothing
        // from the budget.
        held.push_back (b >= 0 && b <= memory / 2);
        if (held.back())
            memory -= b;
    }
    return held;
}

std::unique_ptr<PassTrack> passTrackInMemory (int numChannels, int64_t capacity, std::string name)
{
    // The constructor is private, so std::make_unique could not call it; this friend function can.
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
    // Stops at the first channel that fails. The track is still returned, with its error, and its
    // destructor closes the descriptors already opened.
    for (int c = 0; c < numChannels && track->ok(); ++c)
    {
        const int fd = lilt::openUnlistedFile (folder.getFullPathName().toStdString(), ".parlo-pass");
        if (fd < 0)
            track->problem = "The folder '" + folder.getFullPathName().toStdString() + "' takes no file to keep '"
                             + track->trackName + "' for a later pass (" + std::strerror (errno) + ").";
        else
            track->fds.push_back (fd);
    }
    return track;
}
} // namespace parloapp
