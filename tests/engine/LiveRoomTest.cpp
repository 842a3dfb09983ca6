// The room where live mixers of one group find each other: membership, names, history, heartbeats,
// sample rates, rooms shared between processes (a forked child stands for another plug-in
// process) and reports that are never torn or taken for another step while writers race readers.
// Most tests run on both kinds of room, shared memory and this process only: they work alike.
// Time is a clock of the test's own, so heartbeats are tested without sleeping.

#include "engine/LiveRoom.h"
#include "support/AllocationCounter.h"
#include "support/RoomSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
using namespace liltlive;

using parlotest::fakeClock;
using parlotest::fakeNow;
using parlotest::ms;

// Each call is expected to give a new name, so rooms opened by different tests, or by two calls in
// one test, stay apart.
std::string uniqueGroup() { return parlotest::uniqueGroup ("test"); }

/** The report of a step in a round of a member: every field follows from (step, round), so a
    reader can tell a report of another step, or one mixed of two rounds. */
Report reportOf (int64_t step, int round)
{
    // For example (42, 7) gives level -7, speaking true since 42 ^ 7 = 45 is odd, score 42.5, gain
    // -(49 % 97) = -49 and talking false since 49 & 2 = 0.
    return { step, -(float) round, ((step ^ round) & 1) != 0, (float) step + 0.5f, -(float) ((step + round) % 97), ((step + round) & 2) != 0 };
}

/** Empty when r is whole and of the step asked for, else what is wrong. */
std::string faultOf (const Report& r, int64_t step)
{
    // The round is read back from levelDb alone and the other fields are checked against it. If
    // levelDb is of round 1 and the rest of round 98, the gains agree as 98 - 1 = 97, but the
    // parity behind speaking differs. With levelDb of one round and the three others of a second,
    // a mix goes unnoticed when the rounds lie a multiple of 388 apart.
    const auto round = (int) -r.levelDb;
    if (r.step != step)
        return "step " + std::to_string (r.step) + " for " + std::to_string (step);
    // Exact comparison of floats works here: step + 0.5 has no rounding for the small steps these
    // tests use.
    if (r.score != (float) step + 0.5f)
        return "the score of another step";
    if (r.gainDb != -(float) ((step + round) % 97) || r.speaking != (((step ^ round) & 1) != 0)
        || r.talking != (((step + round) & 2) != 0))
        return "fields of two rounds";
    return {};
}

// The members the room lists as present for a viewer running at sampleRate, which decides their
// linked flag. The vector starts at full capacity because members() writes into a plain array; its
// returned count then trims the unused tail.
std::vector<MemberView> present (const Room& room, double sampleRate)
{
    std::vector<MemberView> views (roomCapacity);
    views.resize ((size_t) room.members (views.data(), roomCapacity, sampleRate));
    return views;
}

// Keeps the order in which members() listed them, so tests that compare with { a, b } also check
// that order.
std::vector<int> slotsOf (const std::vector<MemberView>& views)
{
    std::vector<int> slots;
    for (const auto& v : views)
        slots.push_back (v.slot);
    return slots;
}

// googletest builds a new fixture for each test and each parameter, so a test starts with an empty
// room of its own.
class LiveRoomTest : public ::testing::TestWithParam<Reach>
{
protected:
    std::shared_ptr<Room> open (const std::string& name) { return Room::open (name, GetParam(), fakeClock); }

    // Must stay declared before room: members are initialised in order of declaration, and room
    // opens with this name.
    std::string group = uniqueGroup();
    std::shared_ptr<Room> room = open (group);
};

// The second argument names the runs, so a failure reads as .../Machine or .../Process instead of
// a bare index.
INSTANTIATE_TEST_SUITE_P (Reaches, LiveRoomTest, ::testing::Values (Reach::machine, Reach::process),
                          [] (const auto& reach) { return reach.param == Reach::machine ? "Machine" : "Process"; });
} // namespace

