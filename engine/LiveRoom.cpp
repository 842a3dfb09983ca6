#include "engine/LiveRoom.h"

#include "base/Utf8.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <map>
#include <new>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <type_traits>
#include <unistd.h>

namespace liltlive
{
namespace
{
// The layout below is shared by every process that maps a room: a change of it needs a new
// layoutVersion, and the header's first fields (magic, version) keep their places for ever so
// that any version can tell a room of another one.
constexpr uint64_t roomMagic = 0x4d4f4f52'4f4c5250ull; // "PRLOROOM" in memory
constexpr uint32_t layoutVersion = 2; // 2: the speaking word carries the talking flag in bit 1

static_assert (std::atomic<uint32_t>::is_always_lock_free && std::atomic<int32_t>::is_always_lock_free);
static_assert (std::atomic<uint64_t>::is_always_lock_free && std::atomic<int64_t>::is_always_lock_free);
static_assert (std::atomic<float>::is_always_lock_free && std::atomic<double>::is_always_lock_free);

/** One step of a member's history. seq is odd while the entry is written; a reader takes the
    fields only when seq was even and unchanged around its reads. The entry belongs to the slot's
    current member only if written under the slot's current epoch. */
struct Entry
{
    std::atomic<uint32_t> seq;
    std::atomic<uint32_t> epoch;
    std::atomic<int64_t> step;
    std::atomic<float> levelDb;
    std::atomic<float> score;
    std::atomic<float> gainDb;
    std::atomic<uint32_t> speaking; // bit 0: speaking, bit 1: talking
};
static_assert (sizeof (Entry) == 32, "two entries a cache line");

/** A member's place. Its parts are on separate cache lines by writer: the message thread's
    rare edits, the audio thread's per-block pulse (read by every member each block), the name
    (read by windows only), then the history. */
struct Slot
{
    // [message thread] of the owner, or of a member joining
    alignas (64) std::atomic<uint64_t> claim; // owner pid << 32 | changes << 1 | live bit; 0 when free
    std::atomic<uint32_t> epoch;              // bumped for each new member and sample rate
    std::atomic<uint32_t> lead;
    std::atomic<double> sampleRate;           // Hz

    // [audio thread] of the owner
    alignas (64) std::atomic<int64_t> heartbeatNs;
    std::atomic<uint64_t> newest;             // epoch's low 16 bits << 48 | step of the most recent report

    // [message thread] of the owner
    alignas (64) std::atomic<uint32_t> nameSeq; // odd while the name is written
    std::atomic<uint64_t> name[8];              // up to maxNameBytes of UTF-8, then zeros

