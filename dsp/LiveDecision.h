#pragma once

// The live decision of one mic in a room of live mixers: every plug-in instance measures its own
// mic every 10 ms step, publishes a report (level, speaking flag, score) to the others and reads
// theirs, and decides only the gain of its own mic. The rules are the offline ones of
// SpeakerDecision and LiltShaping made causal:
//
//  - the floor is the 5th percentile of the mic's own levels of about the last minute, in a
//    decaying histogram of 0.5 dB bins that starts from a guess of -60 dB;
//  - the mic talks in a step when its level of that step is at least the threshold above its
//    floor and more than 3 dB (less the lead bias) above the bleed the others predict in it: each
//    other's envelope over the last 9 steps (the causal half of the offline bridging, which also
//    covers a voice that reaches this mic a few ms after the other's, its older steps 0.5 dB a
//    step lower as reverberation decays) through its leak; each leak is the lower quartile
//    (clamped to 3..40 dB, 10 dB until 300 differences are in) of the differences of the two
//    mics' 9-step peaks seen while that one other member clearly talks alone;
//  - a member the host runs later in a block period is late: its levels of the newest steps are
//    not in, and are taken as the loudest of its last 16, which may rise 6 dB but not above the
//    99.5th percentile of this mic's levels while that member talks alone. A step that passes only
//    while such a member stays quiet starts talk only beside another step that passes. When its
//    reports come (hearEarlier) they take their steps' places, so nothing is learned late, and
//    the steps tested before them are tested again (with a look-ahead of 20 ms or more), so a
//    person who starts over such a member opens a block period late at most;
//  - talk is bridged over pauses shorter than 300 ms, and published only once it has lasted
//    150 ms; the mic itself opens on the first step of talk (a burst that never lasts 150 ms is
//    let through, but closes at the attack rate without the hold), and says so in its report
//    (talking) from that first step;
//  - while someone talks the talker is at 0 dB and the others at -range; in pauses the last
//    talker is held open (until another member's talking starts) and the others sit at the
//    between-talkers level; targets are held for the hold time, fall at the fade (release) rate
//    and rise at the attack rate, except that own talk opens at once, spread over the look-ahead
//    when there is one.
//
// The look-ahead (0 to 50 ms, in whole steps) is a delay the caller puts on the audio and
// reports to the host as latency. The gain is a ramp over each output step, from the end of the
// previous step to the value decided for the end of this one; the decision that ends output step
// m is made when level step m + lookaheadSteps - 1 is complete. With 20 ms the ramp to an opening
// therefore runs over the step before the first step of talk, which starts open; with 0 ms the
// gain follows one step behind the levels.
//
// A room lives elsewhere (engine/); here a room is a span of reports indexed by slot, one per
// step. Threads: prepare() on the message thread; everything else on the audio thread, where
// nothing allocates, locks or throws.

#include "base/Records.h"

#include <array>
#include <cstdint>
#include <memory>
#include <span>

namespace lilt
{
/** One member's report for one 10 ms step. */
struct LiveReport
{
    float levelDb = -200.0f; // the mic's level over the step as LevelMeter measures it; -200: no audio
    float scoreDb = -200.0f; // dB: its 9-step peak level above its floor plus its lead bias; -200 without a level
    bool speaking = false;   // its person talks: talk that has lasted 150 ms, held through pauses < 300 ms
    bool talking = false;    // its mic is open for its person's talk now, confirmed or not (yet):
                             // a turn starting, before it is published
    bool present = false;    // false: there is no report of this slot for this step
    int lateSteps = 0;       // the report is of a step this many steps before the one it stands for
                             // (a member the host runs later in the same block period)
};

/** The gain of one output step: sample k of the step (0 .. stepSamples - 1) gets
    startGain + (endGain - startGain) * (k + 1) / stepSamples. Linear, never above 1. */
struct StepGain
{
    float startGain = 1.0f; // the previous step's endGain
    float endGain = 1.0f;
    float endDb = 0.0f;     // endGain in dB
};

/** Multiplies numSamples samples of every channel by the ramp of one step, the first of them
    being sample firstSample (0 .. stepSamples - 1) of the step. [audio thread] */
void applyGainRamp (const StepGain& gain, int stepSamples, int firstSample, float* const* channels, int numChannels,
                    int numSamples) noexcept;

class LiveDecision
{
public:
    static constexpr int maxSlots = 65;             // the own slot and up to 64 others
    static constexpr float maxLookaheadMs = 50.0f;
    static constexpr int staleSteps = 20;           // a missing report's last one stands in this long
    static constexpr int forgetSlotAfterSteps = 1000; // a slot back after 10 s away is a new member
    static constexpr int levelRingSteps = 64;       // levels kept by step: the peaks, and a host block
                                                    // of up to 55 steps heard late (a power of two)