TEST_P (LiveRoomTest, SixtyFourMembersJoinTheSixtyFifthIsRefusedAndLeavingFreesASlot)
{
    // A set drops duplicates and sorts. Size 64 with first 0 and last 63 therefore proves that
    // each slot was given out exactly once; a refused join would show as -1 at the front.
    std::set<int> slots;
    for (int i = 0; i < roomCapacity; ++i)
        slots.insert (room->join ("Mic " + std::to_string (i + 1), 48000.0, false));
    EXPECT_EQ (slots.size(), (size_t) roomCapacity);
    EXPECT_EQ (*slots.begin(), 0);
    EXPECT_EQ (*slots.rbegin(), roomCapacity - 1);
    EXPECT_EQ (room->join ("Mic 65", 48000.0, false), -1);
    // Slots are given out from the lowest up, so the tenth member sits in slot 9. Later tests rely
    // on this order too.
    EXPECT_EQ (room->nameOf (9), "Mic 10");

    // Leaves a report of step 3 behind in slot 17, so that the check after "Late" joins can catch
    // old history showing through.
    room->publish (17, reportOf (3, 1));
    room->leave (17);
    EXPECT_FALSE (room->holds (17));
    EXPECT_FALSE (room->publish (17, reportOf (3, 1))) << "a member that left publishes nothing";
    EXPECT_FALSE (room->heartbeat (17));
    EXPECT_EQ (room->nameOf (17), "");
    for (int bad : { -1, roomCapacity, 17 })
        room->leave (bad); // nothing to leave: no effect

    // The other 63 slots are still held, so 17 is the one slot a join can get. It also shows that
    // the stray leave calls above freed nothing else.
    EXPECT_EQ (room->join ("Late", 44100.0, true), 17);
    EXPECT_EQ (room->nameOf (17), "Late");
    Report r;
    EXPECT_FALSE (room->reportAt (17, 3, r)) << "the report of the member that left is not the new one's";
    EXPECT_EQ (room->newestStep (17), -1);
    // "Late" runs at 44100 yet counts here: another rate affects linking, not being listed.
    EXPECT_EQ (present (*room, 48000.0).size(), (size_t) roomCapacity);
}

TEST_P (LiveRoomTest, NamesAreWholeUtf8OfAtMost63Bytes)
{
    const std::string a63 (63, 'a');
    // Two literals need their odd form. "ab\xff" is split from "cd" because c and d are hex digits
    // and would be read as part of the escape. The string with the zero byte is given its length,
    // 5, or it would end at "ab" before reaching the room.
    const struct
    {
        std::string given, kept;
    } cases[] = {
        { "Host", "Host" },
        { "Gäst 2", "Gäst 2" },
        { a63 + "b", a63 },                                        // cut at 63 bytes
        { std::string (62, 'a') + "é", std::string (62, 'a') },    // é would end at byte 64: left out whole
        { std::string (60, 'a') + "😀", std::string (60, 'a') },   // four bytes from byte 61
        { "ab\xff" "cd", "ab" },                                   // not UTF-8 from there
        { std::string ("ab\0cd", 5), "ab" },
        { "", "" },
    };
    // One slot is renamed through all cases, so a shorter name must also fully replace a longer
    // one: after 62 letters comes "ab", then the empty name.
    const int slot = room->join ("first", 48000.0, false);
    for (const auto& c : cases)
    {
        room->setName (slot, c.given);
        EXPECT_EQ (room->nameOf (slot), c.kept) << c.given;
    }
    room->leave (slot);
    room->setName (slot, "not held");
    EXPECT_EQ (room->nameOf (slot), "");
}

