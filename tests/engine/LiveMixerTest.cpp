// The live mixer: members of one room in this process fed a generated conversation block by
// block as a host would, their output checked sample by sample against their input delayed by
// the latency; full rooms, other sample rates, timelines and their absence, members that stop,
// an audio thread that never allocates, and members joining, leaving and processing on many
// threads at once (run under ThreadSanitizer by scripts/tsan.sh).

#include "engine/LiveMixer.h"

#include "dsp/LevelMeter.h"
#include "fixtures/Conversation.h"
#include "support/AllocationCounter.h"
#include "support/RoomSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <map>
#include <random>
#include <thread>
#include <unistd.h>

namespace
{
using namespace liltlive;

using parlotest::fakeClock;
using parlotest::fakeNow;
using parlotest::ms;

std::string uniqueGroup() { return parlotest::uniqueGroup ("mixer-test"); }

// Under the default fake clock time stands still unless a test adds to fakeNow; tests that should
// run in real time pass monotonicNs.
std::shared_ptr<Room> openRoom (Room::Clock clock = fakeClock) { return Room::open (uniqueGroup(), Reach::process, clock); }

LiveMixer::Setup setupOf (double rate = 48000.0, float lookaheadMs = 20.0f, int maximumBlockSize = 512)
{
    return { rate, maximumBlockSize, 1, lookaheadMs };
}

/** One member's mono signal and what the mixer made of it. */
struct Track
{
    std::vector<float> input, output;
    int64_t done = 0;
};

/** Processes every member's whole signal in blocks, the member furthest behind first, as a host
    that runs the tracks of one block period one after another. blockOf(member, index) gives the
    size of each block; the timeline starts at start. */
template <typename BlockSize>
void processAll (std::vector<LiveMixer*> mixers, std::vector<Track>& tracks, BlockSize blockOf, int64_t start = 0,
                 bool timeline = true)
{
    // Blocks each member has had so far, handed to blockOf as its index.
    std::vector<int> blocks (tracks.size(), 0);
    for (auto& t : tracks)
    {
        // process works in place, so it gets a copy and the input stays for the comparison.
        t.output = t.input;
        t.done = 0;
    }
    for (;;)
    {
        size_t next = tracks.size();
        // Strictly less, so on a tie the lower index goes first. With blocks of 480, 512 and 1024
        // the order begins with members 0, 1, 2, 0, 1, 0, 1: member 1 gets its second turn at 512,
        // when member 0 already stands at 960.
        for (size_t i = 0; i < tracks.size(); ++i)
            if (tracks[i].done < (int64_t) tracks[i].input.size() && (next == tracks.size() || tracks[i].done < tracks[next].done))
                next = i;
        if (next == tracks.size())
            return;
        auto& t = tracks[next];
        // The last block is cut to what is left. blockOf has to return at least 1, or done would
        // stop moving and the loop would never end.
        const int n = (int) std::min<int64_t> (blockOf (next, blocks[next]++), (int64_t) t.input.size() - t.done);
        float* channel = t.output.data() + t.done;
        // The members count from the same start, so equal sample numbers share a timeline position
        // however far apart the turns are.
        mixers[next]->process (&channel, 1, n, timeline ? std::optional<int64_t> (start + t.done) : std::nullopt);
        t.done += n;
    }
}

/** Empty when the output is the input delayed by latency samples times a gain between 0 and 1
    that moves smoothly (by at most maxSlope a sample: a full 10 dB opening within one step is
    0.0014), else what is wrong. */
std::string delayedAndScaled (const Track& t, int latency, float maxSlope = 0.002f)
{
    // -1 means no gain measured yet; a measured one cannot be negative, since the sign check comes
    // first.
    float previousGain = -1.0f;
    size_t previous = 0;
    for (size_t s = 0; s < t.output.size(); ++s)
    {
        const float in = s >= (size_t) latency ? t.input[s - (size_t) latency] : 0.0f;
        const float out = t.output[s];
        // Silence, the first latency samples included, must come out as exact zeros; other samples
        // may shrink but not grow or change sign.
        if (in == 0.0f ? out != 0.0f : (out * in < 0.0f || std::abs (out) > std::abs (in)))
            return "sample " + std::to_string (s) + ": " + std::to_string (out) + " from " + std::to_string (in);
        // Near zero the quotient says little about the gain, so such samples are passed over. The
        // allowed change grows with the distance to the last measured sample: 10 samples apart
        // allow 0.02.
        if (std::abs (in) > 1e-3f)
        {
            const float gain = out / in;
            if (previousGain >= 0.0f && std::abs (gain - previousGain) > maxSlope * (float) (s - previous) + 1e-5f)
                return "gain jumps from " + std::to_string (previousGain) + " to " + std::to_string (gain) + " at sample "
                     + std::to_string (s);
            previousGain = gain;
            previous = s;
        }
    }
    return {};
}

/** The gain (dB) of every 10 ms step of a track's delayed input, from the power of output and
    input; NaN where the input is silent. */
std::vector<float> stepGainsDb (const Track& t, int latency, int stepSamples)
{
    std::vector<float> gains;
    // The last step needs latency more samples of output: 48000 samples with 480 a step and a
    // latency of 960 give 98 gains, not 100.
    for (size_t start = 0; start + (size_t) stepSamples + (size_t) latency <= t.output.size(); start += (size_t) stepSamples)
    {
        double in = 0, out = 0;
        for (size_t k = start; k < start + (size_t) stepSamples; ++k)
        {
            in += (double) t.input[k] * t.input[k];
            out += (double) t.output[k + (size_t) latency] * t.output[k + (size_t) latency];
        }
        // A silent step still gets its entry, so the index stays the step number and can be
        // matched with soloTalker's.
        gains.push_back (in > 0 ? (float) (10.0 * std::log10 (out / in)) : std::numeric_limits<float>::quiet_NaN());
    }
    return gains;
}

const parlotest::Conversation& conversation()
{
    static const auto c = parlotest::makeConversation (parlotest::uniformSetup (3, 45.0, 15.0, 3.0, 31));
    return c;
}

std::vector<Track> tracksOf (const parlotest::Conversation& c)
{
    std::vector<Track> tracks (c.mics.size());
    for (size_t i = 0; i < c.mics.size(); ++i)
    {
        const float* x = c.mics[i].getReadPointer (0);
        tracks[i].input.assign (x, x + c.mics[i].getNumSamples());
    }
    return tracks;
}

/** Noise with bursts 30 dB louder now and then: a signal whose steps differ. */
std::vector<float> noiseWithBursts (size_t samples, uint32_t seed)
{
    std::mt19937 rng (seed);
    std::normal_distribution<float> gauss (0.0f, 0.001f);
    std::vector<float> x (samples);
    // Samples 4000 to 7999 of each 12000 are loud; a factor of 30 is 29.5 dB. The same seed gives
    // the same samples again.
    for (size_t s = 0; s < samples; ++s)
        x[s] = gauss (rng) * ((s / 4000) % 3 == 1 ? 30.0f : 1.0f);
    return x;
}
} // namespace