    struct Setup
    {
        double sampleRate = 48000.0;
        int ownSlot = 0;           // the room's slot of this member; its entry in a room is ignored
        float lookaheadMs = 20.0f; // 0 .. 50, rounded to whole 10 ms steps
        bool lead = false;
    };

    /** [message thread] Prepared for the default Setup. */
    LiveDecision();
    ~LiveDecision();
    LiveDecision (LiveDecision&&) noexcept;
    LiveDecision& operator= (LiveDecision&&) noexcept;

    /** [message thread] Sizes everything and resets. The only call that allocates. */
    void prepare (const Setup& setup);

    /** [audio thread] Forgets the floor, the leaks, the talk and the owner; the gain is unity. */
    void reset() noexcept;

    /** [audio thread] Takes effect from the next step; the gain moves there along its ramps.
        Values out of range are limited (NaN: the default). */
    void setSettings (const Settings& settings) noexcept;

    /** [audio thread] The LEAD switch: 6 dB of bias in the bleed test and the score. */
    void setLead (bool lead) noexcept;

    /** [audio thread] The room's slot of this member, as after joining a room anew. What was
        remembered of another member in that slot is forgotten; the floor, the leaks of the other
        slots and the own talk are kept. */
    void setOwnSlot (int slot) noexcept;
    int ownSlotInRoom() const noexcept { return ownSlot; }

    /** [audio thread] Forgets every other member (their leaks too), as in another room; the
        floor and the own talk are kept. */
    void forgetOthers() noexcept;

    /** Samples of a 10 ms step at a rate: max(1, lround(sampleRate * 0.01)), as levels use (48 kHz
        for a rate that is not one). */
    static int stepSamplesAt (double sampleRate) noexcept;
    /** A look-ahead in whole steps: 0 .. 50 ms, rounded (20 ms for one that is not a number). */
    static int lookaheadStepsOf (float lookaheadMs) noexcept;

    /** [any thread] Samples of a 10 ms step at the prepared rate. */
    int stepSamples() const noexcept { return stepLength; }
    /** [any thread] The look-ahead in steps (0 .. 5). */
    int lookaheadSteps() const noexcept { return lookahead; }
    /** [any thread] The delay the caller puts on the audio and reports to the host, in samples. */
    int latencySamples() const noexcept { return lookahead * stepLength; }

    /** [audio thread] First half of a step: the own mic's level of the newest step (NaN or -200:
        no audio) and the room's reports of that step, of which only the levels are read. Returns
        the report to publish for the step. */
    LiveReport analyse (float ownLevelDb, std::span<const LiveReport> room) noexcept;

    /** [audio thread] Before analyse(): another member's report of an earlier step that the room
        had not given yet (the host ran that member after this one in the last block period, so
        only its newest report stood in for the steps between). lateSteps counts back from the
        step analyse() takes next, 1 for the newest analysed one. A member's reports come oldest
        first; a step heard already, or older than the levels kept, is ignored. Its level takes
        that step's place among the member's levels, and a step it talked alone in is a sample of
        its leak into this mic, as on time. */
    void hearEarlier (int slot, const LiveReport& report) noexcept;

    /** [audio thread] Second half of the same step, after analyse(): the room's reports of the
        step (their speaking flags and scores are read here). Returns the gain of the next output
        step to play. A room that holds whole reports when analyse() runs may be passed to both
        (process() does). Once per analyse(): a second call returns the same gain again. */
    StepGain decide (std::span<const LiveReport> room) noexcept;

    struct Step
    {
        LiveReport report;
        StepGain gain;
    };

    /** [audio thread] analyse() and decide() on the same reports. */
    Step process (float ownLevelDb, std::span<const LiveReport> room) noexcept;

