// Bleed paths measured as filters and turned into subtraction filters, on generated conversations
// whose every component is known: the plain model (one scaled, delayed copy per path), a
// reverberant room, a headset-like set-up with next to no bleed, and broken input.

#include "dsp/BleedPaths.h"
#include "dsp/PartitionedConvolver.h"
#include "fixtures/Conversation.h"
#include "fixtures/Room.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <random>

namespace
{
using Paths = std::vector<std::vector<std::optional<lilt::BleedPath>>>;

double energy (const std::vector<float>& x)
{
    double e = 0.0;
    for (const float v : x)
        e += (double) v * v;
    return e;
}

/** Fetches from a signal held from timeline sample 0, silent elsewhere. */
struct Reader
{
    const float* data;
    int64_t size;

    void operator() (int64_t position, int count, float* dest) const
    {
        for (int i = 0; i < count; ++i)
        {
            const auto s = position + i;
            dest[i] = s >= 0 && s < size ? data[s] : 0.0f;
        }
    }
};

Reader readerOf (const std::vector<float>& x)
{
    return { x.data(), (int64_t) x.size() };
}

/** Subtracts the design's terms for one target mic from out (which starts at timeline sample 0),
    each term's source read from sources[term.source], as the renderer does it. */
void subtractTerms (std::vector<float>& out, const lilt::SubtractionDesign& design, int target,
                    const std::vector<Reader>& sources, int partition)
{
    for (const auto& term : design.targets[(size_t) target])
    {
        const auto filter = lilt::PartitionedFilter::make (term.taps, design.lead, partition);
        lilt::PartitionedConvolver convolver;
        convolver.prepare (partition, design.taps);
        ASSERT_TRUE (convolver.process (*filter, 0, out.data(), (int) out.size(), sources[(size_t) term.source]));
    }
}

/** Solo runs of each talker from the truth, in timeline samples, with trimSeconds cut off at
    both ends (so that the other people's last words and their room's tail stay out). */
std::vector<std::vector<std::pair<int64_t, int64_t>>> soloRuns (const parlotest::Conversation& c, double trimSeconds)
{
    const auto solo = c.soloTalker();
    const double rate = c.setup.sampleRate;
    std::vector<std::vector<std::pair<int64_t, int64_t>>> runs ((size_t) c.setup.talkers);
    for (size_t s = 0; s < solo.size();)
    {
        const int who = solo[s];
        size_t e = s;
        while (e < solo.size() && solo[e] == who)
            ++e;
        if (who >= 0)
        {
            const auto a = (int64_t) std::llround ((s * 0.01 + trimSeconds) * rate);
            const auto b = (int64_t) std::llround ((e * 0.01 - trimSeconds) * rate);
            if (b > a)
                runs[(size_t) who].push_back ({ a, b });
        }
        s = e;
    }
    return runs;
}

/** Adds half-overlapping blocks of a source mic's solo runs to an estimator, one in five held out. */
void addSoloBlocks (lilt::BleedPathEstimator& estimator, const std::vector<std::pair<int64_t, int64_t>>& runs,
                    const juce::AudioBuffer<float>& source, const juce::AudioBuffer<float>& target)
{
    const int length = estimator.blockLength();
    std::vector<float> s ((size_t) estimator.sourceLength());
    const Reader sourceReader { source.getReadPointer (0), source.getNumSamples() };
    int count = 0;
    for (const auto& [a, b] : runs)
        for (int64_t t = a; t + length <= b && t + length <= target.getNumSamples(); t += length / 2)
        {
            sourceReader (t - estimator.history(), estimator.sourceLength(), s.data());
            estimator.addBlock (s.data(), target.getReadPointer (0) + t, count % 5 == 4);
            ++count;
        }
}

Paths measure (const parlotest::Conversation& c, double trimSeconds = 0.1)
{
    const int n = c.setup.talkers;
    const auto runs = soloRuns (c, trimSeconds);
    Paths paths ((size_t) n, std::vector<std::optional<lilt::BleedPath>> ((size_t) n));
    for (int j = 0; j < n; ++j)
        for (int k = 0; k < n; ++k)
            if (j != k)
            {
                lilt::BleedPathEstimator estimator (c.setup.sampleRate);
                addSoloBlocks (estimator, runs[(size_t) j], c.mics[(size_t) j], c.mics[(size_t) k]);
                paths[(size_t) j][(size_t) k] = estimator.estimate();
            }
    return paths;
}

/** [talker][mic]: each talker's voice in each mic after subtraction, as the renderer does it. */
std::vector<std::vector<std::vector<float>>> cleaned (const parlotest::Conversation& c, const lilt::SubtractionDesign& design)
{
    const int n = c.setup.talkers;
    std::vector<std::vector<std::vector<float>>> out ((size_t) n);
    for (int talker = 0; talker < n; ++talker)
    {
        std::vector<std::vector<float>> in;
        std::vector<Reader> sources;
        for (int mic = 0; mic < n; ++mic)
            in.push_back (c.componentIn (talker, mic));
        for (const auto& x : in)
            sources.push_back (readerOf (x));
        for (int mic = 0; mic < n; ++mic)
        {
            auto result = in[(size_t) mic];
            subtractTerms (result, design, mic, sources, lilt::bleedPartition (c.setup.sampleRate));
            out[(size_t) talker].push_back (std::move (result));
        }
    }
    return out;
}

struct Outcome
{
    std::vector<double> bleedReductionDb; // each talker's voice in each other mic: how much lower after subtraction
    std::vector<double> ownChangeDb;      // each talker's voice in their own mic: the change
};

Outcome judge (const parlotest::Conversation& c, const lilt::SubtractionDesign& design)
{
    const auto after = cleaned (c, design);
    Outcome o;
    const int n = c.setup.talkers;
    for (int talker = 0; talker < n; ++talker)
        for (int mic = 0; mic < n; ++mic)
        {
            const double before = energy (c.componentIn (talker, mic));
            const double now = energy (after[(size_t) talker][(size_t) mic]);
            EXPECT_TRUE (std::isfinite (now));
            if (talker == mic)
                o.ownChangeDb.push_back (10.0 * std::log10 (now / before));
            else
                o.bleedReductionDb.push_back (10.0 * std::log10 (before / now));
        }
    return o;
}

double median (std::vector<double> v)
{
    std::sort (v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

void print (const char* what, const Paths& paths, const Outcome& o)
{
    std::cout << what << ":\n";
    const auto n = paths.size();
    for (size_t j = 0; j < n; ++j)
        for (size_t k = 0; k < n; ++k)
            if (j != k && paths[j][k])
                std::cout << "  path " << j << " -> " << k << ": gain " << 20.0 * std::log10 (std::abs (paths[j][k]->gain))
                          << " dB, delay " << paths[j][k]->delaySamples << " samples, correlation " << paths[j][k]->correlation
                          << ", held out " << paths[j][k]->reductionDb << " dB lower\n";
    std::cout << "  bleed reduction (dB):";
    for (const double d : o.bleedReductionDb)
        std::cout << " " << d;
    std::cout << "\n  own voice change (dB):";
    for (const double d : o.ownChangeDb)
        std::cout << " " << d;
    std::cout << "\n";
}

parlotest::ConversationSetup roomConversation (double reverbSeconds, double micDistance, double seconds, uint32_t seed)
{
    parlotest::RoomSetup room;
    room.reverbSeconds = reverbSeconds;
    room.seed = seed;
    parlotest::ConversationSetup setup;
    setup.talkers = 3;
    setup.seconds = seconds;
    setup.seed = seed;
    setup.roomResponses = parlotest::roomResponses (room, parlotest::tableLayout (room, 3, micDistance));
    return setup;
}
} // namespace

TEST (BleedPathsTest, FilterLengthAndLeadFollowTheSampleRate)
{
    const struct
    {
        double rate;
        int taps, lead, partition;
    } cases[] = { { 16000.0, 8192, 48, 2048 }, { 44100.0, 16384, 132, 4096 }, { 48000.0, 16384, 144, 4096 }, { 96000.0, 32768, 288, 8192 } };
    for (const auto& c : cases)
    {
        EXPECT_EQ (lilt::bleedTaps (c.rate), c.taps) << c.rate;
        EXPECT_EQ (lilt::bleedLead (c.rate), c.lead) << c.rate;
        EXPECT_EQ (lilt::bleedPartition (c.rate), c.partition) << c.rate;
        EXPECT_GE (lilt::bleedTaps (c.rate), 0.34 * c.rate);
    }
}

TEST (BleedPathsTest, PlainPathsAreFoundAndTheirBleedRemovedAt20DbWithTheOwnVoiceKept)
{
    // Three mics, paths 6 to 25 dB down with delays of 1 to 8 ms.
    auto setup = parlotest::uniformSetup (3, 120.0, 15.0, 3.0, 21);
    setup.bleedDb = { { 0.0, 6.0, 14.0 }, { 20.0, 0.0, 25.0 }, { 10.0, 18.0, 0.0 } };
    setup.delayMs = { { 0.0, 1.0, 4.5 }, { 2.5, 0.0, 8.0 }, { 6.0, 3.5, 0.0 } };
    const auto c = parlotest::makeConversation (setup);
    const double rate = setup.sampleRate;

    const auto paths = measure (c);
    for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k)
            if (j != k)
            {
                SCOPED_TRACE (testing::Message() << "path " << j << " -> " << k);
                const auto& p = paths[(size_t) j][(size_t) k];
                ASSERT_TRUE (p.has_value());
                EXPECT_NEAR (20.0 * std::log10 (std::abs (p->gain)), -setup.bleedDb[(size_t) j][(size_t) k], 1.0);
                EXPECT_GT (p->gain, 0.0f);
                EXPECT_NEAR (p->delaySamples / rate * 1000.0, setup.delayMs[(size_t) j][(size_t) k], 0.1);
                EXPECT_GT (p->correlation, 0.5f);
                EXPECT_EQ ((int) p->taps.size(), lilt::bleedTaps (rate));
                EXPECT_EQ (p->lead, lilt::bleedLead (rate));
            }

    const auto design = lilt::designSubtraction (paths, lilt::bleedTaps (rate), lilt::bleedLead (rate));
    const auto o = judge (c, design);
    print ("plain model", paths, o);
    for (const double d : o.bleedReductionDb)
        EXPECT_GE (d, 20.0);
    for (const double d : o.ownChangeDb)
        EXPECT_LT (std::abs (d), 0.5);
}

TEST (BleedPathsTest, RoomPathsAreFoundAndTheirBleedRemovedAt15Db)
{
    // A 4 x 3.5 x 2.6 m room. The filters' 170 ms hold less of the paths the longer the room rings
    // and the further the mics are from the mouths (so the more of the room each own mic hears).
    const struct
    {
        double reverbSeconds, micDistance;
    } cases[] = { { 0.4, 0.15 }, { 0.5, 0.10 } };
    for (const auto& room : cases)
    {
        SCOPED_TRACE (testing::Message() << "RT60 " << room.reverbSeconds << " s, mics " << room.micDistance << " m from the mouths");
        const auto c = parlotest::makeConversation (roomConversation (room.reverbSeconds, room.micDistance, 120.0, 5));
        const double rate = c.setup.sampleRate;

        const auto paths = measure (c);
        for (int j = 0; j < 3; ++j)
            for (int k = 0; k < 3; ++k)
                if (j != k)
                {
                    SCOPED_TRACE (testing::Message() << "path " << j << " -> " << k);
                    ASSERT_TRUE (paths[(size_t) j][(size_t) k].has_value());
                    // The direct sound is where the room puts it.
                    EXPECT_NEAR (paths[(size_t) j][(size_t) k]->delaySamples, c.delaySamples[(size_t) j][(size_t) k], 2.0);
                }

        const auto design = lilt::designSubtraction (paths, lilt::bleedTaps (rate), lilt::bleedLead (rate));
        const auto o = judge (c, design);
        print ("room", paths, o);
        EXPECT_GE (median (o.bleedReductionDb), 15.0);
        for (const double d : o.bleedReductionDb)
            EXPECT_GE (d, 8.0);
        for (const double d : o.ownChangeDb)
            EXPECT_LT (std::abs (d), 0.5);
    }
}

TEST (BleedPathsTest, HeadsetLikeMicsGetNoPathOrFiltersThatChangeNothing)
{
    // Paths 45 dB down (at the room noise's level), and none at all.
    for (const double bleedDb : { 45.0, 300.0 })
    {
        SCOPED_TRACE (testing::Message() << "bleed " << bleedDb << " dB down");
        const auto c = parlotest::makeConversation (parlotest::uniformSetup (3, 60.0, bleedDb, 2.0, 31));
        const double rate = c.setup.sampleRate;
        const auto paths = measure (c);
        const auto design = lilt::designSubtraction (paths, lilt::bleedTaps (rate), lilt::bleedLead (rate));
        const auto o = judge (c, design);
        print ("headset-like", paths, o);
        for (const double d : o.ownChangeDb)
            EXPECT_LT (std::abs (d), 0.5);

        // No path at all where there is no bleed at all.
        if (bleedDb > 100.0)
        {
            for (const auto& t : design.targets)
                EXPECT_TRUE (t.empty());
        }

        // Each whole mic (voices and noise) changes by less than 0.5 dB.
        std::vector<Reader> sources;
        for (const auto& mic : c.mics)
            sources.push_back ({ mic.getReadPointer (0), mic.getNumSamples() });
        for (int mic = 0; mic < 3; ++mic)
        {
            const auto& in = c.mics[(size_t) mic];
            std::vector<float> out (in.getReadPointer (0), in.getReadPointer (0) + in.getNumSamples());
            const double before = energy (out);
            subtractTerms (out, design, mic, sources, lilt::bleedPartition (rate));
            EXPECT_LT (std::abs (10.0 * std::log10 (energy (out) / before)), 0.5) << "mic " << mic;
        }
    }
}

namespace
{
/** Blocks of a speech-like source (noise through a resonance, in syllables) and a target that is
    the source 0.3 times, 100 samples later, plus noise at -66 dBFS. */
struct SyntheticBlocks
{
    lilt::BleedPathEstimator& estimator;
    std::mt19937 rng { 9 };