TEST_P (LiveRoomTest, TheHistoryHoldsTheLastStepsWrittenAndKnowsWhatItLacks)
{
    // Steps 0 to 1100 overrun the history. What must remain is the last historySteps of them, from
    // 1100 - historySteps + 1 up to 1100; the cases below probe both edges of that window, then
    // steps beyond it and steps outside the valid range.
    const int slot = room->join ("Host", 48000.0, false);
    for (int64_t step = 0; step <= 1100; ++step)
        room->publish (slot, reportOf (step, 1));
    EXPECT_EQ (room->newestStep (slot), 1100);

    Report r;
    const struct
    {
        int64_t step;
        bool kept;
    } cases[] = { { 1100, true }, { 1100 - historySteps + 1, true }, { 1100 - historySteps, false }, { 0, false },
                  { 1101, false }, { 1100 + historySteps, false }, { -1, false }, { maxStep + 1, false } };
    for (const auto& c : cases)
    {
        EXPECT_EQ (room->reportAt (slot, c.step, r), c.kept) << c.step;
        if (c.kept)
        {
            EXPECT_EQ (faultOf (r, c.step), "");
        }
    }

    // The host loops back: the newest report is of an early step, the one it replaced is gone.
    room->publish (slot, reportOf (5, 2));
    // The newest step is the one published last, not the highest: it falls from 1100 to 5.
    EXPECT_EQ (room->newestStep (slot), 5);
    ASSERT_TRUE (room->reportAt (slot, 5, r));
    // The level carries the round, so -2 shows this is the report just published and not one of
    // the first pass, which would read -1.
    EXPECT_EQ (r.levelDb, -2.0f);
    EXPECT_FALSE (room->reportAt (slot, 5 + historySteps, r));

    // A step the room cannot keep is a heartbeat only.
    EXPECT_TRUE (room->publish (slot, reportOf (-3, 1)));
    // The publish above returned true, as the member is alive, but step -3 must not become the
    // newest step or disturb the history.
    EXPECT_EQ (room->newestStep (slot), 5);
}

TEST_P (LiveRoomTest, TwoOpenersOfAGroupLinkAndAnotherGroupStaysApart)
{
    // A second handle on the same group within this process. It must reach the same members for
    // both kinds of room.
    auto second = open (group);
    auto other = open (uniqueGroup());
    const int host = room->join ("Host", 48000.0, true);
    const int guest = second->join ("Guest", 48000.0, false);
    // Joins through different handles draw from one set of slots.
    ASSERT_NE (host, guest);
    room->publish (host, reportOf (40, 3));

    Report r;
    ASSERT_TRUE (second->reportAt (host, 40, r));
    EXPECT_EQ (faultOf (r, 40), "");
    EXPECT_EQ (second->nameOf (host), "Host");
    EXPECT_EQ (slotsOf (present (*second, 48000.0)), (std::vector<int> { host, guest }));

    EXPECT_FALSE (other->reportAt (host, 40, r));
    EXPECT_TRUE (present (*other, 48000.0).empty());
}

TEST_P (LiveRoomTest, AMemberSilentFor200MsDropsOutAndComesBackWhenItRunsAgain)
{
    const int a = room->join ("A", 48000.0, false);
    const int b = room->join ("B", 48000.0, false);
    // Heartbeats of a and b over time, from their join at 0 ms: a beats at 150. At 199, b is 199
    // ms old and still present; at 200 it is dropped, while a is 50 ms old. The report brings b
    // back at 200. At 500, a is 450 ms old and b 300, so both are gone.
    fakeNow += 150 * ms;
    room->heartbeat (a);
    fakeNow += 49 * ms;
    EXPECT_EQ (slotsOf (present (*room, 48000.0)), (std::vector<int> { a, b })) << "199 ms: still here";
    fakeNow += 1 * ms;
    EXPECT_EQ (slotsOf (present (*room, 48000.0)), (std::vector<int> { a })) << "200 ms: gone";

    room->publish (b, reportOf (8, 1));
    EXPECT_EQ (slotsOf (present (*room, 48000.0)), (std::vector<int> { a, b })) << "a report is a heartbeat";
    fakeNow += 300 * ms;
    EXPECT_TRUE (present (*room, 48000.0).empty());
    Report r;
    EXPECT_TRUE (room->reportAt (b, 8, r)) << "an absent member's history stays readable";
}

