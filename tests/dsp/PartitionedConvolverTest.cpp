// Partitioned subtraction against a plain direct-form convolution: any host block size, seeks,
// taps before the direct sound, filters shorter than the convolver was prepared for.

#include "dsp/PartitionedConvolver.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <thread>

namespace
{
/** A source held in memory from timeline sample 0, silent elsewhere, that notes what the
    convolver asks of it. */
struct Source
{
    std::vector<float> x;
    int64_t blockEnd = 0;        // end of the block being processed, to check how far ahead fetch reads
    int64_t furthestAhead = 0;   // the most samples any request reached past blockEnd
    int largestRequest = 0;

    void operator() (int64_t position, int count, float* dest)
    {
        for (int i = 0; i < count; ++i)
        {
            const auto s = position + i;
            dest[i] = s >= 0 && s < (int64_t) x.size() ? x[(size_t) s] : 0.0f;
        }
        furthestAhead = std::max (furthestAhead, position + count - blockEnd);
        largestRequest = std::max (largestRequest, count);
    }

    float at (int64_t s) const { return s >= 0 && s < (int64_t) x.size() ? x[(size_t) s] : 0.0f; }
};

std::vector<float> noise (size_t n, uint32_t seed)
{
    std::mt19937 rng (seed);
    std::normal_distribution<float> gauss (0.0f, 0.3f);
    std::vector<float> v (n);
    for (auto& s : v)
        s = gauss (rng);
    return v;
}

/** A room-like path: a few taps before the direct sound, the direct sound at lead + 40, then a
    decaying tail over the rest. */
std::vector<float> roomLikeTaps (int taps, int lead, uint32_t seed)
{
    std::mt19937 rng (seed);
    std::normal_distribution<float> gauss (0.0f, 1.0f);
    std::vector<float> h ((size_t) taps);
    for (int k = 0; k < taps; ++k)
        h[(size_t) k] = 0.05f * gauss (rng) * std::exp (-3.0f * (float) k / (float) taps);
    h[(size_t) std::min (taps - 1, lead + 40)] += 0.5f;
    return h;
}

/** sum over k of h[k] * x[t - k + lead], in double. */
std::vector<double> directForm (const Source& source, const std::vector<float>& h, int lead, int64_t start, int count)
{
    std::vector<double> y ((size_t) count, 0.0);
    for (int i = 0; i < count; ++i)
        for (size_t k = 0; k < h.size(); ++k)
            y[(size_t) i] += (double) h[k] * source.at (start + i - (int64_t) k + lead);
    return y;
}

double peak (const std::vector<double>& v)
{
    double m = 0.0;
    for (const double s : v)
        m = std::max (m, std::abs (s));
    return m;
}

/** Subtracts the filtered source from zeros over [start, start + count) in host blocks. */
std::vector<float> render (lilt::PartitionedConvolver& convolver, const lilt::PartitionedFilter& filter, Source& source,
                           int64_t start, int count, int block)
{
    std::vector<float> out ((size_t) count, 0.0f);
    for (int done = 0; done < count; done += block)
    {
        const int n = std::min (block, count - done);
        source.blockEnd = start + done + n;
        EXPECT_TRUE (convolver.process (filter, start + done, out.data() + done, n, source));
    }
    return out;
}
} // namespace