    void add (bool heldOut, float sourceScale = 1.0f, float pathGain = 0.3f, float bad = 0.0f, bool badInTarget = false)
    {
        std::normal_distribution<float> gauss (0.0f, 1.0f);
        const int n = estimator.sourceLength();
        std::vector<float> source ((size_t) n), target ((size_t) estimator.blockLength());
        float a = 0.0f, b = 0.0f;
        for (int i = 0; i < n; ++i)
        {
            const float x = gauss (rng) + 1.6f * a - 0.8f * b;
            b = a;
            a = x;
            const float syllable = 0.3f + 0.7f * std::pow (std::sin (3.14159f * (float) i / 9000.0f), 2.0f);
            source[(size_t) i] = 0.02f * sourceScale * x * syllable;
        }
        for (int t = 0; t < estimator.blockLength(); ++t)
            target[(size_t) t] = pathGain * source[(size_t) (t + estimator.history() - 100)] + 5e-4f * gauss (rng);
        if (bad != 0.0f)
            (badInTarget ? target[1234] : source[4321]) = bad;
        added += estimator.addBlock (source.data(), target.data(), heldOut) ? 1 : 0;
    }

    int added = 0;
};
} // namespace

TEST (BleedPathsTest, BrokenOrUnprovenInputGivesNoPath)
{
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        const char* what;
        int fitted, heldOut;
        float sourceScale, fittedGain, heldOutGain, bad;
        bool badInTarget, found;
        int refused;
    } cases[] = {
        { "a clear path (the control)", 8, 3, 1.0f, 0.3f, 0.3f, 0.0f, false, true, 0 },
        { "silence", 8, 3, 0.0f, 0.3f, 0.3f, 0.0f, false, false, 0 },
        { "a source at -120 dBFS", 8, 3, 1e-5f, 0.3f, 0.3f, 0.0f, false, false, 0 },
        { "NaN in every source block", 8, 3, 1.0f, 0.3f, 0.3f, nan, false, false, 11 },
        { "infinity in every target block", 8, 3, 1.0f, 0.3f, 0.3f, inf, true, false, 11 },
        { "samples far beyond full scale", 8, 3, 1.0f, 0.3f, 0.3f, 3e7f, false, false, 11 },
        { "too few fitted blocks", 3, 3, 1.0f, 0.3f, 0.3f, 0.0f, false, false, 0 },
        { "too few held-out blocks", 8, 1, 1.0f, 0.3f, 0.3f, 0.0f, false, false, 0 },
        { "held-out blocks where the path is the other way round", 8, 3, 1.0f, 0.3f, -0.3f, 0.0f, false, false, 0 },
        { "held-out blocks without the path", 8, 3, 1.0f, 0.3f, 0.0f, 0.0f, false, false, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        lilt::BleedPathEstimator estimator (48000.0);
        SyntheticBlocks blocks { estimator };
        for (int i = 0; i < c.fitted; ++i)
            blocks.add (false, c.sourceScale, c.fittedGain, c.bad, c.badInTarget);
        for (int i = 0; i < c.heldOut; ++i)
            blocks.add (true, c.sourceScale, c.heldOutGain, c.bad, c.badInTarget);
        EXPECT_EQ (blocks.added, c.fitted + c.heldOut - c.refused);

        const auto path = estimator.estimate();
        ASSERT_EQ (path.has_value(), c.found);
        if (path)
        {
            EXPECT_NEAR (path->gain, 0.3f, 0.01f);
            EXPECT_NEAR (path->delaySamples, 100.0, 0.1);
            EXPECT_GT (path->reductionDb, 20.0f);
            EXPECT_TRUE (std::all_of (path->taps.begin(), path->taps.end(), [] (float h) { return std::isfinite (h); }));
        }
    }

    // Blocks beyond the caps are refused.
    lilt::BleedPathEstimator estimator (16000.0);
    SyntheticBlocks blocks { estimator };
    for (int i = 0; i < lilt::BleedPathEstimator::maxHeldOut + 3; ++i)
        blocks.add (true);
    EXPECT_EQ (blocks.added, lilt::BleedPathEstimator::maxHeldOut);
    EXPECT_EQ (estimator.heldOutBlocks(), lilt::BleedPathEstimator::maxHeldOut);
}

namespace
{
lilt::BleedPath pathOf (std::vector<std::pair<int, float>> delayedTaps, int taps, int lead)
{
    lilt::BleedPath p;
    p.lead = lead;
    p.taps.assign ((size_t) taps, 0.0f);
    for (const auto& [delay, gain] : delayedTaps)
        p.taps[(size_t) (delay + lead)] = gain;
    return p;
}

const lilt::SubtractionTerm* termOf (const lilt::SubtractionDesign& design, int target, int source)
{
    for (const auto& t : design.targets[(size_t) target])
        if (t.source == source)
            return &t;
    return nullptr;
}
} // namespace

TEST (BleedPathsTest, TwoMicsSubtractTheMeasuredPathAndPutBackWhatTheLoopTakes)
{
    constexpr int taps = 1024, lead = 32;
    Paths paths (2, std::vector<std::optional<lilt::BleedPath>> (2));
    paths[0][1] = pathOf ({ { 50, 0.3f } }, taps, lead);  // person 0 into mic 1
    paths[1][0] = pathOf ({ { 80, -0.2f } }, taps, lead); // person 1 into mic 0
    const auto design = lilt::designSubtraction (paths, taps, lead);
    ASSERT_EQ (design.targets.size(), 2u);
    EXPECT_EQ (design.taps, taps);
    EXPECT_EQ (design.lead, lead);

    // F_10 = H_01 / (1 - H_01 H_10): the path, then its echoes around the loop (gain -0.06, 130
    // samples); F_11 = -H_01 H_10 / (1 - H_01 H_10).
    const auto* neighbour = termOf (design, 1, 0);
    const auto* self = termOf (design, 1, 1);
    ASSERT_NE (neighbour, nullptr);
    ASSERT_NE (self, nullptr);
    const double loop = -0.06;
    for (int k = 0; k < taps; ++k)
    {
        const int d = k - lead;
        const double n = d >= 50 && (d - 50) % 130 == 0 ? 0.3 * std::pow (loop, (d - 50) / 130) : 0.0;
        const double s = d >= 130 && d % 130 == 0 ? -std::pow (loop, d / 130) : 0.0;
        ASSERT_NEAR (neighbour->taps[(size_t) k], n, 1e-5) << "delay " << d;
        ASSERT_NEAR (self->taps[(size_t) k], s, 1e-5) << "delay " << d;
    }
    EXPECT_NE (termOf (design, 0, 1), nullptr);

    // One path alone gives exactly that path and no self-term.
    paths[1][0].reset();
    const auto single = lilt::designSubtraction (paths, taps, lead);
    ASSERT_EQ (single.targets[1].size(), 1u);
    EXPECT_EQ (single.targets[1][0].source, 0);
    for (int k = 0; k < taps; ++k)
        ASSERT_NEAR (single.targets[1][0].taps[(size_t) k], paths[0][1]->taps[(size_t) k], 1e-6);
    EXPECT_TRUE (single.targets[0].empty());

    // No paths, no terms.
    const auto none = lilt::designSubtraction (Paths (3, std::vector<std::optional<lilt::BleedPath>> (3)), taps, lead);
    for (const auto& t : none.targets)
        EXPECT_TRUE (t.empty());
}

namespace
{
/** Mics made exactly by the model from random sources and random short paths (a direct sound, a
    few taps before it and a decaying tail after it), subtracted with the design: how far each cleaned mic is from its own
    source, relative to that source (dB). */
std::vector<double> recoveryErrorDb (int mics, const std::vector<std::pair<int, int>>& links, float gain, float tail, uint32_t seed)
{
    constexpr int taps = 512, lead = 16, length = 30000;
    std::mt19937 rng (seed);
    std::normal_distribution<float> gauss (0.0f, 1.0f);
    std::vector<std::vector<float>> sources ((size_t) mics, std::vector<float> (length));
    for (auto& s : sources)
        for (auto& v : s)
            v = 0.1f * gauss (rng);

    Paths paths ((size_t) mics, std::vector<std::optional<lilt::BleedPath>> ((size_t) mics));
    std::vector<std::vector<float>> mic = sources;
    for (const auto& [j, k] : links)
    {
        lilt::BleedPath p;
        p.lead = lead;
        p.taps.resize (taps);
        const int direct = lead + 5 + j + 2 * k;
        for (int q = direct - 3; q < direct + 120; ++q)
            p.taps[(size_t) q] = gain * tail * gauss (rng) * std::exp (-(float) std::abs (q - direct) / 30.0f);
        p.taps[(size_t) direct] += gain;
        for (int t = 0; t < length; ++t)
            for (int q = 0; q < taps; ++q)
                if (const int from = t - q + lead; from >= 0 && from < length && p.taps[(size_t) q] != 0.0f)
                    mic[(size_t) k][(size_t) t] += p.taps[(size_t) q] * sources[(size_t) j][(size_t) from];
        paths[(size_t) j][(size_t) k] = std::move (p);
    }

    const auto design = lilt::designSubtraction (paths, taps, lead);
    std::vector<Reader> readers;
    for (const auto& m : mic)
        readers.push_back (readerOf (m));
    std::vector<double> errors;
    for (int k = 0; k < mics; ++k)
    {
        auto out = mic[(size_t) k];
        subtractTerms (out, design, k, readers, 256);
        double e = 0.0, ref = 0.0;
        for (int t = 1000; t < length - 1000; ++t) // away from the ends, where paths reach past the signal
        {
            const double d = out[(size_t) t] - sources[(size_t) k][(size_t) t];
            e += d * d;
            ref += (double) sources[(size_t) k][(size_t) t] * sources[(size_t) k][(size_t) t];
        }
        errors.push_back (10.0 * std::log10 (e / ref));
    }
    return errors;
}
} // namespace

TEST (BleedPathsTest, TheDesignRecoversEachMicsOwnSourceFromAllOrdersOfBleed)
{
    // Three mics, every path about -8 dB and coloured: exact inversion.
    for (const double e : recoveryErrorDb (3, { { 0, 1 }, { 0, 2 }, { 1, 0 }, { 1, 2 }, { 2, 0 }, { 2, 1 } }, 0.3f, 0.15f, 1))
        EXPECT_LT (e, -50.0);

    // Seventeen mics in a ring, each reaching its two neighbours at -20 dB: the second-order series,
    // which leaves third-order terms.
    std::vector<std::pair<int, int>> ring;
    for (int k = 0; k < 17; ++k)
    {
        ring.push_back ({ k, (k + 1) % 17 });
        ring.push_back ({ (k + 1) % 17, k });
    }
    for (const double e : recoveryErrorDb (17, ring, 0.1f, 0.1f, 2))
        EXPECT_LT (e, -40.0);
}

TEST (BleedPathsTest, AnIllConditionedMixingIsNeverAmplified)
{
    constexpr int taps = 256, lead = 8;
    // Two mics that hear each other's person as loudly as their own (at some bins the mixing is
    // all but singular), and a path with broken taps.
    Paths paths (2, std::vector<std::optional<lilt::BleedPath>> (2));
    paths[0][1] = pathOf ({ { 0, 0.98f }, { 3, 0.1f } }, taps, lead);
    paths[1][0] = pathOf ({ { 0, 0.99f } }, taps, lead);
    paths[1][0]->taps[20] = std::numeric_limits<float>::quiet_NaN();
    const auto design = lilt::designSubtraction (paths, taps, lead);

    for (int k = 0; k < 2; ++k)
        for (const auto& term : design.targets[(size_t) k])
        {
            ASSERT_TRUE (std::all_of (term.taps.begin(), term.taps.end(), [] (float h) { return std::isfinite (h); }));
            if (term.source != k)
                continue;
            // What is left of the mic's own signal, 1 - F_kk, stays within +6 dB at every frequency
            // (and the ripple of cutting the filter to its taps: 1 dB); the exact inverse would
            // give it +23 dB at some.
            for (int bin = 0; bin <= 64; ++bin)
            {
                std::complex<double> response = 1.0;
                for (int q = 0; q < taps; ++q)
                    response -= (double) term.taps[(size_t) q] * std::polar (1.0, -2.0 * 3.14159265358979 * bin * (q - lead) / 128.0);
                EXPECT_LE (std::abs (response), 2.0 * 1.12) << "bin " << bin;
            }
        }
}

TEST (BleedPathsTest, TheRoomFixtureDecaysAtItsReverberationTime)
{
    for (const double rt : { 0.3, 0.5 })
    {
        parlotest::RoomSetup room;
        room.reverbSeconds = rt;
        room.lengthSeconds = 2.5 * rt;
        const auto layout = parlotest::tableLayout (room, 3, 0.15);
        const auto responses = parlotest::roomResponses (room, layout);
        for (int k = 0; k < 3; ++k)
        {
            // The direct sound in the own mic has a gain of 1.
            const auto& own = responses[(size_t) k][(size_t) k];
            EXPECT_NEAR (*std::max_element (own.begin(), own.end()), 1.0f, 0.02f);

            // T30 from the Schroeder integral of a response to another mic.
            const auto& h = responses[(size_t) k][(size_t) (k + 1) % 3];
            std::vector<double> decay (h.size() + 1, 0.0);
            for (size_t i = h.size(); i-- > 0;)
                decay[i] = decay[i + 1] + (double) h[i] * h[i];
            auto when = [&] (double db)
            {
                size_t i = 0;
                while (i < h.size() && 10.0 * std::log10 (decay[i] / decay[0]) > db)
                    ++i;
                return (double) i / room.sampleRate;
            };
            EXPECT_NEAR (2.0 * (when (-35.0) - when (-5.0)), rt, 0.1 * rt) << "RT " << rt;
        }
    }
}