TEST (LiveMixerTest, ThreeMembersMixAConversationTheTalkerOpenTheOthersDownAndInTime)
{
    const auto& c = conversation();
    const auto solo = c.soloTalker();
    struct Case
    {
        int blocks[3];
        const char* what;
    } cases[] = {
        { { 512, 512, 512 }, "blocks of 512" },
        { { 480, 512, 1024 }, "a block size of each member's own" },
        { { 64, 3000, 777 }, "tiny blocks, blocks above the prepared maximum, odd sizes" },
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.what);
        const auto room = openRoom (monotonicNs);
        std::vector<std::unique_ptr<LiveMixer>> mixers;
        for (int i = 0; i < 3; ++i)
        {
            mixers.push_back (std::make_unique<LiveMixer>());
            mixers.back()->prepare (setupOf (48000.0, 20.0f, 512));
            mixers.back()->join (room, "Mic " + std::to_string (i + 1), false);
        }
        auto tracks = tracksOf (c);
        // The start is not a multiple of 480, so the mixers' steps do not begin where the signal's
        // do.
        processAll ({ mixers[0].get(), mixers[1].get(), mixers[2].get() }, tracks,
                    [&] (size_t member, int) { return k.blocks[member]; }, 1'234'567);

        const int latency = mixers[0]->latencySamples();
        ASSERT_EQ (latency, 960);
        int soloSteps = 0, cut = 0;
        std::vector<std::vector<float>> gains, down (tracks.size()); // down: each mic's gains while another talks alone
        for (size_t i = 0; i < tracks.size(); ++i)
        {
            EXPECT_EQ (delayedAndScaled (tracks[i], latency), "") << "mic " << i;
            EXPECT_EQ (mixers[i]->state().link, LiveMixer::Link::linked);
            EXPECT_EQ (mixers[i]->state().linkedOthers, 2);
            gains.push_back (stepGainsDb (tracks[i], latency, 480));
        }
        // The mixers' steps are the timeline's, 67 samples off the signal's; the gain of a signal
        // step is measured from its samples, whatever steps they were mixed in.
        for (size_t s = 300; s < gains[0].size() && s < solo.size(); ++s) // after 3 s of learning floors
        {
            const int who = solo[s];
            // A negative entry marks a step without a lone talker.
            if (who < 0)
                continue;
            ++soloSteps;
            // The talker's own gain counts from the first solo step on, settled or not, so a slow
            // opening at the start of a turn is counted too.
            cut += gains[(size_t) who][s] < -3.0f ? 1 : 0;
            bool settled = true; // the talker has been talking alone for 700 ms
            // 71 steps, s itself included. s begins at 300, so s - 70 cannot wrap below zero.
            for (size_t j = s - 70; j <= s; ++j)
                settled = settled && solo[j] == who;
            for (size_t i = 0; settled && i < gains.size(); ++i)
                if ((int) i != who)
                    down[i].push_back (gains[i][s]);
        }
        ASSERT_GT (soloSteps, 1000);
        std::cout << k.what << ": talker cut > 3 dB in " << 100.0 * cut / soloSteps << "% of solo steps; while another talks, median";
        for (size_t i = 0; i < down.size(); ++i)
        {
            ASSERT_GT (down[i].size(), 300u);
            std::sort (down[i].begin(), down[i].end());
            const float median = down[i][down[i].size() / 2];
            std::cout << " " << median << " dB (mic " << i << ")";
            EXPECT_LE (median, -8.0f) << "mic " << i << " is turned down while another talks alone";
        }
        std::cout << "\n";
        // One step in 50, or 2%: 1500 solo steps allow 30 cut ones.
        EXPECT_LE (cut, soloSteps / 50);
    }
}

