#include "dsp/BleedMeasurement.h"

#include "dsp/BleedEstimator.h"
#include "dsp/LaneReading.h"
#include "dsp/SpeakerDecision.h"

#include <cmath>

namespace lilt
{
BleedLaneStats BleedLaneStats::of (const std::vector<float>& levels)
{
    BleedLaneStats stats;
    stats.floor = percentileDb (levels, 0.1f);
    stats.loud = std::max (stats.floor + 6.0f, percentileDb (levels, 0.9f));
    return stats;
}

std::vector<int64_t> soloBlocks (const std::vector<float>& source, const std::vector<float>& target,
                        BleedLaneStats sourceStats, BleedLaneStats targetStats,
                        float threshold, double stepSeconds, double sampleRate)
{
    constexpr int block = BleedEstimator::blockLength;
    const float floorS = sourceStats.floor, loudS = sourceStats.loud, loudT = targetStats.loud;

    const auto m = std::min (source.size(), target.size());
    auto solo = [&] (size_t j)
    {
        const float ls = source[j], lt = target[j];
        return ls > -199.0f && lt > -199.0f && ls >= loudS - 6.0f && ls - floorS >= threshold && lt <= loudT - 12.0f;
    };

    std::vector<int64_t> starts;
    for (size_t j = 0; j < m;)
    {
        if (! solo (j))
        {
            ++j;
            continue;
        }
        size_t i = j;
        while (i < m && solo (i))
            ++i;
        if (i - j >= 20)
        {
            const auto start = std::llround ((double) j * stepSeconds * sampleRate);
            const auto length = std::llround ((double) (i - j) * stepSeconds * sampleRate);
            for (int64_t b = 0; b + block <= length; b += block)
                starts.push_back (start + b);
        }
        j = i;
    }

    if (starts.size() > 300)
    {
        std::vector<int64_t> kept;
        for (size_t q = 0; q < 300; ++q)
            kept.push_back (starts[q * starts.size() / 300]);
        starts = std::move (kept);
    }
    return starts;
}

BleedPlan measureBleed (const Lilts& lilts, const std::vector<LaneAudio>& laneAudio,
                        double sampleRate, ClipReader* reader,
                        const std::function<bool()>& shouldStop)
{
    BleedPlan plan;
    const auto n = lilts.lanes.size();
    if (sampleRate <= 0.0 || laneAudio.size() != n)
        return plan;

    constexpr int block = BleedEstimator::blockLength;
    std::vector<float> sourceBlock (block), targetBlock (block);
    std::vector<BleedLaneStats> stats;
    for (const auto& lane : lilts.lanes)
        stats.push_back (BleedLaneStats::of (lane.levels));

    for (size_t s = 0; s < n; ++s)
    {
        for (size_t t = 0; t < n; ++t)
        {
            if (t == s)
                continue;
            if (shouldStop && shouldStop())
                return plan;

            const auto starts = soloBlocks (lilts.lanes[s].levels, lilts.lanes[t].levels, stats[s], stats[t],
                        lilts.settings.threshold, lilts.stepSeconds, sampleRate);
            if (starts.size() < 4)
                continue;

            BleedEstimator estimator (sampleRate);
            for (const auto start : starts)
            {
                std::fill (sourceBlock.begin(), sourceBlock.end(), 0.0f);
                std::fill (targetBlock.begin(), targetBlock.end(), 0.0f);
                readLaneMono (laneAudio[s], start, block, sourceBlock.data(), reader);
                readLaneMono (laneAudio[t], start, block, targetBlock.data(), reader);
                estimator.addBlock (sourceBlock.data(), targetBlock.data());
            }

            if (const auto e = estimator.estimate())
            {
                Feed feed;
                feed.targetKey = lilts.lanes[t].key;
                feed.sourceKey = lilts.lanes[s].key;
                feed.gain = e->gain;
                feed.delaySamples = e->delaySamples;
                feed.clips = laneAudio[s].clips;
                plan.feeds.push_back (std::move (feed));

                BleedLink link;
                link.from = lilts.lanes[s].name;
                link.to = lilts.lanes[t].name;
                link.leakDb = 20.0f * std::log10 (std::abs (e->gain));
                link.delayMs = (float) (e->delaySamples / sampleRate * 1000.0);
                link.correlation = e->correlation;
                plan.links.push_back (std::move (link));
            }
        }
    }
    return plan;
}

} // namespace lilt