    /** [audio thread] What has been learned, for display and tests. */
    float floorDb() const noexcept { return floor; }
    /** The measured leak (10 dB until 300 differences are in; the bleed test uses what there is
        from 100 on). */
    float leakDb (int slot) const noexcept;
    bool leakMeasured (int slot) const noexcept;
    /** The slot that holds the floor, -1 for nobody. */
    int owner() const noexcept { return ownerSlot; }

private:
    struct Other;
    struct Entry // one step of the own mic, as the gain stage sees it
    {
        float target = 0.0f;    // dB
        float fallback = 0.0f;  // dB: the target had the mic not been talking
        bool talk = false;      // the target is 0 dB because the own person talks
        float unheld = 0.0f;    // dB: what the hold takes of the step when it is not holdable
        bool holdable = true;   // the hold takes the target
        bool owned = false;     // the target is the last talker's in a pause
        bool mixed = false;     // decided among others (not alone, nor without a level)
    };
    static constexpr int floorBins = 280;      // 0.5 dB from -120 to +20 dB
    static constexpr int ringSize = 256;       // steps of entries: the longest hold and the look-ahead

    void learnFloor (float levelDb) noexcept;
    void learnLeak (Other& other, float differenceDb) noexcept;
    void learnCeiling (Other& talker, float levelDb) noexcept;
    bool isMember (const Other& other) const noexcept;
    /** Stores the level of this step and returns the peak of the last 9 steps. */
    float peakOf (std::array<float, levelRingSteps>& recent, float levelDb) const noexcept;
    float nextGain() noexcept;
    void settle (Entry& entry, bool talks) const noexcept;
    void storeLevel (Other& other, int64_t at, float levelDb, bool speaking) noexcept;
    /** A sample of the leak of `talker` into this mic at a step, when that step shows it clearly
        talking alone and this mic hearing it above its floor, the own person silent. */
    void learnLeakAt (Other& talker, int talkerSlot, int64_t at, float talkerScore) noexcept;
    /** Whether the other's level of `at` is in, with the 9 steps up to it. */
    static bool hasLevelAt (const Other& other, int64_t at) noexcept;
    /** The other's peak level of the 9 steps up to `at`; late: its level of `at` is not in. */
    float peakAt (const Other& other, int64_t at, bool& late) const noexcept;
    float ownPeakAt (int64_t at) const noexcept;
    /** The other's level to predict its bleed at `at` from: its envelope of the 9 steps up to
        `at`, or, late, peakAt's. */
    float bleedEnvelopeAt (const Other& other, int64_t at, bool& late) const noexcept;
    /** The speaking test of the own mic at a step of the last few, with what is known now:
        blind when it passes only while the members whose level of the step is not in yet stay
        under the loudest their bleed gets in this mic. */
    enum class Test { no, yes, blind };
    Test talksAt (int64_t at, int count) const noexcept;
    void commitTalk (int64_t at, bool talks) noexcept;

    // Settings, limited, and what follows from them.
    Settings settings;
    float rangeDb = 10.0f, pauseDb = -6.0f, amount = 1.0f, thresholdDb = 10.0f;
    float attackPerStep = 0.0f, closePerStep = 0.0f, openPerStep = 0.0f; // dB per step
    int holdSteps = 25;
    float biasDb = 0.0f;

    int stepLength = 480, lookahead = 2, ownSlot = 0;
    /** Steps back a step's talk is settled at: one when the look-ahead leaves room for it. */
    int settledSteps() const noexcept { return lookahead >= 2 ? 1 : 0; }

    // The floor.
    std::array<double, floorBins> floorHistogram {}; // weights of levels by 0.5 dB bin
    double floorTotal = 0.0, floorWeight = 1.0;       // the sum of the bins; the weight of the next level
    float floor = -60.0f;                              // dB
    int lowestFloorBin = floorBins;

    // The others, by slot.
    std::unique_ptr<Other[]> others;
    int slotsInUse = 0; // 1 + the highest slot with something remembered

    // The own talk and the floor's owner, by step number: the newest step, the last that passed
    // the speaking test, the first of the current talk, the last with someone published talking.
    int64_t step = -1;
    int64_t lastRaw = INT64_MIN / 2, talkStart = 0, lastSomeone = INT64_MIN / 2, lastOpen = INT64_MIN / 2;
    float ownLevel = -200.0f, ownPeak = -200.0f, ownScore = -200.0f; // dB
    std::array<float, levelRingSteps> ownRecent {};
    std::array<bool, levelRingSteps> ownTalked {}; // the own person talked (as the test took it) by step
    bool raw = false, rawBefore = false, published = false, confirmed = false;
    int64_t settledThrough = -1; // the newest step tested with the levels of every member in
    int ownerSlot = -1;

    // The gain stage.
    std::array<Entry, ringSize> entries {};
    int64_t decidedStep = -1;
    float gainDb = 0.0f;     // at the end of the last output step
    StepGain lastGain;
    bool burstOpen = false;
};
} // namespace lilt
