// Speed of the bleed and arrival measurements on long documents.

#include "dsp/ArrivalMeasurement.h"
#include "dsp/BleedEstimator.h"
#include "dsp/LaneReading.h"
#include "dsp/LevelMeter.h"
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
            clip.source = reinterpret_cast<aramodel::AudioSource*> (&keys[m]);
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

void arrivalJobHourOfThreeMics (benchmark::State& state)
{
    LongConversation session (60);
    for (auto _ : state)
        benchmark::DoNotOptimize (lilt::measureArrival (session.lanes, session.audio, 48000.0, &session, {}));
}

void bleedPairOf300Blocks (benchmark::State& state)
{
    LongConversation session (10);
    std::vector<float> source (8192), target (8192);
    for (auto _ : state)
    {
        lilt::BleedEstimator estimator (48000.0);
        for (int b = 0; b < 300; ++b)
        {
            std::fill (source.begin(), source.end(), 0.0f);
            std::fill (target.begin(), target.end(), 0.0f);
            lilt::readLaneMono (session.audio[0], (int64_t) b * 9000, 8192, source.data(), &session);
            lilt::readLaneMono (session.audio[1], (int64_t) b * 9000, 8192, target.data(), &session);
            estimator.addBlock (source.data(), target.data());
        }
        benchmark::DoNotOptimize (estimator.estimate());
    }
}
} // namespace

BENCHMARK (arrivalJobHourOfThreeMics)->Unit (benchmark::kMillisecond)->Iterations (1);
BENCHMARK (bleedPairOf300Blocks)->Unit (benchmark::kMillisecond);