TEST (PartitionedConvolverTest, MatchesTheDirectFormForEveryHostBlockSizeBitForBitAndWithoutAllocating)
{
    constexpr int partition = 512, taps = 3000, lead = 144, length = 40000;
    Source source;
    source.x = noise (30000, 1);
    const auto h = roomLikeTaps (taps, lead, 2);
    const auto filter = lilt::PartitionedFilter::make (h, lead, partition);
    ASSERT_NE (filter, nullptr);
    EXPECT_EQ (filter->partitions(), 6);

    // From before the audio starts to past its end.
    const int64_t start = -700;
    const auto expected = directForm (source, h, lead, start, length);
    const double tolerance = 2e-6 * peak (expected) * std::sqrt ((double) taps);

    std::vector<float> first;
    for (const int block : { 1, 37, 512, 4096, 9000 })
    {
        SCOPED_TRACE (testing::Message() << "host blocks of " << block);
        lilt::PartitionedConvolver convolver;
        convolver.prepare (partition, 8192);
        source.furthestAhead = 0;
        source.largestRequest = 0;

        std::vector<float> out ((size_t) length, 0.0f);
        int64_t allocations = 0;
        for (int done = 0; done < length; done += block)
        {
            const int n = std::min (block, length - done);
            source.blockEnd = start + done + n;
            parlotest::ScopedAllocationCounter counter;
            EXPECT_TRUE (convolver.process (*filter, start + done, out.data() + done, n, source));
            allocations += counter.allocations();
        }

        double worst = 0.0;
        for (int i = 0; i < length; ++i)
            worst = std::max (worst, std::abs (-(double) out[(size_t) i] - expected[(size_t) i]));
        EXPECT_LT (worst, tolerance);
        EXPECT_LE (source.furthestAhead, partition + lead);
        EXPECT_LE (source.largestRequest, 2 * partition);
        if (parlotest::ScopedAllocationCounter::available())
        {
            EXPECT_EQ (allocations, 0);
        }

        if (first.empty())
            first = out;
        else
            EXPECT_TRUE (out == first) << "the output depends on the host's block size";
    }
}

TEST (PartitionedConvolverTest, SeeksGiveTheSameSamplesAsContiguousPlayback)
{
    constexpr int partition = 256, taps = 2000, lead = 100;
    Source source;
    source.x = noise (20000, 3);
    const auto h = roomLikeTaps (taps, lead, 4);
    const auto filter = lilt::PartitionedFilter::make (h, lead, partition);

    lilt::PartitionedConvolver contiguous;
    contiguous.prepare (partition, taps);
    const auto whole = render (contiguous, *filter, source, -3000, 26000, 300);
    const auto reference = directForm (source, h, lead, -3000, 26000);
    const double tolerance = 2e-6 * peak (reference) * std::sqrt ((double) taps);

    struct Jump
    {
        int64_t start;
        int count;
        int block;
    } jumps[] = {
        { 1000, 700, 128 },   // from cold
        { 1700, 900, 64 },    // contiguous on from there
        { 9000, 1500, 700 },  // far ahead: every frame afresh
        { 10100, 300, 300 },  // a little back, inside the held frames
        { 10700, 2000, 1 },   // a little ahead of the held frames
        { 13500, 100, 100 },  // forward by fewer frames than the filter has
        { 2500, 3000, 999 },  // far back
        { -2500, 4000, 512 }, // before the audio starts
        { 19000, 3500, 3500 },// past its end
    };
    lilt::PartitionedConvolver convolver;
    convolver.prepare (partition, 2 * taps); // room for more frames than the filter needs
    for (const auto& jump : jumps)
    {
        SCOPED_TRACE (testing::Message() << "jump to " << jump.start);
        const auto out = render (convolver, *filter, source, jump.start, jump.count, jump.block);
        for (int i = 0; i < jump.count; ++i)
        {
            const auto at = (size_t) (jump.start + 3000 + i);
            ASSERT_EQ (out[(size_t) i], whole[at]) << "sample " << jump.start + i;
            ASSERT_NEAR (-out[(size_t) i], reference[at], tolerance) << "sample " << jump.start + i;
        }
    }
}

TEST (PartitionedConvolverTest, FiltersShorterThanPreparedForAndFiltersSwappedInPlay)
{
    constexpr int partition = 256;
    Source source;
    source.x = noise (12000, 5);
    struct Case
    {
        int taps, lead;
    } cases[] = { { 1, 0 }, { 100, 0 }, { 300, 30 }, { 1000, 250 }, { 4096, 144 } };

    lilt::PartitionedConvolver convolver;
    convolver.prepare (partition, 4096);
    int64_t position = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.taps << " taps, lead " << c.lead);
        const auto h = roomLikeTaps (c.taps, c.lead, (uint32_t) c.taps);
        const auto filter = lilt::PartitionedFilter::make (h, c.lead, partition);
        // The same convolver goes on playing with the new filter, as when a bleed plan changes.
        const int count = 2100;
        const auto out = render (convolver, *filter, source, position, count, 333);
        const auto expected = directForm (source, h, c.lead, position, count);
        const double tolerance = 2e-6 * std::max (1e-3, peak (expected)) * std::sqrt ((double) c.taps);
        for (int i = 0; i < count; ++i)
            ASSERT_NEAR (-out[(size_t) i], expected[(size_t) i], tolerance) << "sample " << i;
        position += count;
    }
}