TEST (LiveMixerTest, WithoutALinkTheAudioPassesThroughAtUnityStillDelayed)
{
    // A full room, members all at another rate, no room at all: delayed by the latency, gain 1.
    struct Case
    {
        const char* what;
        float lookaheadMs;
        LiveMixer::Link expected;
    } cases[] = {
        { "the 65th member of a full room", 20.0f, LiveMixer::Link::roomFull },
        { "the only member at 44.1 kHz", 50.0f, LiveMixer::Link::otherRate },
        { "no room", 0.0f, LiveMixer::Link::unlinked },
    };
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.what);
        const auto room = openRoom();
        std::vector<int> squatters;
        std::vector<std::unique_ptr<LiveMixer>> others;
        LiveMixer mixer;
        double rate = 48000.0;
        if (k.expected == LiveMixer::Link::roomFull)
            for (int i = 0; i < roomCapacity; ++i)
                squatters.push_back (room->join ("Mic " + std::to_string (i), 48000.0, false));
        if (k.expected == LiveMixer::Link::otherRate)
        {
            rate = 44100.0;
            for (int i = 0; i < 2; ++i)
            {
                others.push_back (std::make_unique<LiveMixer>());
                others.back()->prepare (setupOf (48000.0));
                others.back()->join (room, "at 48 kHz", false);
            }
        }
        mixer.prepare (setupOf (rate, k.lookaheadMs));
        if (k.expected != LiveMixer::Link::unlinked)
            mixer.join (room, "Late", false);

        // The others talk loudly now and then, the member under test is quiet: linked, it would go down.
        std::vector<Track> tracks (1 + others.size());
        tracks[0].input = noiseWithBursts (48000 * 3, 1);
        for (size_t i = 1; i < tracks.size(); ++i)
            tracks[i].input = noiseWithBursts (48000 * 3, 7);
        // Another 20 dB down. The bursts fall on the same samples in each track, so the quiet
        // member has no stretch in which it stands out.
        for (auto& t : tracks[0].input)
            t *= 0.1f;
        std::vector<LiveMixer*> all { &mixer };
        for (auto& o : others)
            all.push_back (o.get());
        processAll (all, tracks, [] (size_t, int b) { return 300 + 37 * (b % 5); });

        // Lookahead in whole steps times samples a step: 50 ms at 44.1 kHz is 5 x 441 = 2205, 20
        // ms at 48 kHz is 2 x 480 = 960, and 0 ms gives no delay.
        EXPECT_EQ (mixer.latencySamples(), (int) std::lround (k.lookaheadMs / 10.0f) * (int) std::lround (rate * 0.01));
        for (size_t s = 0; s < tracks[0].output.size(); ++s)
        {
            const auto from = (int64_t) s - mixer.latencySamples();
            // Exact equality, not a tolerance: without a link the audio may be moved in time and
            // nothing else.
            ASSERT_EQ (tracks[0].output[s], from >= 0 ? tracks[0].input[(size_t) from] : 0.0f) << "sample " << s;
        }
        const auto state = mixer.state();
        EXPECT_EQ (state.link, k.expected);
        // A member at another rate holds a slot without being linked; a full room has none to
        // give, and the third case never joins.
        EXPECT_EQ (state.slot >= 0, k.expected == LiveMixer::Link::otherRate);
        if (k.expected == LiveMixer::Link::otherRate)
        {
            EXPECT_EQ (state.otherRateMembers, 2);
            EXPECT_EQ (others[0]->state().link, LiveMixer::Link::linked) << "the two at 48 kHz mix with each other";
            EXPECT_EQ (others[0]->state().otherRateMembers, 1);
            const auto listed = others[0]->members();
            // The list holds the two at 48 kHz, the asking member itself included, and the one at
            // 44.1 kHz, which is the entry not linked.
            ASSERT_EQ (listed.size(), 3u);
            EXPECT_EQ (std::count_if (listed.begin(), listed.end(), [] (const auto& m) { return ! m.linked; }), 1);
        }
        if (k.expected == LiveMixer::Link::roomFull)
        {
            room->leave (squatters[10]);
            EXPECT_TRUE (mixer.rejoinIfLost()) << "a freed slot is taken on asking again";
            EXPECT_EQ (mixer.state().slot, squatters[10]);
            // Alone although the other slots are taken: the squatters joined the room directly,
            // with no mixer behind them that processes audio.
            EXPECT_EQ (mixer.state().link, LiveMixer::Link::alone);
            for (const int slot : squatters)
                room->leave (slot);
        }
    }
}

