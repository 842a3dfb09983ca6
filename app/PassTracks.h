#pragma once

// Where pass 1 of a loudness run keeps the tracks it rendered until pass 2 reads them back:
// every channel as plain 32-bit floats in a file of its own that no folder lists, in memory
// (memfd) while the tracks fit with room to spare, else on the disk of the outputs. Read back
// with pread, which copies through the kernel's own mapping: cheaper than mapping gigabytes
// into the process page by page.
//
// Memory is the fast way by far: a gigabyte of temporaries costs about 1.6 s of the kernel's
// time to write to a disk's file system, the same in memory about a quarter of that. Either
// kind is gone when its track is destroyed or the process ends, however it ends.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace parloapp
{
class PassTrack
{
public:
    ~PassTrack();
    PassTrack (const PassTrack&) = delete;
    PassTrack& operator= (const PassTrack&) = delete;

    /** Pass 1: appends numSamples samples of every channel. A failure is kept: ok() turns
        false and later writes do nothing. From one thread at a time. */
    void write (const float* const* channels, int numSamples);

    /** Takes the memory of a track held in memory at once, so that writing it later only
        copies: finding fresh pages is most of a memory file's cost, and a thread with nothing
        else to do can pay it while the analysis runs. Nothing for a track on the disk; where
        the memory cannot be taken now, the writes take it as they go. Before any write. */
    void reserve() const;

    /** Ends pass 1. False with error(). */
    bool finish();

    bool ok() const { return problem.empty(); }

    /** One sentence naming the track when ok() is false. */
    const std::string& error() const { return problem; }

    /** Whether finish() has been called and nothing failed. */
    bool readable() const { return finished && problem.empty(); }

    /** Once readable(): samples [start, start + numSamples) of channel c into out, zeros past
        the end. From any number of threads at once. False when the system fails to read. */
    bool read (int c, int64_t start, int numSamples, float* out) const;

    /** Gives the memory or disk space of frames [0, upTo) of every channel back to the system;
        they read as zeros from then on. For the last reader, as it goes, so that a run does not
        hold the kept tracks and the finished files in full at once. From one thread at a time. */
    void release (int64_t upTo);

    /** Bytes the kept channels take now. */
    int64_t bytesHeld() const;

    int numChannels() const { return (int) fds.size(); }
    int64_t length() const { return written; }
    const std::string& name() const { return trackName; }

private:
    friend std::unique_ptr<PassTrack> passTrackInMemory (int, int64_t, std::string);
    friend std::unique_ptr<PassTrack> passTrackOnDisk (const juce::File&, int, int64_t, std::string);
    PassTrack (int64_t capacityFrames, std::string nameOfTrack, bool inMemory);

    std::vector<int> fds;
    int64_t capacity = 0, written = 0, released = 0;
    std::string trackName, problem;
    bool memory = true, finished = false;
};

/** Whether tracks of this many bytes in all are held in memory: when they take at most half of
    the memory the system has available now. */
bool passTracksFitInMemory (int64_t bytes);

/** Bytes of memory the system has available now. */
int64_t memoryAvailable();

/** The same rule for kept tracks made one after another, with memory bytes available at the
    start: which of them (bytes each, in the order they are made) are held in memory, each when
    it takes at most half of what the ones held before it leave. */
std::vector<bool> keptInMemory (const std::vector<int64_t>& bytes, int64_t memory);

/** A track held in memory, with room for capacity frames of numChannels; memory is taken as it
    is written. Check ok(). */
std::unique_ptr<PassTrack> passTrackInMemory (int numChannels, int64_t capacity, std::string name);

/** The same on the disk of folder, in files no folder lists. Check ok(). */
std::unique_ptr<PassTrack> passTrackOnDisk (const juce::File& folder, int numChannels, int64_t capacity, std::string name);
} // namespace parloapp
