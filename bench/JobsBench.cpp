// Speed of the bleed and arrival measurements on long documents, alone and with a helper thread.

#include "dsp/ArrivalMeasurement.h"
#include "dsp/BleedMeasurement.h"
#include "dsp/LaneReading.h"
#include "dsp/LevelMeter.h"
#include "dsp/LiltShaping.h"
#include "fixtures/Conversation.h"

#include <benchmark/benchmark.h>

namespace
{
/** A minute of generated conversation, repeated: lanes, their levels and a reader. */
struct LongConversation final : public lilt::ClipReader
{
    explicit LongConversation (int minutes)
    {
        conversation = parlotest::makeConversation (parlotest::uniformSetup (3, 60.0, 15.0, 3.0, 9));
        const auto minute = (int64_t) conversation.mics[0].getNumSamples();
        for (int m = 0; m < 3; ++m)
        {
            lilt::LevelMeter meter (1, 480);
            const float* c = conversation.mics[(size_t) m].getReadPointer (0);
            meter.add (&c, (int) minute);
            meter.finish();

            lilt::Lane lane;
            lane.key = &keys[m];
            for (int r = 0; r < minutes; ++r)
                lane.levels.insert (lane.levels.end(), meter.values.begin(), meter.values.begin() + 6000);
            lanes.push_back (lane);

            lilt::Clip clip;
            clip.start = 0;
            clip.length = minute * minutes;
            clip.source = reinterpret_cast<liltara::LiltAudioSource*> (&keys[m]);
            audio.push_back ({ &keys[m], { clip } });
        }
    }

    bool addMono (const lilt::Clip& clip, int64_t position, int numSamples, float* dest) override
    {
        const int m = (int) (reinterpret_cast<const int*> (clip.source) - keys);
        const auto* x = conversation.mics[(size_t) m].getReadPointer (0);
        const auto minute = (int64_t) conversation.mics[0].getNumSamples();
        for (int i = 0; i < numSamples; ++i)
        {
            const auto p = position + i;
            dest[i] += p >= 0 ? x[p % minute] : 0.0f;
        }
        return true;
    }

    parlotest::Conversation conversation;
    int keys[3] {};
    std::vector<lilt::Lane> lanes;
    std::vector<lilt::LaneAudio> audio;
};

/** The reader of a helper thread: the conversation is only read, so every thread may share it. */
std::vector<lilt::ClipReader*> helpersOf (LongConversation& session, int64_t count)
{
    return std::vector<lilt::ClipReader*> ((size_t) count, &session);
}

void arrivalJobHourOfThreeMics (benchmark::State& state)
{
    LongConversation session (60);
    const auto helpers = helpersOf (session, state.range (0));
    for (auto _ : state)
        benchmark::DoNotOptimize (lilt::measureArrival (session.lanes, session.audio, 48000.0, &session, {}, helpers));
}

void bleedPlanHourOfThreeMics (benchmark::State& state)
{
    // Six paths measured from the solo moments the speaker decision finds, then the filters
    // designed: the whole bleed job but for reading a disk.
    LongConversation session (60);
    lilt::Lilts lilts;
    lilts.lanes = session.lanes;
    lilt::computeLilts (lilts.lanes, lilts.settings);
    size_t feeds = 0;
    for (auto _ : state)
    {
        const auto plan = lilt::measureBleed (lilts, session.audio, 48000.0, &session, {}, helpersOf (session, state.range (0)));
        feeds = plan.feeds.size();
        benchmark::DoNotOptimize (plan.links.data());
    }
    state.counters["filters"] = (double) feeds;
}
} // namespace

// The argument: helper threads besides the job's own (parlo mix gives one per further core).
BENCHMARK (arrivalJobHourOfThreeMics)->Unit (benchmark::kMillisecond)->Iterations (1)->Arg (0)->Arg (1)->UseRealTime();
BENCHMARK (bleedPlanHourOfThreeMics)->Unit (benchmark::kMillisecond)->Iterations (1)->Arg (0)->Arg (1)->UseRealTime();