    alignas (64) Entry history[historySteps];
};

struct Header
{
    alignas (64) std::atomic<uint64_t> magic; // stored last by the creator
    std::atomic<uint32_t> version;
    std::atomic<uint32_t> capacity;
    std::atomic<uint32_t> steps;
    std::atomic<uint32_t> slotBytes;
    std::atomic<uint64_t> segmentBytes;
    std::atomic<int32_t> attached;  // Room objects (one per process) mapping it; -1 while its name is removed
    std::atomic<int32_t> highWater; // one past the highest slot ever claimed: readers look no further
};

constexpr uint32_t liveBit = 1;
constexpr uint64_t stepBits = (uint64_t (1) << 48) - 1; // all ones: no report

uint32_t pidOf (uint64_t claim) noexcept { return (uint32_t) (claim >> 32); }
bool isLive (uint64_t claim) noexcept { return (claim & liveBit) != 0; }

/** The claim after claim, for owner pid (0: free). */
uint64_t nextClaim (uint64_t claim, uint32_t pid, bool live) noexcept
{
    const uint64_t changes = ((claim >> 1) + 1) & 0x7fffffffu;
    return (uint64_t (pid) << 32) | (changes << 1) | (live ? liveBit : 0u);
}

uint64_t packNewest (uint32_t epoch, uint64_t step) noexcept { return (uint64_t (epoch & 0xffffu) << 48) | (step & stepBits); }

bool sameRate (double a, double b) noexcept { return std::abs (a - b) < 0.5; }

/** A short wait inside a spin: lets the other hyper-thread run, enters no kernel. */
void relax() noexcept
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

void pauseMs (int ms)
{
    const timespec t { 0, ms * 1'000'000L };
    nanosleep (&t, nullptr);
}

/** The longest prefix of text that is whole UTF-8 of at most maxNameBytes, stopping at a zero
    byte or at anything that is not UTF-8 (a name may come from another process's memory). */
std::string fitName (const char* text, size_t size)
{
    return std::string (text, lilt::wholeUtf8Prefix (text, size, (size_t) maxNameBytes));
}

std::string errorText (const char* what, const std::string& name)
{
    return std::string (what) + " " + name + ": " + std::strerror (errno);
}
} // namespace

struct RoomSegment
{
    Header header;
    Slot slots[roomCapacity];
};

static_assert (std::is_standard_layout_v<RoomSegment>);
static_assert (sizeof (Slot) % 64 == 0);

int64_t monotonicNs() noexcept
{
    timespec t {};
    clock_gettime (CLOCK_MONOTONIC, &t);
    return (int64_t) t.tv_sec * 1'000'000'000 + t.tv_nsec;
}

namespace
{
void initialise (Header& h)
{
    h.version.store (layoutVersion, std::memory_order_relaxed);
    h.capacity.store (roomCapacity, std::memory_order_relaxed);
    h.steps.store (historySteps, std::memory_order_relaxed);
    h.slotBytes.store (sizeof (Slot), std::memory_order_relaxed);
    h.segmentBytes.store (sizeof (RoomSegment), std::memory_order_relaxed);
    h.attached.store (1, std::memory_order_relaxed);
    h.magic.store (roomMagic, std::memory_order_release);
}

/** Why a mapped segment is not a room of this layout, or empty when it is one. */
std::string layoutFault (const Header& h, const std::string& name)
{
    const auto magic = h.magic.load (std::memory_order_acquire);
    if (magic != roomMagic)
        return name + (magic == 0 ? " was left half made by its creator" : " is not a Parlo room");
    const auto version = h.version.load();
    if (version != layoutVersion)
        return name + " is a room of layout version " + std::to_string (version) + " (this Parlo uses "
               + std::to_string (layoutVersion) + "), opened by another Parlo version";
    if (h.capacity.load() != (uint32_t) roomCapacity || h.steps.load() != (uint32_t) historySteps
        || h.slotBytes.load() != sizeof (Slot) || h.segmentBytes.load() != sizeof (RoomSegment))
        return name + " is a room of another size than this Parlo's";
    return {};
}

struct Attached
{
    RoomSegment* segment = nullptr;
    dev_t device = 0;
    ino_t inode = 0;
    bool otherUser = false; // refused: the name is held by another user
};

/** Maps the group's shared room, creating it if needed, and counts this process in; on failure
    says why. Waits (at most about 2 s) for a room half made by its creator or being removed. */
bool attachShared (const std::string& name, Attached& out, std::string& why)
{
    constexpr auto bytes = sizeof (RoomSegment);
    const auto deadline = monotonicNs() + 2'000'000'000;
    for (;; pauseMs (1))
    {
        if (monotonicNs() > deadline)
        {
            why = name + " stayed half made or being removed for 2 s";
            return false;
        }
        int fd = shm_open (name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const bool creator = fd >= 0;
        if (! creator)
        {
            if (errno != EEXIST)
            {
                why = errorText ("cannot create", name);
                return false;
            }
            fd = shm_open (name.c_str(), O_RDWR | O_CLOEXEC, 0);
            if (fd < 0)
            {
                if (errno == ENOENT) // removed since: make it anew
                    continue;
                const int error = errno;
                why = errorText ("cannot open", name);
                out.otherUser = error == EACCES || error == EPERM;
                return false;
            }
        }

        struct stat st {};
        if (creator && (fchmod (fd, 0600) != 0 || ftruncate (fd, (off_t) bytes) != 0))
        {
            why = errorText ("cannot size", name);
            close (fd);
            shm_unlink (name.c_str());
            return false;
        }
        if (fstat (fd, &st) != 0)
        {
            why = errorText ("cannot inspect", name);
            close (fd);
            return false;
        }
        if (! creator)
        {
            // Never use memory another user could write, or one we could not fully map.
            const char* fault = st.st_uid != geteuid() ? " belongs to another user"
                                : (st.st_mode & 077) != 0 ? " is open to other users"
                                : st.st_size > 0 && (size_t) st.st_size < bytes ? " is too small for a room of this Parlo"
                                                                                  : nullptr;
            if (fault != nullptr)
            {
                why = name + fault;
                out.otherUser = st.st_uid != geteuid();
                close (fd);
                return false;
            }
            if (st.st_size == 0) // its creator has not sized it yet
            {
                close (fd);
                continue;
            }
        }

        void* p = mmap (nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        close (fd);
        if (p == MAP_FAILED)
        {
            why = errorText ("cannot map", name);
            if (creator)
                shm_unlink (name.c_str());
            return false;
        }
        out.device = st.st_dev;
        out.inode = st.st_ino;

        if (creator)
        {
            out.segment = new (p) RoomSegment(); // the memory is zero already; this begins the atomics' lives
            initialise (out.segment->header);
            return true;
        }

        out.segment = std::launder (reinterpret_cast<RoomSegment*> (p));
        auto& h = out.segment->header;
        for (int waited = 0; h.magic.load (std::memory_order_acquire) == 0 && waited < 1000; ++waited)
            pauseMs (1);
        why = layoutFault (h, name);
        if (! why.empty())
        {
            munmap (p, bytes);
            return false;
        }
        auto count = h.attached.load();
        while (count > 0 && ! h.attached.compare_exchange_weak (count, count + 1))
        {
        }
        if (count > 0)
            return true;
        munmap (p, bytes); // its last user is removing its name: wait for that, then make it anew
    }
}

RoomSegment* mapPrivate()
{
    void* p = mmap (nullptr, sizeof (RoomSegment), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    auto* segment = new (p) RoomSegment();
    initialise (segment->header);
    return segment;
}
} // namespace

std::string Room::segmentName (const std::string& group)
{
    static constexpr char hex[] = "0123456789abcdef";
    std::string safe;
    for (const unsigned char c : group)
    {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')
            safe += (char) c;
        else
            safe += { '_', hex[c >> 4], hex[c & 15] };
    }
    if (safe.size() > 96) // names stay far below NAME_MAX
    {
        uint64_t hash = 0xcbf29ce484222325ull; // FNV-1a
        for (const unsigned char c : group)
            hash = (hash ^ c) * 0x100000001b3ull;
        safe.resize (80);
        safe += '~';
        for (int shift = 60; shift >= 0; shift -= 4)
            safe += hex[(hash >> shift) & 15];
    }
    return "/parlo-room-" + std::to_string (geteuid()) + "-" + safe;
}

bool Room::removeShared (const std::string& group)
{
    return shm_unlink (segmentName (group).c_str()) == 0;
}

std::shared_ptr<Room> Room::open (const std::string& group, Reach reach, Clock ticks)
{
    static std::mutex registryLock;
    static std::map<std::string, std::weak_ptr<Room>> registry;
    const std::lock_guard lock (registryLock);
    std::erase_if (registry, [] (const auto& entry) { return entry.second.expired(); });

    const auto key = (reach == Reach::machine ? "machine:" : "process:") + group;
    if (auto room = registry[key].lock())
        return room;

    const auto name = segmentName (group);
    std::shared_ptr<Room> room;
    std::string why = "in this process only, as asked";
    bool otherUser = false;
    if (reach == Reach::machine)
    {
        Attached attached;
        if (attachShared (name, attached, why))
            room.reset (new Room (attached.segment, true, name, attached.device, attached.inode,
                                  "shared with this user's processes: " + name, ticks));
        else
            why = "in this process only: " + why;
        otherUser = attached.otherUser;
    }
    if (room == nullptr)
    {
        room.reset (new Room (mapPrivate(), false, name, 0, 0, why, ticks));
        room->refusedByOwner = otherUser;
    }
    registry[key] = room;
    return room;
}

Room::Room (Segment* mapped, bool isInSharedMemory, std::string path, dev_t fileDevice, ino_t fileInode,
            std::string whereAndWhy, Clock clockToUse)
    : segment (mapped), shared (isInSharedMemory), segmentPath (std::move (path)), device (fileDevice), inode (fileInode),
      statusText (std::move (whereAndWhy)), readClock (clockToUse != nullptr ? clockToUse : monotonicNs)
{
}

Room::~Room()
{
    {
        const std::lock_guard lock (edits);
        for (int s = 0; s < roomCapacity; ++s)
            if (auto ticket = tickets[(size_t) s].load(); ticket != 0)
                segment->slots[s].claim.compare_exchange_strong (ticket, nextClaim (ticket, 0, false));
    }
    if (shared)
        detach();
    munmap (segment, sizeof (Segment));
}

void Room::detach() noexcept
{
    auto& attached = segment->header.attached;
    auto count = attached.load();
    while (count > 0)
    {
        if (count > 1 ? attached.compare_exchange_weak (count, count - 1) : attached.compare_exchange_weak (count, -1))
            break;
    }
    if (count != 1)
        return;
    // The last one out removes the name, unless it was removed and made anew meanwhile.
    const int fd = shm_open (segmentPath.c_str(), O_RDONLY | O_CLOEXEC, 0);
    if (fd < 0)
        return;
    struct stat st {};
    if (fstat (fd, &st) == 0 && st.st_dev == device && st.st_ino == inode)
        shm_unlink (segmentPath.c_str());
    close (fd);
}

int Room::join (const std::string& memberName, double sampleRate, bool lead)
{
    const std::lock_guard lock (edits);
    const auto me = (uint32_t) getpid();
    const auto now = readClock();

    // A free slot first; only when none is left, one whose process ended.
    for (int pass = 0; pass < 2; ++pass)
    {
        for (int s = 0; s < roomCapacity; ++s)
        {
            auto& slot = segment->slots[s];
            auto claim = slot.claim.load (std::memory_order_acquire);
            const auto pid = pidOf (claim);
            if (pass == 0 && pid != 0)
                continue;
            if (pass == 1 && pid != 0)
            {
                // Our own pid on a slot this room does not hold was a process before us with the
                // same pid. The long silence guards against pids of another pid namespace.
                if (tickets[(size_t) s].load() == claim || now - slot.heartbeatNs.load() <= deadOwnerAfterNs)
                    continue;
                const auto owner = (pid_t) pid; // never a group or every process: those are no owner
                if (pid != me && owner > 0 && ! (kill (owner, 0) == -1 && errno == ESRCH))
                    continue;
            }
            const auto claiming = nextClaim (claim, me, false);
            if (! slot.claim.compare_exchange_strong (claim, claiming, std::memory_order_acq_rel))
                continue;

            // Nobody reads the slot while it is not live; the old member's history is cut off by
            // the new epoch, and an entry left half written by an ended process is made whole.
            const auto epoch = slot.epoch.fetch_add (1, std::memory_order_acq_rel) + 1;
            for (auto& entry : slot.history)
                if (auto seq = entry.seq.load (std::memory_order_relaxed); (seq & 1) != 0)
                    entry.seq.compare_exchange_strong (seq, seq + 1, std::memory_order_relaxed);
            writeName (s, memberName);
            slot.lead.store (lead ? 1u : 0u, std::memory_order_relaxed);
            slot.sampleRate.store (sampleRate, std::memory_order_relaxed);
            slot.newest.store (packNewest (epoch, stepBits), std::memory_order_relaxed);
            slot.heartbeatNs.store (now, std::memory_order_relaxed);
            auto& highWater = segment->header.highWater; // before going live: readers look this far
            auto high = highWater.load();
            while (high < s + 1 && ! highWater.compare_exchange_weak (high, s + 1))
            {
            }

            auto expected = claiming;
            const auto live = claiming | liveBit;
            if (! slot.claim.compare_exchange_strong (expected, live, std::memory_order_release))
                continue; // taken over meanwhile by a process that thought this one ended
            tickets[(size_t) s].store (live);
            return s;
        }
    }
    return -1;
}

void Room::leave (int slot)
{
    if (slot < 0 || slot >= roomCapacity)
        return;
    const std::lock_guard lock (edits);
    auto ticket = tickets[(size_t) slot].exchange (0);
    if (ticket != 0)
        segment->slots[slot].claim.compare_exchange_strong (ticket, nextClaim (ticket, 0, false), std::memory_order_acq_rel);
}

void Room::setName (int slot, const std::string& memberName)
{
    const std::lock_guard lock (edits);
    if (holds (slot))
        writeName (slot, memberName);
}

void Room::setLead (int slot, bool lead)
{
    const std::lock_guard lock (edits);
    if (holds (slot))
        segment->slots[slot].lead.store (lead ? 1u : 0u, std::memory_order_relaxed);
}

void Room::setSampleRate (int slot, double sampleRate)
{
    const std::lock_guard lock (edits);
    if (! holds (slot))
        return;
    auto& s = segment->slots[slot];
    if (s.sampleRate.load() == sampleRate)
        return;
    // The epoch first, then the rate (release): a reader that sees the new rate, and so links
    // this member, sees the new epoch too and takes no report of the old rate for its steps.
    const auto epoch = s.epoch.fetch_add (1, std::memory_order_acq_rel) + 1;
    s.newest.store (packNewest (epoch, stepBits), std::memory_order_release);
    s.sampleRate.store (sampleRate, std::memory_order_release);
}

void Room::writeName (int slot, const std::string& text)
{
    // One writer at a time (the slot's owner, under edits). Whatever parity an ended writer left,
    // the count is odd while writing and even after.
    auto& s = segment->slots[slot];
    const auto odd = s.nameSeq.load (std::memory_order_relaxed) | 1u;
    s.nameSeq.store (odd, std::memory_order_relaxed);

    const auto fitted = fitName (text.data(), text.size());
    char bytes[sizeof (s.name)] {};
    std::memcpy (bytes, fitted.data(), fitted.size());
    for (size_t w = 0; w < std::size (s.name); ++w)
    {
        uint64_t word = 0;
        std::memcpy (&word, bytes + w * 8, 8);
        s.name[w].store (word, std::memory_order_release);
    }
    s.nameSeq.store (odd + 1, std::memory_order_release);
}

std::string Room::nameOf (int slot) const
{
    if (slot < 0 || slot >= roomCapacity)
        return {};
    const auto& s = segment->slots[slot];
    if (! isLive (s.claim.load (std::memory_order_acquire)))
        return {};
    // A writer preempted mid-name keeps it odd for a while: spin briefly, then sleep (this is
    // the message thread), and give up after about 100 ms (a writer that ended mid-name).
    for (int tries = 0; tries < 1100; ++tries)
    {
        if (tries >= 1000)
            pauseMs (1);
        const auto before = s.nameSeq.load (std::memory_order_acquire);
        if ((before & 1) != 0)
        {
            relax();
            continue;
        }
        char bytes[sizeof (s.name)];
        for (size_t w = 0; w < std::size (s.name); ++w)
        {
            const auto word = s.name[w].load (std::memory_order_acquire);
            std::memcpy (bytes + w * 8, &word, 8);
        }
        if (s.nameSeq.load (std::memory_order_relaxed) == before)
            return fitName (bytes, sizeof (bytes));
    }
    return {};
}

bool Room::holds (int slot) const noexcept
{
    if (slot < 0 || slot >= roomCapacity)
        return false;
    const auto ticket = tickets[(size_t) slot].load (std::memory_order_relaxed);
    return ticket != 0 && segment->slots[slot].claim.load (std::memory_order_relaxed) == ticket;
}

bool Room::publish (int slot, const Report& report) noexcept
{
    if (! holds (slot))
        return false;
    auto& s = segment->slots[slot];
    if (report.step >= 0 && report.step <= maxStep)
    {
        const auto epoch = s.epoch.load (std::memory_order_acquire);
        auto& e = s.history[report.step & (historySteps - 1)];
        // Odd only while this member writes it, unless a member that just left this slot still
        // writes: then this report is dropped rather than mixed with that one. Each field is a
        // release store, so a reader that sees any new field also sees the odd count after it
        // (no fences, which ThreadSanitizer cannot follow; on x86 every store is a release).
        auto seq = e.seq.load (std::memory_order_relaxed);
        if ((seq & 1) == 0 && e.seq.compare_exchange_strong (seq, seq + 1, std::memory_order_relaxed))
        {
            e.epoch.store (epoch, std::memory_order_release);
            e.step.store (report.step, std::memory_order_release);
            e.levelDb.store (report.levelDb, std::memory_order_release);
            e.score.store (report.score, std::memory_order_release);
            e.gainDb.store (report.gainDb, std::memory_order_release);
            e.speaking.store ((report.speaking ? 1u : 0u) | (report.talking ? 2u : 0u), std::memory_order_release);
            e.seq.store (seq + 2, std::memory_order_release);
            s.newest.store (packNewest (epoch, (uint64_t) report.step), std::memory_order_release);
        }
    }
    s.heartbeatNs.store (readClock(), std::memory_order_release);
    return true;
}

bool Room::heartbeat (int slot) noexcept
{
    if (! holds (slot))
        return false;
    segment->slots[slot].heartbeatNs.store (readClock(), std::memory_order_release);
    return true;
}

bool Room::reportAt (int slot, int64_t step, Report& out) const noexcept
{
    if (slot < 0 || slot >= roomCapacity || step < 0 || step > maxStep)
        return false;
    const auto& s = segment->slots[slot];
    if (! isLive (s.claim.load (std::memory_order_acquire)))
        return false;
    const auto epoch = s.epoch.load (std::memory_order_acquire);
    const auto& e = s.history[step & (historySteps - 1)];
    for (int tries = 0; tries < 16; ++tries)
    {
        const auto before = e.seq.load (std::memory_order_acquire);
        if ((before & 1) != 0) // being written: that takes nanoseconds
        {
            relax();
            continue;
        }
        const auto entryEpoch = e.epoch.load (std::memory_order_acquire);
        const auto entryStep = e.step.load (std::memory_order_acquire);
        const auto levelDb = e.levelDb.load (std::memory_order_acquire);
        const auto score = e.score.load (std::memory_order_acquire);
        const auto gainDb = e.gainDb.load (std::memory_order_acquire);
        const auto speaking = e.speaking.load (std::memory_order_acquire);
        // Unchanged count: no field read was of a later write (see publish), so all are of one.
        if (e.seq.load (std::memory_order_relaxed) != before)
            continue;
        if (entryEpoch != epoch || entryStep != step)
            return false;
        out = { entryStep, levelDb, (speaking & 1u) != 0, score, gainDb, (speaking & 2u) != 0 };
        return true;
    }
    return false;
}

int64_t Room::newestStep (int slot) const noexcept
{
    if (slot < 0 || slot >= roomCapacity)
        return -1;
    const auto& s = segment->slots[slot];
    if (! isLive (s.claim.load (std::memory_order_acquire)))
        return -1;
    const auto epoch = s.epoch.load (std::memory_order_acquire);
    const auto newest = s.newest.load (std::memory_order_acquire);
    const auto step = newest & stepBits;
    if ((newest >> 48) != (epoch & 0xffffu) || step == stepBits)
        return -1;
    return (int64_t) step;
}

int Room::members (MemberView* out, int maxCount, double sampleRate) const noexcept
{
    const auto now = readClock();
    const auto high = std::clamp (segment->header.highWater.load (std::memory_order_acquire), 0, roomCapacity);
    int count = 0;
    for (int i = 0; i < high && count < maxCount; ++i)
    {
        const auto& s = segment->slots[i];
        if (! isLive (s.claim.load (std::memory_order_acquire)))
            continue;
        // A heartbeat a little ahead of our clock read is fresh too.
        if (now - s.heartbeatNs.load (std::memory_order_acquire) >= absentAfterNs)
            continue;
        const auto rate = s.sampleRate.load (std::memory_order_acquire);
        out[count++] = { i, rate, s.lead.load (std::memory_order_relaxed) != 0, sameRate (rate, sampleRate) };
    }
    return count;
}
} // namespace liltlive