TEST_P (LiveRoomTest, AMemberAtAnotherRateIsListedButNotLinkedUntilItsRateMatches)
{
    const int a = room->join ("A", 48000.0, false);
    const int b = room->join ("B", 44100.0, false);
    room->publish (b, reportOf (100, 1));

    // The viewer's rate is 48000, so a links and b, at 44100, does not. Called with 44100 the
    // flags would swap.
    auto views = present (*room, 48000.0);
    ASSERT_EQ (views.size(), 2u);
    EXPECT_TRUE (views[0].linked);
    EXPECT_FALSE (views[1].linked);
    EXPECT_EQ (views[1].sampleRate, 44100.0);
    EXPECT_FALSE (views[1].lead);

    // A step number means a different moment at another rate, so changing the rate has to clear
    // the member's history, as the checks on step 100 and the newest step below show.
    room->setSampleRate (b, 48000.0);
    room->setLead (b, true);
    views = present (*room, 48000.0);
    EXPECT_TRUE (views[1].linked);
    EXPECT_TRUE (views[1].lead);
    Report r;
    EXPECT_FALSE (room->reportAt (b, 100, r)) << "a step of the old rate is not this rate's step 100";
    EXPECT_EQ (room->newestStep (b), -1);
    EXPECT_EQ (room->newestStep (a), -1);
}

TEST_P (LiveRoomTest, TheAudioThreadCallsNeverAllocate)
{
    if (! parlotest::ScopedAllocationCounter::available())
        GTEST_SKIP() << "allocations are not counted under a sanitizer";
    // Joining stays outside the counted part: the rule covers the calls in the loop, not join.
    int slots[8];
    for (int& s : slots)
        s = room->join ("Mic", 48000.0, false);
    // A plain array instead of present(), whose vector would allocate and spoil the count.
    MemberView views[roomCapacity];
    Report r;
    int64_t found = 0;

    // Counting starts here, so nothing that allocates may be added between this line and the two
    // checks of the counter.
    const parlotest::ScopedAllocationCounter counter;
    for (int64_t step = 0; step < 3000; ++step)
    {
        for (const int s : slots)
            room->publish (s, reportOf (step, 1));
        room->heartbeat (slots[0]);
        const int n = room->members (views, roomCapacity, 48000.0);
        for (int i = 0; i < n; ++i)
            found += room->reportAt (views[i].slot, step, r) ? 1 : 0;
        found += room->newestStep (slots[7]) == step && room->holds (slots[7]) ? 1 : 0;
    }
    EXPECT_EQ (counter.allocations(), 0);
    EXPECT_EQ (counter.frees(), 0);
    // Each step finds 8 reports, one for each member, plus 1 for the newest step and held slot: 9
    // times 3000 is 27000. This proves the calls did their work and did not pass by returning
    // early.
    EXPECT_EQ (found, 3000 * 9);
}