TEST (PartitionedConvolverTest, RefusesFiltersItWasNotPreparedFor)
{
    Source source;
    source.x = noise (4000, 6);
    const auto longer = lilt::PartitionedFilter::make (std::vector<float> (2000, 0.1f), 0, 256);
    const auto otherPartition = lilt::PartitionedFilter::make (std::vector<float> (500, 0.1f), 0, 512);
    EXPECT_EQ (lilt::PartitionedFilter::make (std::vector<float> (10, 0.1f), 0, 1000), nullptr);

    lilt::PartitionedConvolver unprepared;
    lilt::PartitionedConvolver convolver;
    convolver.prepare (256, 1024);
    std::vector<float> out (600, 0.25f);
    EXPECT_FALSE (unprepared.process (*otherPartition, 0, out.data(), 600, source));
    EXPECT_FALSE (convolver.process (*longer, 0, out.data(), 600, source));
    EXPECT_FALSE (convolver.process (*otherPartition, 0, out.data(), 600, source));
    EXPECT_TRUE (std::all_of (out.begin(), out.end(), [] (float s) { return s == 0.25f; }));

    // Non-finite taps count as silence.
    std::vector<float> h (300, 0.0f);
    h[0] = std::numeric_limits<float>::quiet_NaN();
    h[1] = std::numeric_limits<float>::infinity();
    h[2] = 1.0f;
    const auto broken = lilt::PartitionedFilter::make (h, 0, 256);
    EXPECT_TRUE (convolver.process (*broken, 0, out.data(), 600, source));
    for (int i = 0; i < 600; ++i)
        ASSERT_NEAR (out[(size_t) i], 0.25f - source.at (i - 2), 1e-5f);
}

TEST (PartitionedConvolverTest, FiltersAreMadeAndSharedAcrossThreads)
{
    // Four threads make filters of partition sizes not planned before (planning under the one
    // planner lock) and run them, and all four run one shared filter, at the same time; each
    // gives what one thread alone gives.
    constexpr int taps = 1500, lead = 20, length = 20000;
    Source source;
    source.x = noise (length, 8);
    const auto h = roomLikeTaps (taps, lead, 9);
    const auto shared = lilt::PartitionedFilter::make (h, lead, 256);
    const auto expected = directForm (source, h, lead, 0, length);
    const double tolerance = 2e-6 * peak (expected) * std::sqrt ((double) taps);

    lilt::PartitionedConvolver alone;
    alone.prepare (256, taps);
    const auto sharedAlone = render (alone, *shared, source, 0, length, 100);

    const int partitions[] = { 32, 64, 128, 4096 };
    std::vector<std::vector<float>> own (4), fromShared (4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back ([&, t]
        {
            const auto reader = [&source] (int64_t position, int count, float* dest)
            {
                for (int i = 0; i < count; ++i)
                    dest[i] = source.at (position + i);
            };
            const auto filter = lilt::PartitionedFilter::make (h, lead, partitions[t]);
            lilt::PartitionedConvolver mine, theirs;
            mine.prepare (partitions[t], taps);
            theirs.prepare (256, taps);
            own[(size_t) t].assign (length, 0.0f);
            fromShared[(size_t) t].assign (length, 0.0f);
            for (int done = 0; done < length; done += 100)
            {
                mine.process (*filter, done, own[(size_t) t].data() + done, 100, reader);
                theirs.process (*shared, done, fromShared[(size_t) t].data() + done, 100, reader);
            }
        });
    for (auto& thread : threads)
        thread.join();

    for (int t = 0; t < 4; ++t)
    {
        SCOPED_TRACE (testing::Message() << "partitions of " << partitions[t]);
        EXPECT_TRUE (fromShared[(size_t) t] == sharedAlone);
        for (int i = 0; i < length; ++i)
            ASSERT_NEAR (-own[(size_t) t][(size_t) i], expected[(size_t) i], tolerance) << "sample " << i;
    }
}