TEST (LiveMixerTest, StepsFollowTheTimelineOrTheMembersOwnCountAndAJumpRestartsThePartialStep)
{
    // One member alone; the levels it publishes are compared with LevelMeter's over the same
    // samples of the timeline's steps.
    struct Case
    {
        const char* what;
        bool timeline;
        int64_t start, jumpAt, jumpTo; // jumpAt: input sample where the timeline jumps (-1: never)
    } cases[] = {
        { "no timeline: the member's own count from 0", false, 0, -1, 0 },
        { "a timeline starting 100 samples into step 2", true, 1060, -1, 0 },
        { "a jump forward into the middle of a step", true, 0, 4800 + 100, 96'000 + 300 },
        { "a jump back", true, 480'000, 9600, 240 },
    };
    const auto signal = noiseWithBursts (48000, 3);
    for (const auto& k : cases)
    {
        SCOPED_TRACE (k.what);
        const auto room = openRoom (monotonicNs);
        LiveMixer mixer;
        mixer.prepare (setupOf());
        mixer.join (room, "Solo", false);
        const int slot = mixer.state().slot;

        std::vector<float> buffer = signal;
        std::map<int64_t, std::pair<double, int>> expected; // step: squares and samples the step saw
        int64_t done = 0;
        while (done < (int64_t) buffer.size())
        {
            int n = 333;
            // A block has one position, so it must end where the timeline jumps: in the third case
            // 14 blocks of 333 reach 4662 and the next is cut to 238.
            if (k.jumpAt > done)
                n = (int) std::min<int64_t> (n, k.jumpAt - done);
            n = (int) std::min<int64_t> (n, (int64_t) buffer.size() - done);
            // Before the jump the position runs from start, after it from jumpTo: at done = 4900
            // the third case goes from 4900 to 96300, which is 300 samples into step 200.
            const int64_t position = k.jumpAt >= 0 && done >= k.jumpAt ? k.jumpTo + done - k.jumpAt : k.start + done;
            for (int j = 0; j < n; ++j)
            {
                // The sums come from signal, as buffer is overwritten in place. A step entered in
                // the middle holds fewer samples: with a start of 1060, step 2 gets the 380 from
                // 1060 to 1439.
                auto& e = expected[(position + j) / 480];
                e.first += (double) signal[(size_t) (done + j)] * signal[(size_t) (done + j)];
                e.second += 1;
            }
            float* channel = buffer.data() + done;
            mixer.process (&channel, 1, n, k.timeline ? std::optional<int64_t> (position) : std::nullopt);
            done += n;
        }
        // The position after the last block. In the fourth case it is 240 + 38400 = 38640, so step
        // 80 is half full and step 79 the last complete one.
        const int64_t end = k.jumpAt >= 0 ? k.jumpTo + done - k.jumpAt : k.start + done;
        int checked = 0;
        for (const auto& [step, e] : expected)
        {
            // The jump at 4900 leaves step 10 with 100 samples, so it is skipped. The jump back
            // leaves at 480000 + 9600 = 489600, exactly 1020 steps, so step 1019 is complete and
            // still checked.
            if (step == end / 480 || (k.jumpAt >= 0 && step == (k.start + k.jumpAt) / 480 && (k.start + k.jumpAt) % 480 != 0))
                continue; // the step the block ended in, and the one the jump left, are not complete
            Report r;
            ASSERT_TRUE (room->reportAt (slot, step, r)) << "step " << step;
            EXPECT_NEAR (r.levelDb, lilt::levelDbOf (e.first, e.second), 1e-3f) << "step " << step;
            ++checked;
        }
        // Each case comes to 100 checked steps; the bound keeps a loop that skips nearly
        // everything from passing.
        EXPECT_GE (checked, 95);
        EXPECT_EQ (mixer.state().step, end / 480 - 1);
    }
}

// Hosts go back on the timeline (a locate, a loop, a pre-roll before an export: Ardour's headless
// export does this). The room still holds the reports of the pass before for the steps a member
// has not reached again; a member that the host runs first in every block period asked for exactly
// those and took a talker of the last pass for one of now.
TEST (LiveMixerTest, APassOverTheTimelineAgainNeverHearsTheReportsOfThePassBefore)
{
    const size_t length = 6 * 48000;
    std::mt19937 rng (7);
    std::normal_distribution<float> gauss (0.0f, 1.0f);
    auto voice = [&] (float rms) // talk most of the time: 75 ms of every 100 ms
    {
        std::vector<float> x (length);
        for (size_t k = 0; k < length; ++k)
            x[k] = gauss (rng) * ((k / 1200) % 4 != 0 ? rms : 0.0f) + 0.001f * gauss (rng);
        return x;
    };
    // First pass: A talks (-10 dB), B hears it 20 dB down. Second pass over the same steps: A is
    // quiet and B talks at -35 dB, under what A's talk of the first pass would leave in B's mic.
    std::vector<Track> first (2), second (2);
    first[1].input = voice (0.3f);
    first[0].input = first[1].input;
    for (auto& v : first[0].input)
        v = 0.1f * v + 0.0005f * gauss (rng);
    second[1].input = voice (0.0f);
    second[0].input = voice (0.018f);

    const auto room = openRoom (monotonicNs);
    LiveMixer a, b;
    for (auto* m : { &b, &a })
        m->prepare (setupOf (48000.0, 20.0f, 512));
    b.join (room, "B", false);
    a.join (room, "A", false);
    // B is index 0: in every block period the host runs it before A.
    processAll ({ &b, &a }, first, [] (size_t, int) { return 512; }, 0);
    processAll ({ &b, &a }, second, [] (size_t, int) { return 512; }, 0);

    const auto gains = stepGainsDb (second[0], b.latencySamples(), 480);
    std::vector<float> talking;
    for (size_t s = 50; s < gains.size(); ++s) // after the first half second of the pass
        if ((s * 480 / 1200) % 4 != 0 && ((s * 480 + 479) / 1200) % 4 != 0)
            talking.push_back (gains[s]);
    ASSERT_GT (talking.size(), 300u);
    std::sort (talking.begin(), talking.end());
    EXPECT_GT (talking[talking.size() / 10], -1.0f) << "B talks alone in the second pass: its mic is open";
}

TEST (LiveMixerTest, AMemberThatStopsDropsOutWithin200MsAndComesBack)
{
    const auto room = openRoom();
    std::vector<std::unique_ptr<LiveMixer>> mixers;
    for (int i = 0; i < 3; ++i)
    {
        mixers.push_back (std::make_unique<LiveMixer>());
        // Blocks of one step, so a round is one step of the timeline and 10 ms on the clock.
        mixers.back()->prepare (setupOf (48000.0, 20.0f, 480));
        mixers.back()->join (room, "Mic " + std::to_string (i), false);
    }
    // Mic 2 talks (1.4 s of every 2 s), the others hear it 20 dB down; all three hear the room.
    const auto noise = noiseWithBursts (480, 9); // one step of plain noise
    std::vector<float> block (480);
    int64_t position = 0;
    int rounds = 0;
    auto round = [&] (bool thirdRuns)
    {
        const bool talks = thirdRuns && rounds % 200 < 140;
        for (int i = 0; i < 3; ++i)
        {
            // The third mixer is not called at all: it neither leaves the room nor sends silence,
            // as when a host stops running a track.
            if (i == 2 && ! thirdRuns)
                continue;
            // 0.3 is the level with no one talking; 30 against 3 is the 20 dB between the talker's
            // mic and the others.
            const float gain = ! talks ? 0.3f : i == 2 ? 30.0f : 3.0f;
            for (size_t s = 0; s < block.size(); ++s)
                block[s] = gain * noise[s];
            float* channel = block.data();
            mixers[(size_t) i]->process (&channel, 1, 480, position);
        }
        // Timeline and clock move together, after the members have had their block, so the time
        // without a step can be counted in rounds.
        position += 480;
        ++rounds;
        fakeNow += 10 * ms;
    };
    // Ends at round 1100, the first from 1000 on that is 100 steps into a talking stretch, so the
    // gain is read while mic 2 talks.
    while (rounds < 1000 || rounds % 200 != 100)
        round (true);
    ASSERT_EQ (mixers[0]->state().linkedOthers, 2);
    ASSERT_LT (mixers[0]->state().gainDb, -8.0f);

    int dropped = -1;
    for (int r = 1; r <= 60; ++r)
    {
        round (false);
        if (dropped < 0 && mixers[0]->state().linkedOthers == 1 && mixers[1]->state().linkedOthers == 1)
            dropped = r;
    }
    EXPECT_GE (dropped, 15) << "a member is not dropped at its first missing step";
    EXPECT_LE (dropped, 21) << "but within 200 ms (and the block that notices)";
    EXPECT_GT (mixers[0]->state().gainDb, -7.0f) << "its talk gone, the others are no longer turned down for it";

    // Rounds 1160 to 1199 lie in the pause of the 2 s pattern, so the member comes back quiet and
    // has 400 ms to link before the talk starts again at 1200.
    while (rounds % 200 != 0)
        round (true);
    EXPECT_EQ (mixers[0]->state().linkedOthers, 2);
    EXPECT_EQ (mixers[2]->state().linkedOthers, 2);
    for (int r = 0; r < 100; ++r)
        round (true);
    EXPECT_LT (mixers[0]->state().gainDb, -8.0f) << "back, its talk turns the others down again";
}

TEST (LiveMixerTest, TheAudioThreadNeverAllocates)
{
    if (! parlotest::ScopedAllocationCounter::available())
        GTEST_SKIP() << "allocations are not counted under a sanitizer";
    const auto room = openRoom (monotonicNs);
    std::vector<std::unique_ptr<LiveMixer>> mixers;
    for (int i = 0; i < 3; ++i)
    {
        mixers.push_back (std::make_unique<LiveMixer>());
        mixers.back()->prepare ({ 48000.0, 512, 2, 30.0f });
        mixers.back()->join (room, "Mic " + std::to_string (i), i == 0);
    }
    const auto signal = noiseWithBursts (48000 * 4, 5);
    // Sized for the largest block before the thread starts, so the test's own buffers do not
    // allocate while the counter runs.
    std::vector<float> left (8192), right (8192);
    // -1, so that counts never written by the thread would fail the test.
    int64_t allocations = -1, frees = -1;
    std::thread audio ([&]
    {
        parlotest::ScopedAllocationCounter counter;
        int64_t position = 0;
        size_t read = 0;
        // Blocks 0, 97 and so on up to 582 have 8192 samples, the rest between 1 and 700, many of
        // them above the 512 prepared for.
        for (int b = 0; b < 600; ++b)
        {
            // Blocks of every size up to 8192, timeline jumps, no timeline, settings on the fly.
            const int n = b % 97 == 0 ? 8192 : 1 + (b * 131) % 700;
            if (b % 50 == 7)
                position += 12345;
            for (int i = 0; i < 3; ++i)
            {
                // The buffers are filled anew for each member, since process has overwritten them.
                // The member that is ten times louder changes every 100 blocks.
                for (int s = 0; s < n; ++s)
                    left[(size_t) s] = right[(size_t) s] = signal[(read + (size_t) s) % signal.size()] * (i == b / 100 % 3 ? 10.0f : 1.0f);
                float* channels[] = { left.data(), right.data() };
                if (b % 100 == 42)
                {
                    lilt::Settings s;
                    s.range2 = 20.0f;
                    // Called from the audio thread itself; setSettings further down is the way in
                    // from another thread.
                    mixers[(size_t) i]->setSettingsOnAudioThread (s);
                }
                // Blocks 0 to 19, 200 to 219 and 400 to 419 come without a timeline, so the
                // members change between their own count and the given position while running.
                mixers[(size_t) i]->process (channels, 2, n, b % 200 < 20 ? std::nullopt : std::optional<int64_t> (position));
            }
            position += n;
            read += (size_t) n;
        }
        allocations = counter.allocations();
        frees = counter.frees();
    });
    for (int i = 0; i < 20; ++i)
    {
        lilt::Settings s;
        s.range2 = 5.0f + (float) i;
        mixers[(size_t) i % 3]->setSettings (s); // handed over while the audio thread runs
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
    // After the join the two counts can be read without a race.
    audio.join();
    EXPECT_EQ (allocations, 0);
    EXPECT_EQ (frees, 0);
    EXPECT_EQ (mixers[0]->state().link, LiveMixer::Link::linked);
}

TEST (LiveMixerTest, MembersJoinLeaveRenameAndProcessOnManyThreadsAtOnce)
{
    // Four audio threads process without pause while a message thread makes members join, leave,
    // rename, lead and rejoin, and another reads what windows show and hands settings over.
    const auto group = uniqueGroup();
    const auto roomA = Room::open (group, Reach::process);
    const auto roomB = Room::open (group + "-b", Reach::process);
    constexpr int count = 4;
    std::vector<std::unique_ptr<LiveMixer>> mixers;
    for (int i = 0; i < count; ++i)
    {
        mixers.push_back (std::make_unique<LiveMixer>());
        mixers.back()->prepare (setupOf (48000.0, 20.0f, 256));
        mixers.back()->join (roomA, "Mic " + std::to_string (i), false);
    }
    std::atomic<bool> stop { false };
    // The threads only count what is wrong; the sum is checked once they have ended.
    std::atomic<int> bad { 0 };
    std::vector<std::thread> audio;
    for (int i = 0; i < count; ++i)
        audio.emplace_back ([&, i]
        {
            const auto signal = noiseWithBursts (48000, (uint32_t) i + 11);
            std::vector<float> block (256);
            int64_t position = 0;
            // Runs until the message thread is done; the bound ends it even if stop is never set.
            for (int b = 0; b < 200'000 && ! stop.load(); ++b)
            {
                for (size_t s = 0; s < block.size(); ++s)
                    block[s] = signal[(size_t) (position + (int64_t) s) % signal.size()];
                float* channel = block.data();
                mixers[(size_t) i]->process (&channel, 1, 256, position);
                // Bursts have a standard deviation of 0.03, so with gains of at most 1 a sample
                // beyond 1 points to a corrupt buffer or gain.
                for (const float x : block)
                    if (! std::isfinite (x) || std::abs (x) > 1.0f)
                        ++bad;
                position += 256;
                if (b % 64 == 0)
                    std::this_thread::yield();
            }
        });
    std::thread message ([&]
    {
        // With a fixed seed the numbers drawn repeat from run to run; how the calls fall between
        // the other threads' work does not.
        std::mt19937 rng (3);
        for (int k = 0; k < 400; ++k)
        {
            auto& m = *mixers[rng() % count];
            switch (rng() % 6)
            {
                case 0: m.leave(); break;
                // Not preceded by leave, so a member may be asked to join while it is already in
                // this room or the other.
                case 1: m.join (rng() % 2 == 0 ? roomA : roomB, "Mic " + std::to_string (k), rng() % 2 == 0); break;
                case 2: m.setName ("Renamed " + std::to_string (k)); break;
                case 3: m.setLead (rng() % 2 == 0); break;
                case 4: m.rejoinIfLost(); break;
                default:
                {
                    for (const auto& member : m.members())
                        if (member.slot < 0 || member.slot >= roomCapacity)
                            ++bad;
                    float gains[100];
                    m.gainHistory (0, gains, 100);
                }
            }
            std::this_thread::sleep_for (std::chrono::microseconds (300));
        }
    });
    std::thread window ([&]
    {
        for (int k = 0; k < 2000 && ! stop.load(); ++k)
        {
            auto& m = *mixers[(size_t) k % count];
            const auto s = m.state();
            // Members are only ever turned down, so 0 dB is the ceiling at whatever moment the
            // state is read.
            if (s.gainDb > 0.0f || ! std::isfinite (s.gainDb))
                ++bad;
            if (k % 10 == 0)
            {
                lilt::Settings settings;
                settings.range2 = 5.0f + (float) (k % 20);
                m.setSettings (settings);
            }
            std::this_thread::yield();
        }
    });
    // The message thread has a fixed amount of work and sets the length of the test; stop then
    // ends the others. All are joined before bad is read and before the mixers are destroyed.
    message.join();
    stop = true;
    window.join();
    for (auto& t : audio)
        t.join();
    EXPECT_EQ (bad.load(), 0);
}