TEST_P (LiveRoomTest, ReportsAreNeverTornNorTakenForAnotherStepWhileWritersRace)
{
    // Two writers hammer four entries, each rewritten for two steps a history apart in ever new
    // rounds, so readers often meet an entry being written; one loops over more steps than the
    // history holds, its readers reading near its newest step as live members do. One member
    // leaves and joins again all along; one is renamed all along.
    constexpr int writers = 3, hot = 2, loopSteps = historySteps + historySteps / 2;
    constexpr int64_t enoughReads = 200'000;
    // The step that write number i of writer w goes to. A hot writer repeats a cycle of 8: i = 1
    // gives step 1, i = 5 gives 1 + historySteps, which falls in the same entry, and i = 9 gives
    // step 1 again with a new round. Writer 2 simply counts up and wraps at loopSteps.
    const auto stepOf = [] (int w, int64_t i)
    {
        return w < hot ? (i % 4) + ((i / 4) % 2) * historySteps : i % loopSteps;
    };
    int slots[writers];
    for (int& s : slots)
        s = room->join ("Mic", 48000.0, false);
    const std::string longName (63, 'x');
    std::atomic<bool> stop { false };
    std::atomic<int64_t> reads { 0 };
    // One list for each reader and a third for torn names, which reader 0 alone fills. Each list
    // has a single writing thread and is read after the joins, so no lock is needed.
    std::vector<std::string> faults[3];

    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back ([&, w]
        {
            // The round stays below a million because faultOf reads it back from a float, which
            // holds whole numbers exactly up to 2^24 = 16,777,216.
            for (int64_t i = 0; ! stop.load(); ++i)
                room->publish (slots[w], reportOf (stepOf (w, i), (int) (i % 1'000'000)));
        });
    threads.emplace_back ([&]
    {
        // [message thread] for a member that comes and goes, and for names
        for (int i = 0; ! stop.load(); ++i)
        {
            const int s = room->join ("Churn", 48000.0, false);
            // The steps start at i, so each stay of this member writes a shifted range with its
            // own round. If the join was refused, s is -1: nothing is published and leave has no
            // effect.
            for (int64_t step = 0; step < 64 && s >= 0; ++step)
                room->publish (s, reportOf (step + i, i));
            room->leave (s);
            room->setName (slots[0], i % 2 == 0 ? longName : "yy");
        }
    });
    for (int reader = 0; reader < 2; ++reader)
        threads.emplace_back ([&, reader]
        {
            Report r;
            uint32_t random = 12345u + (uint32_t) reader;
            while (! stop.load())
            {
                // Slots are used directly here: in a fresh room the three writers hold 0 to 2, and
                // the member that comes and goes gets 3, the lowest free one.
                for (int s = 0; s < writers + 1; ++s)
                {
                    // Each reader has its own cheap sequence from its own seed; unsigned overflow
                    // simply wraps. The shifts below take the high bits, since the low bits of
                    // such a generator repeat quickly.
                    random = random * 1664525u + 1013904223u;
                    // For a hot slot this picks one of the 8 steps its writer cycles through. For
                    // the others it goes back 0 to 7 steps from the newest; with no report yet,
                    // newest is -1, the step is negative and reportAt refuses it.
                    const int64_t step = s < hot ? stepOf (s, random >> 8) : room->newestStep (s) - (random >> 29);
                    // A miss is normal: the entry may hold the other step, be in the middle of a
                    // write, or its member may have left. What must not happen is success with
                    // wrong content.
                    if (! room->reportAt (s, step, r))
                        continue;
                    ++reads;
                    // At most 10 faults a reader are kept, so a broken room does not flood the
                    // output or memory.
                    if (auto fault = faultOf (r, step); ! fault.empty() && faults[reader].size() < 10)
                        faults[reader].push_back ("slot " + std::to_string (s) + ": " + fault);
                }
                // "Mic" is allowed because slot 0 keeps its joining name until the first rename.
                // The two later names differ in length and letter, so a mix of them is easy to
                // tell.
                if (reader == 0)
                    if (const auto name = room->nameOf (slots[0]); name != longName && name != "yy" && name != "Mic")
                        faults[2].push_back ("torn name " + name);
            }
        });
    // Until enough reads raced the writers, or a few seconds on a slow (sanitized, shared) machine.
    for (int waited = 0; reads.load() < enoughReads && waited < 5000; ++waited)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    // Every thread loops until this is set, so it must come before the joins.
    stop = true;
    for (auto& t : threads)
        t.join();

    for (const auto& list : faults)
        for (const auto& fault : list)
            ADD_FAILURE() << fault;
    // Far below the 200,000 aimed at, so a slow machine still passes, but high enough to show that
    // readers did get reports during the race.
    EXPECT_GT (reads.load(), 1000);
}

namespace
{
/** A forked child standing for another plug-in process: body (toParent, fromParent) runs in it
    and its result is the child's exit status. Bytes pass through pipes to keep the two in step. */
class Child
{
public:
    // Forks at once. The child runs body on its copy of the parent's memory, so a group name
    // chosen before the fork is the same on both sides.
    explicit Child (const std::function<int (int, int)>& body)
    {
        int up[2], down[2];
        if (pipe (up) != 0 || pipe (down) != 0)
            return;
        pid = fork();
        if (pid == 0)
        {
            // Each side closes the pipe ends it does not use. If the parent kept up[1], receive()
            // would never see end of file and would hang when a child ends without sending.
            close (up[0]);
            close (down[1]);
            // The locals of body are destroyed when it returns, so a room it opened is closed
            // before the process ends. _exit then skips exit handlers and the rest of the test
            // run, which belong to the parent.
            _exit (body (up[1], down[0]));
        }
        close (up[1]);
        close (down[0]);
        fromChild = up[0];
        toChild = down[1];
    }

