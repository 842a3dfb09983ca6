/*
 * Checks the steps that turn the regions of a document into input for the analysis. Pieces built
 * by hand go into buildLanes, which groups them by key, orders the groups and lays their levels on
 * one timeline of 10 ms steps. gatherAudio takes the same pieces and turns seconds into sample
 * positions for each lane, refusing input it cannot compare. JobReaders then reads such clips as a
 * mono mix added to a buffer, through readers that must be registered for a source beforehand.
 */
#include "engine/JobReaders.h"
#include "engine/Pieces.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>


// A bracket goes only when it closes the name and looks like an identifier, that is, hex digits
// and dashes of some length. "[abc]" and "[12]" are too short and "[xyz-12345678]" has letters
// beyond f, so they stay. Trailing spaces go in any case, and a name that is nothing but an
// identifier becomes empty.
TEST (PiecesTest, NamesLoseHostIdentifiersButKeepOtherBrackets)
{
    struct Case
    {
        const char* in;
        const char* out;
    } cases[] = {
        { "Host 1 [0a1b2c3d-4e5f]  ", "Host 1" },
        { "Guest [abc]", "Guest [abc]" },
        { "Guest [xyz-12345678]", "Guest [xyz-12345678]" },
        { "Guest [1234abcd]", "Guest" },
        { "Mic [live]", "Mic [live]" },
        { "Mic [12]", "Mic [12]" },
        { "Anna   ", "Anna" },
        { "[0123456789]", "" },
        { "]", "]" },
        { "", "" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (liltara::cleanName (c.in), c.out) << "'" << c.in << "'";
}

namespace
{
std::shared_ptr<liltara::Levels> levelsOf (std::vector<float> values, double rate = 48000.0)
{
    auto l = std::make_shared<liltara::Levels>();
    l->sampleRate = rate;
    // One level for every 10 ms: 480 samples at 48000 and 441 at 44100.
    l->stepSamples = (int) std::lround (rate * 0.01);
    l->values = std::move (values);
    return l;
}

liltara::Piece piece (const void* key, int order, std::string name, double start, double duration, double offset,
                         std::shared_ptr<liltara::Levels> levels)
{
    liltara::Piece p;
    p.key = key;
    p.order = order;
    p.name = std::move (name);
    // Unnamed pieces get an id from their order, so they can still be told apart when the name is
    // empty.
    p.id = p.name.empty() ? "track " + std::to_string (order) : p.name;
    p.start = start;
    p.duration = duration;
    p.offset = offset;
    p.levels = std::move (levels);
    return p;
}
} // namespace

TEST (PiecesTest, LanesAreOrderedNamedAndFilledOnTheCommonTimeline)
{
    int a, b;
    liltara::Pieces pieces;
    // Lane a (order 3): two overlapping regions; lane b (order 1): unnamed, starting before 0.
    // Every region begins half a step into its source, so each step reads mid-value.
    pieces.push_back (piece (&a, 3, "Anna", 0.0, 0.05, 0.005, levelsOf ({ -30, -31, -32, -33, -34 })));
    // Covers steps 2 to 4 with -10, -40 and -10, where the first region has -32, -33 and -34. The
    // louder of each pair is kept, giving -10, -33 and -10.
    pieces.push_back (piece (&a, 3, "ignored", 0.02, 0.03, 0.005, levelsOf ({ -10, -40, -10 })));
    pieces.push_back (piece (&b, 1, "", -0.02, 0.06, 0.005, levelsOf ({ -50, -51, -52, -53, -54, -55 })));

    int steps = 0;
    const auto lanes = liltara::buildLanes (pieces, steps);
    // The last region ends at 0.05 s, which is 5 steps, so the timeline has 6.
    EXPECT_EQ (steps, (int) std::ceil (0.05 / 0.01) + 1) << "the document's steps plus one";
    ASSERT_EQ (lanes.size(), 2u);
    // Steps that no region covers hold -200, so the expected levels are filled up with it to the
    // common length.
    auto padded = [&] (std::vector<float> v) { v.resize ((size_t) steps, -200.0f); return v; };

    EXPECT_EQ (lanes[0].key, &b) << "ordered by order index";
    EXPECT_EQ (lanes[0].name, "Mic 1") << "an empty name becomes Mic and the lane's position";
    EXPECT_EQ (lanes[0].id, "track 1");
    // Step 0 lies 0.02 s into the region, plus the offset of 0.005 s, so it reads the source at
    // 0.025 s: the third value, -52. The region ends at 0.04 s, which leaves four steps.
    EXPECT_EQ (lanes[0].levels, padded ({ -52, -53, -54, -55 })) << "a region before 0 counts from step 0";

    EXPECT_EQ (lanes[1].name, "Anna");
    EXPECT_EQ (lanes[1].levels, padded ({ -30, -31, -10, -33, -10 })) << "overlaps show the louder level";
    EXPECT_EQ (lanes[1].loudDb, -20.0f);
    EXPECT_FALSE (lanes[1].lead);

    // A document of five hours has every step; one longer than 24 hours is cut at 8640000 steps.
    pieces = { piece (&a, 0, "Long", 0.0, 5.0 * 3600.0, 0.0, levelsOf ({ -20 })) };
    // The source has a single level here, so the number of steps must come from the duration of
    // the region and not from the values available.
    liltara::buildLanes (pieces, steps);
    EXPECT_EQ (steps, 1800001);
    pieces = { piece (&a, 0, "Longer", 0.0, 25.0 * 3600.0, 0.0, levelsOf ({ -20 })) };
    liltara::buildLanes (pieces, steps);
    EXPECT_EQ (steps, 8640000);
}

TEST (PiecesTest, GatherAudioNeedsTwoLanesAtOneRate)
{
    int a, b;
    lilt::Lilts lilts;
    lilts.lanes.resize (2);
    lilts.lanes[0].key = &a;
    lilts.lanes[1].key = &b;

    auto gather = [&] (double rateA, double rateB, bool twoLanes, std::vector<lilt::LaneAudio>& audio, double& rate)
    {
        auto cache = std::make_shared<lilt::AudioCache>();
        liltara::Pieces pieces;
        pieces.push_back (piece (&a, 0, "A", 1.5, 2.0, 0.25, levelsOf ({ -20 }, rateA)));
        pieces.back().cache = cache;
        pieces.push_back (piece (&b, 1, "B", 0.0, 1.0, 0.0, levelsOf ({ -20 }, rateB)));
        pieces.back().cache = cache;
        // Works on a copy, so dropping a lane for one call does not change the lanes of the next.
        auto l = lilts;
        if (! twoLanes)
            l.lanes.pop_back();
        liltara::JobReaders readers;
        // Both results are cleared first, so nothing from an earlier call can satisfy the checks.
        audio.clear();
        rate = 0.0;
        return liltara::gatherAudio (l, pieces, audio, readers, rate);
    };

    std::vector<lilt::LaneAudio> audio;
    double rate;
    ASSERT_TRUE (gather (48000, 48000, true, audio, rate));
    EXPECT_EQ (rate, 48000.0);
    ASSERT_EQ (audio.size(), 2u);
    ASSERT_EQ (audio[0].clips.size(), 1u);
    // Seconds times 48000: a start of 1.5 s is 72000, a duration of 2 s is 96000 and an offset of
    // 0.25 s is 12000.
    EXPECT_EQ (audio[0].clips[0].start, 72000);
    EXPECT_EQ (audio[0].clips[0].length, 96000);
    EXPECT_EQ (audio[0].clips[0].offset, 12000);

    EXPECT_FALSE (gather (44100, 48000, true, audio, rate)) << "mixed rates";
    EXPECT_FALSE (gather (48000, 48000, false, audio, rate)) << "a single lane";
}

TEST (PiecesTest, JobReadersReadTheMonoMixAndRefuseTooManyChannels)
{
    parlohost::SessionHost host;
    auto stereo = parlotest::memoryAudio ("st.wav", 48000, parlotest::makeBuffer (1000, 2, [] (int c, int64_t i) { return c == 0 ? 0.5f : (float) i * 0.001f; }));
    auto nine = parlotest::memoryAudio ("nine.wav", 48000, parlotest::makeBuffer (1000, 9, [] (int, int64_t) { return 0.25f; }));
    host.open (parlotest::sessionOf ({ stereo, nine }));

    liltara::JobReaders readers;
    for (auto* audio : { stereo.get(), nine.get() })
    {
        auto* source = host.sourceFor (*audio);
        // Readers are looked up by source, so one must be registered for each source before
        // addMono is called.
        readers.readers[source] = std::make_unique<liltara::AudioSourceReader> (*source);
    }

    lilt::Clip clip;
    clip.source = static_cast<liltara::LiltAudioSource*> (host.sourceFor (*stereo));
    std::vector<float> dest (10, 1.0f);
    ASSERT_TRUE (readers.addMono (clip, 100, 10, dest.data()));
    // The buffer starts at 1 and the mix is the mean of both channels. At sample 100 they are 0.5
    // and 0.1, so the first value is 1 + 0.3 = 1.3.
    for (int j = 0; j < 10; ++j)
        EXPECT_FLOAT_EQ (dest[(size_t) j], 1.0f + 0.5f * (0.5f + (float) (100 + j) * 0.001f)) << "added, never overwritten";

    clip.source = static_cast<liltara::LiltAudioSource*> (host.sourceFor (*nine));
    std::vector<float> untouched (10, 1.0f);
    EXPECT_FALSE (readers.addMono (clip, 0, 10, untouched.data()));
    // A refused read must leave the buffer as it was, since other clips may already have been
    // added to it.
    EXPECT_EQ (untouched, std::vector<float> (10, 1.0f));

    lilt::Clip unknown;
    EXPECT_FALSE (readers.addMono (unknown, 0, 10, untouched.data())) << "no reader for the source";
}
