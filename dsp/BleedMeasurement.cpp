/*
 * Finds how much each mic leaks into each other mic and builds the filters that subtract it.
 * Stretches where one person talks alone become sample ranges, and those are cut into overlapping
 * blocks. For each ordered pair of mics the blocks go through an estimator, which may or may not
 * yield a path. Once the workers have joined, the paths found are reported as links and designed
 * together into feeds. A stop at any point gives an empty plan, not a partial one.
 */
#include "dsp/BleedMeasurement.h"

#include "dsp/BleedPaths.h"
#include "dsp/LaneReading.h"
#include "dsp/PartitionedConvolver.h"
#include "dsp/SpeakerDecision.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>
#include <thread>

namespace lilt
{
namespace
{
constexpr int bridging = 8;          // steps either side, as the speaker decision bridges syllables
constexpr double trimStart = 0.2;    // s
constexpr double trimEnd = 0.1;      // s
} // namespace

std::vector<std::pair<int64_t, int64_t>> soloRuns (const Lilts& lilts, size_t s, double sampleRate)
{
    std::vector<std::pair<int64_t, int64_t>> runs;
    const auto& lanes = lilts.lanes;
    if (s >= lanes.size() || sampleRate <= 0.0)
        return runs;

    const auto& lane = lanes[s];
    const auto T = lane.levels.size();
    const float floor = percentileDb (lane.levels, 0.1f);
    // The loud level is at least 6 dB above the floor, so a nearly flat lane cannot pull the limit
    // below its own floor. With a floor of -60 and a 90th percentile of -20, a step needs -26 or
    // more.
    const float loud = std::max (floor + 6.0f, percentileDb (lane.levels, 0.9f));
    const auto bridged = bridgeLevels (lane.levels, bridging);

    // A speaking list shorter than the levels counts as silence for the missing steps.
    auto speaks = [] (const Lane& l, size_t j) { return j < l.speaking.size() && l.speaking[j] != 0; };
    auto solo = [&] (size_t j)
    {
        if (! speaks (lane, j))
            return false;
        for (size_t other = 0; other < lanes.size(); ++other)
            if (other != s && speaks (lanes[other], j))
                return false;
        const float level = bridged[j];
        return level > -199.0f && level >= loud - 6.0f && level - floor >= lilts.settings.threshold;
    };

    const double step = lilts.stepSeconds;
    for (size_t j = 0; j < T;)
    {
        if (! solo (j))
        {
            ++j;
            continue;
        }
        size_t i = j;
        while (i < T && solo (i))
            ++i;
        // Step edges become samples after trimming, so a run must last more than 0.3 s to survive.
        // With 0.01 s steps, steps 100 to 149 give 1.2 s to 1.4 s.
        const auto first = std::llround (((double) j * step + trimStart) * sampleRate);
        const auto end = std::llround (((double) i * step - trimEnd) * sampleRate);
        if (end > first)
            runs.emplace_back (first, end);
        j = i;
    }
    return runs;
}

std::vector<int64_t> soloBlockStarts (const std::vector<std::pair<int64_t, int64_t>>& runs, int blockLength, int maxBlocks)
{
    std::vector<int64_t> starts;
    // Blocks overlap by half and must fit wholly inside their run: 0 to 20000 with blocks of 8192
    // gives starts 0, 4096 and 8192. The block length must be at least 2, or the start would not
    // advance.
    for (const auto& [first, end] : runs)
        for (int64_t t = first; t + blockLength <= end; t += blockLength / 2)
            starts.push_back (t);

    if ((int) starts.size() > maxBlocks && maxBlocks > 0)
    {
        std::vector<int64_t> kept;
        // Thins evenly over the whole recording instead of keeping its beginning: 10 starts cut to
        // 4 keep indices 0, 2, 5 and 7.
        for (size_t q = 0; q < (size_t) maxBlocks; ++q)
            kept.push_back (starts[q * starts.size() / (size_t) maxBlocks]);
        starts = std::move (kept);
    }
    return starts;
}

BleedPlan measureBleed (const Lilts& lilts, const std::vector<LaneAudio>& laneAudio, double sampleRate,
                        ClipReader* reader, const std::function<bool()>& shouldStop, const std::vector<ClipReader*>& helpers)
{
    BleedPlan plan;
    const auto n = lilts.lanes.size();
    if (sampleRate <= 0.0 || laneAudio.size() != n || n < 2)
        return plan;

    std::vector<std::vector<std::optional<BleedPath>>> paths (n, std::vector<std::optional<BleedPath>> (n));
    const int taps = bleedTaps (sampleRate), lead = bleedLead (sampleRate);
    std::vector<std::vector<std::pair<int64_t, int64_t>>> runs (n);
    for (size_t s = 0; s < n; ++s)
        runs[s] = soloRuns (lilts, s, sampleRate);

    // The ordered pairs in turn; each pair's path depends on its own blocks only, so pairs taken
    // by several workers give the paths one would.
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t s = 0; s < n; ++s)
        for (size_t t = 0; t < n; ++t)
            if (t != s)
                pairs.emplace_back (s, t);
    std::atomic<size_t> nextPair { 0 };
    std::atomic<bool> stopped { false };

