// The live room's cost on the audio thread: for each 10 ms step, one member publishes its report,
// lists the members present and reads the report of every other linked member for that step.
// Shown per step and per audio sample at 48 kHz (s_per_sample), with 8 members (a panel) and with
// a full room of 64. The other members' reports are written before timing, by this thread: their
// cache lines are not being written by other cores meanwhile, as they would be live.

#include "engine/LiveRoom.h"

#include <benchmark/benchmark.h>

#include <string>
#include <unistd.h>
#include <vector>

namespace
{
using namespace liltlive;

constexpr int stepSamples = 480; // 10 ms at 48 kHz

/** Reads the real clock, for its cost, but time stands still: the other members, whose hearts
    no thread keeps beating here, stay present however long the benchmark runs. */
int64_t stillClock() noexcept
{
    benchmark::DoNotOptimize (monotonicNs());
    return 1'000'000'000;
}

void liveRoomStepOfOneMember (benchmark::State& state)
{
    const int count = (int) state.range (0);
    const auto room = Room::open ("bench-" + std::to_string (getpid()), Reach::machine, stillClock);
    std::vector<int> slots;
    for (int i = 0; i < count; ++i)
        slots.push_back (room->join ("Mic " + std::to_string (i + 1), 48000.0, false));
    for (int64_t step = 0; step < historySteps; ++step)
        for (int i = 1; i < count; ++i)
            room->publish (slots[(size_t) i], { step, -40.0f, i == 1, 0.5f, -12.0f });

    const int me = slots[0];
    MemberView views[roomCapacity];
    Report report;
    int64_t step = 0, read = 0;
    for (auto _ : state)
    {
        room->publish (me, { step, -30.0f, true, 0.8f, 0.0f });
        const int present = room->members (views, roomCapacity, 48000.0);
        for (int i = 0; i < present; ++i)
            if (views[i].slot != me && views[i].linked && room->reportAt (views[i].slot, step, report))
            {
                benchmark::DoNotOptimize (report);
                ++read;
            }
        step = (step + 1) & (historySteps - 1);
    }
    state.counters["others_read"] = benchmark::Counter ((double) read, benchmark::Counter::kAvgIterations);
    state.counters["s_per_sample"] = benchmark::Counter (stepSamples, benchmark::Counter::kIsIterationInvariantRate
                                                                          | benchmark::Counter::kInvert);
    state.SetLabel (room->isShared() ? "shared memory" : "this process only");
    for (const int s : slots)
        room->leave (s);
}
} // namespace

BENCHMARK (liveRoomStepOfOneMember)->Arg (8)->Arg (64);
