#pragma once

// The room where the live mixers of one group find each other when no host binds them into one
// document: one member per mic track, each publishing what it measured for every 10 ms step of
// the timeline and reading what the others published for the same step. The room only carries
// reports; deciding anything from them is the members' business.
//
// A room lives in POSIX shared memory named per user and group, so instances link whether the
// host runs them in one process or each in its own; when that memory cannot be used, a room in
// this process (one per group) works the same way for the instances of this process. Everything
// in the memory is an address-free lock-free atomic. Nothing read from the memory is trusted as
// an index or a length. The last process to close a room removes its name; a process that ends
// without closing (a crash) leaves it, about 2 MiB in /dev/shm, until removeShared() or a reboot,
// and later processes use it as before.
//
// Threads: open(), join(), leave(), the set...() calls and nameOf() on the message thread (they
// may lock, allocate and make system calls); publish(), heartbeat(), reportAt(), newestStep(),
// members() and holds() on any thread, audio threads included: they never allocate, lock or make
// a system call (the clock is CLOCK_MONOTONIC read through the vDSO, which enters no kernel).
//
// Reports are indexed by their step's timeline position (absolute step = timeline sample / step
// samples), so members are matched by position however their blocks arrive. Every member keeps
// the last historySteps steps it wrote, in a ring indexed by the step: a reader gets the report
// written for exactly the step it asks for, whole, or is told there is none.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <sys/types.h>

namespace liltlive
{
constexpr int roomCapacity = 64;
/** Steps of history per member: 10.24 s of 10 ms steps (a power of two, for the ring index). */
constexpr int historySteps = 1024;
static_assert (historySteps >= 1000 && (historySteps & (historySteps - 1)) == 0);
/** A member whose heartbeat is this old is absent (ns). */
constexpr int64_t absentAfterNs = 200'000'000;
/** A slot whose heartbeat is this old and whose process has ended may be taken over (ns). */
constexpr int64_t deadOwnerAfterNs = 5'000'000'000;
/** Bytes of UTF-8 kept of a member's name. */
constexpr int maxNameBytes = 63;
/** Steps from 0 to this are kept; others count only as a heartbeat (2^48 steps: 89,000 years). */
constexpr int64_t maxStep = (int64_t (1) << 48) - 2;

/** What a member measured and decided for one 10 ms step. */
struct Report
{
    int64_t step = -1;       // absolute step on the timeline
    float levelDb = -200.0f; // the mic's level over the step (dB)
    bool speaking = false;   // whether the member's person speaks in the step
    float score = 0.0f;
    float gainDb = 0.0f;     // the gain the member applied to its mic (dB)
    bool talking = false;    // its mic is open for its person's own talk, confirmed or not yet
};

/** A member present in the room, as a reader sees it. */
struct MemberView
{
    int slot = -1;
    double sampleRate = 0.0; // Hz
    bool lead = false;
    bool linked = false;     // at the reader's sample rate: its steps are the reader's steps
};

/** Nanoseconds on CLOCK_MONOTONIC, which every process on this machine reads alike; a vDSO call. */
int64_t monotonicNs() noexcept;

/** Where a room is looked for: shared by every process of this user on this machine (or, when
    that fails, this process only), or this process only. */
enum class Reach { machine, process };

/** The memory a room is made of (laid out in LiveRoom.cpp). */
struct RoomSegment;

class Room final
{
public:
    /** A clock in ns; tests give a clock of their own. */
    using Clock = int64_t (*)() noexcept;

    /** [message thread] The room of a group, shared by every Room::open of that group and reach
        in this process. The clock (ticks) is the first opener's. */
    static std::shared_ptr<Room> open (const std::string& group, Reach reach = Reach::machine, Clock ticks = monotonicNs);

    /** The shared memory name of a group's room: "/parlo-room-<uid>-<group>", characters of the
        group other than letters, digits and '-' written as "_XX" (hex), a very long group cut
        and followed by a hash of it. */
    static std::string segmentName (const std::string& group);