    ~Child()
    {
        // A negative status means finish() has not run yet. Calling it here releases and reaps the
        // child even when a failed ASSERT left the test early.
        if (pid > 0 && status < 0)
            finish();
        close (fromChild);
        close (toChild);
    }

    /** A byte from the child, or -1 when it ended without sending one. */
    int receive() const
    {
        unsigned char b = 0;
        // A byte arrives as 0 to 255, so -1 cannot be mistaken for one. A slot of -1 sent by a
        // child arrives as 255.
        return read (fromChild, &b, 1) == 1 ? b : -1;
    }

    void send (unsigned char b) const { [[maybe_unused]] auto n = write (toChild, &b, 1); }

    /** Lets the child go on and waits for it to end: its exit status. */
    int finish()
    {
        // The byte goes first, because the child may be blocked in waitInChild and waitpid would
        // then wait forever.
        send (0);
        int wstatus = 0;
        waitpid (pid, &wstatus, 0);
        // 128 stands for a child ended by a signal, distinct from the 0 and 1 that the bodies
        // return.
        status = WIFEXITED (wstatus) ? WEXITSTATUS (wstatus) : 128;
        return status;
    }

    static void sendFromChild (int fd, unsigned char b) { [[maybe_unused]] auto n = write (fd, &b, 1); }
    static void waitInChild (int fd)
    {
        unsigned char b;
        [[maybe_unused]] auto n = read (fd, &b, 1);
    }

    pid_t pid = -1;

private:
    int fromChild = -1, toChild = -1;
    int status = -1;
};

class LiveRoomSharedTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Probes with a group of its own, so the test's group is still untouched. Skipping in
        // SetUp also skips the test body.
        const auto probe = Room::open (uniqueGroup(), Reach::machine, fakeClock);
        if (! probe->isShared())
            GTEST_SKIP() << "no shared memory here: " << probe->status();
    }

    bool segmentExists() const
    {
        // Without O_CREAT, looking for the segment cannot create it.
        const int fd = shm_open (Room::segmentName (group).c_str(), O_RDONLY, 0);
        if (fd >= 0)
            close (fd);
        return fd >= 0;
    }

    // Just the name: no room is opened here, so that parent and child each open their own after
    // the fork.
    std::string group = uniqueGroup();
};
} // namespace

TEST_F (LiveRoomSharedTest, AChildProcessesReportReachesTheParentAndTheLastOneOutRemovesTheRoom)
{
    Child child ([this] (int up, int down)
    {
        auto room = Room::open (group, Reach::machine, fakeClock);
        const int slot = room->join ("Guest", 44100.0, true);
        if (! room->isShared() || slot < 0 || ! room->publish (slot, reportOf (42, 7)))
            return 1;
        Child::sendFromChild (up, (unsigned char) slot);
        Child::waitInChild (down);
        room->leave (slot);
        return 0;
    });
    // Blocks until the child has published, so the parent opens a room that already has a member
    // and a report.
    const int slot = child.receive();
    ASSERT_GE (slot, 0) << "the child could not join a shared room";

    {
        auto room = Room::open (group, Reach::machine, fakeClock);
        ASSERT_TRUE (room->isShared()) << room->status();
        Report r;
        ASSERT_TRUE (room->reportAt (slot, 42, r));
        EXPECT_EQ (faultOf (r, 42), "");
        EXPECT_EQ (r.levelDb, -7.0f);
        EXPECT_EQ (room->nameOf (slot), "Guest");
        const auto views = present (*room, 48000.0);
        ASSERT_EQ (views.size(), 1u);
        EXPECT_TRUE (views[0].lead);
        EXPECT_FALSE (views[0].linked);

        const int mine = room->join ("Host", 48000.0, false);
        EXPECT_NE (mine, slot);
        // The child leaves while the parent still has the room open, so the segment must survive
        // it. The parent's room closes at the end of this block, and the segment must then be
        // gone.
        EXPECT_EQ (child.finish(), 0);
        EXPECT_EQ (room->nameOf (slot), "") << "the child left";
        EXPECT_TRUE (segmentExists());
    }
    EXPECT_FALSE (segmentExists()) << "the last process out leaves nothing in /dev/shm";
}