    auto measurePairs = [&] (ClipReader* pairReader)
    {
        std::vector<float> sourceBlock, targetBlock;
        // The atomic counter hands each pair to one worker, so each writes its own element of
        // paths without a lock.
        for (size_t p = nextPair++; p < pairs.size() && ! stopped; p = nextPair++)
        {
            const auto [s, t] = pairs[p];
            if (shouldStop && shouldStop())
            {
                stopped = true;
                return;
            }

            BleedPathEstimator estimator (sampleRate);
            const auto starts = soloBlockStarts (runs[s], estimator.blockLength(),
                                                 BleedPathEstimator::maxFitted + BleedPathEstimator::maxHeldOut);
            if ((int) starts.size() < BleedPathEstimator::minFitted + BleedPathEstimator::minHeldOut)
                continue;

            sourceBlock.resize ((size_t) estimator.sourceLength());
            targetBlock.resize ((size_t) estimator.blockLength());
            for (size_t b = 0; b < starts.size(); ++b)
            {
                // The buffers are reused, so clearing them keeps samples of an earlier block from
                // remaining where a read writes nothing.
                std::fill (sourceBlock.begin(), sourceBlock.end(), 0.0f);
                std::fill (targetBlock.begin(), targetBlock.end(), 0.0f);
                // The source is read from earlier than the target, because sound in the target
                // block may have left the source before the block began.
                readLaneMono (laneAudio[s], starts[b] - estimator.history(), estimator.sourceLength(), sourceBlock.data(), pairReader);
                readLaneMono (laneAudio[t], starts[b], estimator.blockLength(), targetBlock.data(), pairReader);
                // The flag is true for blocks 4, 9, 14 and so on, which spreads that group over
                // the recording.
                estimator.addBlock (sourceBlock.data(), targetBlock.data(), b % 5 == 4);
            }
            paths[s][t] = estimator.estimate();
        }
    };

    std::vector<std::thread> threads;
    // The calling thread works too, so helpers stop at one fewer than the pairs: two mics make two
    // pairs and use at most one helper.
    for (size_t k = 0; k < helpers.size() && k + 1 < pairs.size(); ++k)
        threads.emplace_back (measurePairs, helpers[k]);
    measurePairs (reader);
    for (auto& thread : threads)
        thread.join();

    if (stopped || (shouldStop && shouldStop()))
        return {};

    for (size_t s = 0; s < n; ++s)
        for (size_t t = 0; t < n; ++t)
            if (const auto& path = paths[s][t])
            {
                BleedLink link;
                link.from = lilts.lanes[s].name;
                link.to = lilts.lanes[t].name;
                // The sign of the gain is dropped, and the lower bound keeps the logarithm finite
                // at -200 dB. A gain of 0.1 reads as -20 dB.
                link.leakDb = 20.0f * std::log10 (std::max (std::abs (path->gain), 1e-10f));
                link.delayMs = (float) (path->delaySamples / sampleRate * 1000.0);
                link.correlation = path->correlation;
                plan.links.push_back (std::move (link));
            }
    if (plan.links.empty())
        return plan;

    const auto design = designSubtraction (paths, taps, lead);
    const int partition = bleedPartition (sampleRate);
    for (size_t k = 0; k < design.targets.size() && k < n; ++k)
        for (const auto& term : design.targets[k])
        {
            // The index is signed, so it is checked before it is used to look up a lane.
            if (term.source < 0 || (size_t) term.source >= n)
                continue;
            Feed feed;
            feed.targetKey = lilts.lanes[k].key;
            feed.sourceKey = lilts.lanes[(size_t) term.source].key;
            feed.filter = PartitionedFilter::make (term.taps, design.lead, partition);
            feed.clips = laneAudio[(size_t) term.source].clips;
            if (feed.filter != nullptr)
                plan.feeds.push_back (std::move (feed));
        }
    return plan;
}
} // namespace lilt