    /** [message thread] Removes the name of a group's shared room, such as one left behind by a
        process that ended without closing it; rooms open now live on unseen by later openers.
        False when there was none. */
    static bool removeShared (const std::string& group);

    /** [message thread] Frees the slots still held, and removes the shared memory's name when
        no other process has the room open. No member may be publishing or reading any more. */
    ~Room();

    Room (const Room&) = delete;
    Room& operator= (const Room&) = delete;

    /** [any thread] True when the room is in shared memory, linking other processes. */
    bool isShared() const noexcept { return shared; }

    /** [any thread] Where the room is and, for a room in this process only, why. */
    const std::string& status() const noexcept { return statusText; }

    /** [any thread] True for a room in this process only because the shared memory of its name
        is held by another user (refused: that user could read and write it). */
    bool heldByAnotherUser() const noexcept { return refusedByOwner; }

    /** [message thread] A slot for a new member, or -1 when the room is full: the caller passes
        audio through and says so. When no slot is free, one held by a process that ended (its
        heartbeat older than deadOwnerAfterNs and its pid gone) is taken over. */
    int join (const std::string& name, double sampleRate, bool lead);

    /** [message thread] Frees a slot this room holds; its reports are gone for every reader. */
    void leave (int slot);

    /** [message thread] Changes of a member of this room; ignored for a slot it does not hold.
        A new sample rate drops the member's history, whose steps were of the old rate. */
    void setName (int slot, const std::string& name);
    void setLead (int slot, bool lead);
    void setSampleRate (int slot, double sampleRate);

    /** [message thread] A member's name (whole, never half of an old and a new one); empty for
        a free slot. */
    std::string nameOf (int slot) const;

    /** [any thread] True while this room holds the slot (false after leave, or when a process
        took it over because this one looked ended: then join again). */
    bool holds (int slot) const noexcept;

    /** [audio thread] Publishes the report of one step (0 to maxStep; others are not kept) and
        beats the member's heart. False when this room does not hold the slot. Readers never hold
        a writer up; should a member that just left this slot still be writing the same entry,
        this report is dropped rather than mixed with that one. */
    bool publish (int slot, const Report& report) noexcept;

    /** [audio thread] The member processed a block, whether or not it completed a step. Once
        every block: a member silent for absentAfterNs is absent to every reader, so blocks longer
        than that (16384 samples at 48 kHz) make a member come and go. */
    bool heartbeat (int slot) noexcept;

    /** [any thread] The report a member published for this step, whole: false when the member
        wrote none for it in its last historySteps steps, or is gone, or is being written this
        very moment over and over. */
    bool reportAt (int slot, int64_t step, Report& out) const noexcept;

    /** [any thread] The step of the member's most recent report (which after a jump back on the
        timeline is not its highest); -1 before any. */
    int64_t newestStep (int slot) const noexcept;

    /** [any thread] Writes up to maxCount present members (heartbeat younger than absentAfterNs)
        in slot order, the caller's own included, and returns how many it wrote. Members at
        another sample rate than the given one are listed with linked false. */
    int members (MemberView* out, int maxCount, double sampleRate) const noexcept;

private:
    using Segment = RoomSegment;

    Room (Segment* mapped, bool isInSharedMemory, std::string path, dev_t fileDevice, ino_t fileInode,
          std::string whereAndWhy, Clock clockToUse);
    void detach() noexcept;
    void writeName (int slot, const std::string& text);

    Segment* const segment;
    const bool shared;
    const std::string segmentPath; // the shared memory's name
    const dev_t device;            // of the shared memory's file: only its own name is removed
    const ino_t inode;
    const std::string statusText;
    const Clock readClock;
    bool refusedByOwner = false;   // set once by open(), before the room is handed out

    std::mutex edits;              // serialises this process's message-thread calls
    std::array<std::atomic<uint64_t>, roomCapacity> tickets {}; // each slot's claim while held here, else 0
};
} // namespace liltlive