TEST_F (LiveRoomSharedTest, ProcessesOpeningAtOnceMakeOneRoom)
{
    // One of them creates the memory while the others find it half made: all must link.
    std::vector<std::unique_ptr<Child>> children;
    // Held by pointer because a Child owns descriptors that its destructor closes; a copy made
    // when the vector grows would close them twice.
    for (int i = 0; i < 4; ++i)
        children.push_back (std::make_unique<Child> ([this] (int up, int down)
        {
            // Holds each child until all four are forked. The sends below then release them close
            // together, to make them race in opening.
            Child::waitInChild (down);
            auto room = Room::open (group, Reach::machine, fakeClock);
            const int slot = room->isShared() ? room->join ("Mic", 48000.0, false) : -1;
            Child::sendFromChild (up, (unsigned char) slot);
            // Keeps the room open until the parent has read all four slots. A child that ended
            // sooner could free its slot for the next, or remove the room, and the numbers would
            // repeat.
            Child::waitInChild (down);
            return slot >= 0 ? 0 : 1;
        }));
    for (const auto& child : children)
        child->send (1);
    std::set<int> slots;
    for (const auto& child : children)
        slots.insert (child->receive());
    EXPECT_EQ (slots, (std::set<int> { 0, 1, 2, 3 })) << "one room, four members";
    for (const auto& child : children)
        EXPECT_EQ (child->finish(), 0);
    EXPECT_FALSE (segmentExists());
}

TEST_F (LiveRoomSharedTest, ASlotOfAnEndedProcessIsTakenOverOnlyWhenNoneIsFreeAndItsHeartIsLongStill)
{
    // The child's last heartbeat falls at this time; the three joins of "Late" below are placed
    // around start + deadOwnerAfterNs.
    const auto start = fakeNow.load();
    Child child ([this] (int up, int down)
    {
        auto room = Room::open (group, Reach::machine, fakeClock);
        const int slot = room->join ("Gone", 48000.0, false);
        if (slot < 0 || ! room->publish (slot, reportOf (7, 1)))
            return 1;
        Child::sendFromChild (up, (unsigned char) slot);
        Child::waitInChild (down);
        _exit (0); // as if it crashed: no leave, no close
    });
    const int gone = child.receive();
    ASSERT_GE (gone, 0);

    auto room = Room::open (group, Reach::machine, fakeClock);
    // Starts at 1 since the child holds one slot: these 63 joins fill the room.
    for (int i = 1; i < roomCapacity; ++i)
        ASSERT_GE (room->join ("Mic", 48000.0, false), 0);

    // Takeover needs both an ended process and a long silence. First the silence is long enough
    // but the child runs. Then the child has ended, but the clock is set back to one second short
    // of the limit. Last, both hold and the join gets the slot.
    fakeNow = start + deadOwnerAfterNs + 1000 * ms;
    EXPECT_EQ (room->join ("Late", 48000.0, false), -1) << "its process still runs";
    EXPECT_EQ (child.finish(), 0);
    fakeNow = start + deadOwnerAfterNs - 1000 * ms;
    EXPECT_EQ (room->join ("Late", 48000.0, false), -1) << "its heart stopped too recently";

    fakeNow = start + deadOwnerAfterNs + 1000 * ms;
    EXPECT_EQ (room->join ("Late", 48000.0, false), gone);
    EXPECT_EQ (room->nameOf (gone), "Late");
    Report r;
    EXPECT_FALSE (room->reportAt (gone, 7, r)) << "the ended member's report is not the new one's";
    EXPECT_EQ (room->newestStep (gone), -1);
    // The other 63 members have been silent just as long, but their process, this one, is running,
    // so their slots are not taken.
    EXPECT_EQ (room->join ("Later", 48000.0, false), -1);

    // The parent's room must be closed first. The segment is still there afterwards because the
    // child never closed its own, and removeShared clears it away.
    room.reset();
    EXPECT_TRUE (Room::removeShared (group)) << "the crashed process still counted as a user";
}

TEST_F (LiveRoomSharedTest, MemoryThatIsNotARoomOfThisLayoutIsNotUsed)
{
    // The header's first fields keep their places in every layout: the magic, then the version.
    const uint64_t magic = 0x4d4f4f52'4f4c5250ull;
    const struct
    {
        const char* what;
        size_t bytes;
        mode_t mode;
        uint64_t magic;
        uint32_t version;
        const char* why;
    } cases[] = {
        { "too small", 4096, 0600, 0, 0, "too small" },
        { "not a room", 4u << 20, 0600, 0x1234, 1, "not a Parlo room" },
        { "another layout", 4u << 20, 0600, magic, 99, "layout version 99" },
        { "open to others", 4u << 20, 0644, magic, 1, "open to other users" },
    };
    // Each case builds a segment by hand under the name the room would use, then opens the group
    // and expects a room in this process with a status giving the reason and the name.
    for (const auto& c : cases)
    {
        const auto g = uniqueGroup();
        const auto name = Room::segmentName (g);
        // O_EXCL makes this fail if the name exists, so the test writes to a segment it made
        // itself.
        const int fd = shm_open (name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
        ASSERT_GE (fd, 0) << strerror (errno);
        // Set separately because the mode given at creation is reduced by the umask, which could
        // turn 0644 into 0600.
        ASSERT_EQ (fchmod (fd, c.mode), 0);
        // New bytes read as zero. The 4096-byte case thus has no valid magic either, yet must be
        // reported as too small: size is judged before content.
        ASSERT_EQ (ftruncate (fd, (off_t) c.bytes), 0);
        if (void* p = mmap (nullptr, 16, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0); p != MAP_FAILED)
        {
            std::memcpy (p, &c.magic, 8);
            std::memcpy ((char*) p + 8, &c.version, 4);
            munmap (p, 16);
        }
        close (fd);

        {
            const auto room = Room::open (g, Reach::machine, fakeClock);
            EXPECT_FALSE (room->isShared()) << c.what;
            EXPECT_NE (room->status().find (c.why), std::string::npos) << c.what << ": " << room->status();
            EXPECT_NE (room->status().find (name), std::string::npos) << room->status();
            EXPECT_GE (room->join ("Host", 48000.0, false), 0) << "a room in this process works all the same";
        }
        // True means the segment was still there after the room closed; the call also removes it,
        // so no case leaves one behind.
        EXPECT_TRUE (Room::removeShared (g)) << "what was there is left alone";
    }
}

TEST (LiveRoomNameTest, SegmentNamesAreOneSafeComponentPerGroup)
{
    const auto prefix = "/parlo-room-" + std::to_string (geteuid()) + "-";
    EXPECT_EQ (Room::segmentName ("A"), prefix + "A");
    // A space becomes _20 and a slash _2f, the byte in hex after an underscore: a, _20, b, _2f, c.
    EXPECT_EQ (Room::segmentName ("a b/c"), prefix + "a_20b_2fc");
    // Equal for 999 characters and different in the last, so merely cutting names to length would
    // make them collide.
    const std::string long1 (1000, 'g'), long2 = std::string (999, 'g') + "h";
    // "a b" encodes to a_20b, which is also a group here, so the underscore itself must be encoded
    // for the two to differ.
    const std::vector<std::string> groups { "a b", "a_b", "a_20b", "../x", "", long1, long2 };
    std::set<std::string> names;
    for (const auto& g : groups)
    {
        const auto name = Room::segmentName (g);
        names.insert (name);
        // The last slash is also the first character, so a group such as "../x" adds no further
        // path component.
        EXPECT_EQ (name.rfind ('/'), 0u) << g;
        EXPECT_LE (name.size(), 128u);
    }
    EXPECT_EQ (names.size(), groups.size()) << "distinct groups, distinct rooms";
}
