#include "dsp/LiveDecision.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lilt
{
namespace
{
constexpr float absentDb = -199.0f;  // at or below: no level
constexpr float silenceDb = -99.5f;  // at or below: digital silence (the meter's -100), never learned from
constexpr float leadBiasDb = 6.0f;
constexpr float bleedMarginDb = 3.0f;
constexpr float lateMarginDb = 6.0f;    // how far a late member's syllable may rise over its last peak
constexpr float loudFallPerStep = 0.005f; // a member's loudest level fades by 3 dB a minute
// The others' levels are compared as their envelope over the last 9 steps (the causal half of
// the offline bridging over +-80 ms): the level of the step and the one before as they are, each
// older one 0.5 dB lower a step back. A dip between syllables, or the room's reverberation and a
// voice arriving a few ms late in this mic after a syllable, is not taken for this mic's person
// starting to talk, while a rise counts at once; a talker's syllable of 80 ms ago predicts 3.5 dB
// less bleed than one of now, as reverberation decays. The own mic is judged by its level of the
// step itself, so that talk opens it in its first step and nothing it held from before does.
constexpr int peakSteps = 9;
constexpr float bleedDecayPerStep = 0.5f;
constexpr int latePeakSteps = 16; // a late member's bleed: the loudest of its last 16 levels

constexpr float floorGuessDb = -60.0f;   // a quiet room through an ordinary preamp
constexpr float floorPriorSteps = 10.0f; // the guess weighs as much as 100 ms of levels: it gives
                                         // way at once to quieter levels, and to louder ones
                                         // after about 2 s (95% of the mass must lie above it)
// The offline decision takes the 10th percentile of a whole recording; a minute of a lively
// panel can hold less than 10% of room tone (then the 10th percentile is the others' bleed),
// so the live floor takes the 5th.
constexpr double floorFraction = 0.05;
constexpr double floorGrowth = 1.0001666805563;   // exp(10 ms / 60 s): weights of older levels fade over a minute

// This mic's levels while one other member talks alone measure the loudest that member's bleed
// gets here, whatever its own level: the 99.5th percentile of them (once 100 are in) bounds what
// a member whose report is late can add to a step. A lower percentile is exceeded by every
// louder syllable of that member, and a listener the host runs first then takes one for its own.
constexpr int ceilingBins = 280;         // 0.5 dB from -120 to +20 dB
constexpr float ceilingFraction = 0.995f;
constexpr int leakBins = 76;             // below 3 dB, 74 bins of 0.5 dB, 40 dB and above
constexpr float leakStartDb = 10.0f;
constexpr float leakMinDb = 3.0f, leakMaxDb = 40.0f;
constexpr float leakMinCount = 300.0f;   // differences before a leak counts as measured
// A member who rarely talks alone can take a minute to give 300 differences, and until then the
// starting 10 dB (too little for most headsets and rooms) predicts so much bleed that a quiet
// person talking over them is never heard. From 1 s of differences on, the leak is taken from
// what there is, at a lower percentile while there is little: the 10th at 100 differences,
// rising to the lower quartile at 300.
constexpr float leakEarlyCount = 100.0f;
constexpr float leakEarlyFraction = 0.10f, leakFraction = 0.25f;
constexpr float leakHalveAt = 6000.0f;   // a minute of solo talk: older differences then weigh half
constexpr float talkerClearDb = 20.0f;   // the talker's score for its level differences to count
constexpr float listenerAboveFloorDb = 4.0f;

constexpr int bridgeSteps = 30;      // pauses in talk shorter than 300 ms are talk
constexpr int confirmSteps = 15;     // talk is published once it has lasted 150 ms
constexpr int commonExtraSteps = 10; // with the 290 ms tail of a published flag: common pauses
                                     // shorter than 400 ms still count as someone talking
constexpr int syllableSteps = 5;     // own talk keeps the mic open 50 ms past each talking step,
                                     // across the dips between syllables of unconfirmed talk

constexpr int never = 1 << 29;

inline float powerOf (float db) noexcept { return std::exp (db * 0.23025850929940458f); }
inline float linearOf (float db) noexcept { return std::exp (db * 0.11512925464970229f); }
inline int older (int age) noexcept { return age < never ? age + 1 : never; }

/** Counts one value in a bin of a histogram whose counts halve once there are leakHalveAt. */
template <size_t N>
void countIn (std::array<float, N>& bins, float& total, int bin) noexcept
{
    bins[(size_t) bin] += 1.0f;
    total += 1.0f;
    if (total >= leakHalveAt)
    {
        for (auto& v : bins)
            v *= 0.5f;
        total *= 0.5f;
    }
}

/** The bin that holds the count `wanted` of a histogram (the last one at most), and the counts
    below it. */
template <size_t N>
int binHolding (const std::array<float, N>& bins, float wanted, float& before) noexcept
{
    before = 0.0f;
    int b = 0;
    for (; b < (int) N - 1; ++b)
    {
        if (before + bins[(size_t) b] > wanted)
            break;
        before += bins[(size_t) b];
    }
    return b;
}
} // namespace

namespace
{
constexpr size_t ringIndex (int64_t at) noexcept { return (size_t) (at & (LiveDecision::levelRingSteps - 1)); }
} // namespace

float LiveDecision::peakOf (std::array<float, levelRingSteps>& recent, float levelDb) const noexcept
{
    static_assert (peakSteps <= latePeakSteps && latePeakSteps <= levelRingSteps && (levelRingSteps & (levelRingSteps - 1)) == 0);
    recent[ringIndex (step)] = levelDb;
    float peak = -200.0f;
    for (int64_t j = step - peakSteps + 1; j <= step; ++j)
        peak = std::max (peak, recent[ringIndex (j)]);
    return peak;
}

struct LiveDecision::Other
{
    float level = -200.0f;         // dB at this step (a stale report's, within staleSteps)
    float peak = -200.0f;          // dB: the highest level of the last peakSteps steps
    std::array<float, levelRingSteps> recent {}; // levels by step
    std::array<bool, levelRingSteps> talked {};  // its speaking flags by step
    float score = -200.0f;
    bool speaking = false;
    bool talking = false;
    int64_t known = INT64_MIN / 2; // the newest step whose level is in recent
    float loud = -200.0f;          // dB: the loudest level lately, fading slowly
    int levelAge = never;          // steps since a report with a level came
    int flagAge = never;           // steps since a report with flags came
    int absentFor = never;         // steps since any report came

    float leakDb = leakStartDb;
    float leakPower = 0.1f;        // 10^(-leak / 10) of the leak in use, provisional before it is measured
    bool measured = false;
    float total = 0.0f;
    std::array<float, leakBins> bins {};
    // This mic's own levels while that member talks alone: the loudest its bleed gets here.
    std::array<float, ceilingBins> heard {};
    float heardTotal = 0.0f;
    float ceilingDb = 200.0f;      // the ceilingFraction percentile of them; 200 until 100 are in

    void forget() noexcept
    {
        leakDb = leakStartDb;
        leakPower = powerOf (-leakStartDb);
        measured = false;
        total = 0.0f;
        bins.fill (0.0f);
        heard.fill (0.0f);
        heardTotal = 0.0f;
        ceilingDb = 200.0f;
        speaking = talking = false;
        score = -200.0f;
        level = peak = -200.0f;
        recent.fill (-200.0f);
        talked.fill (false);
        known = INT64_MIN / 2;
        loud = -200.0f;
    }
};

void applyGainRamp (const StepGain& gain, int stepSamples, int firstSample, float* const* channels, int numChannels,
                    int numSamples) noexcept
{
    if (stepSamples <= 0 || numSamples <= 0)
        return;
    const float start = gain.startGain;
    const float slope = (gain.endGain - gain.startGain) / (float) stepSamples;
    // Neither rounding nor samples past the step's end may leave the ramp's ends: no gain above
    // unity, none below the lower end (let alone a negative one).
    const float highest = std::max (gain.startGain, gain.endGain);
    const float lowest = std::min (gain.startGain, gain.endGain);
    for (int c = 0; c < numChannels; ++c)
    {
        float* x = channels[c];
        // Four sample positions counted in exact whole floats, independent of each other: the loop
        // neither waits on one running sum nor converts an integer every sample.
        float p[4] = { (float) firstSample + 1.0f, (float) firstSample + 2.0f, (float) firstSample + 3.0f, (float) firstSample + 4.0f };
        int k = 0;
        for (; k + 4 <= numSamples; k += 4)
            for (int j = 0; j < 4; ++j)
            {
                const float g = start + slope * p[j];
                x[k + j] *= std::max (std::min (g, highest), lowest);
                p[j] += 4.0f;
            }
        for (; k < numSamples; ++k)
            x[k] *= std::clamp (start + slope * (float) (firstSample + k + 1), lowest, highest);
    }
}

LiveDecision::LiveDecision() { prepare (Setup {}); }

LiveDecision::~LiveDecision() = default;
LiveDecision::LiveDecision (LiveDecision&&) noexcept = default;
LiveDecision& LiveDecision::operator= (LiveDecision&&) noexcept = default;

int LiveDecision::stepSamplesAt (double sampleRate) noexcept
{
    const double rate = std::isfinite (sampleRate) && sampleRate > 0.0 ? sampleRate : 48000.0;
    return std::max (1, (int) std::lround (rate * 0.01));
}

int LiveDecision::lookaheadStepsOf (float lookaheadMs) noexcept
{
    const float ms = std::isfinite (lookaheadMs) ? std::clamp (lookaheadMs, 0.0f, maxLookaheadMs) : 20.0f;
    return (int) std::lround (ms / 10.0f);
}

void LiveDecision::prepare (const Setup& setup)
{
    stepLength = stepSamplesAt (setup.sampleRate);
    lookahead = lookaheadStepsOf (setup.lookaheadMs);
    ownSlot = std::clamp (setup.ownSlot, 0, maxSlots - 1);
    biasDb = setup.lead ? leadBiasDb : 0.0f;
    if (others == nullptr)
        others = std::make_unique<Other[]> (maxSlots);
    setSettings (settings);
    reset();
}

void LiveDecision::reset() noexcept
{
    floorHistogram.fill (0.0);
    const int guessBin = (int) ((floorGuessDb + 120.0f) * 2.0f);
    floorHistogram[(size_t) guessBin] = floorPriorSteps;
    floorTotal = floorPriorSteps;
    floorWeight = 1.0;
    lowestFloorBin = guessBin;
    floor = floorGuessDb;

    for (int k = 0; k < maxSlots; ++k)
    {
        others[k].forget();
        others[k].levelAge = others[k].flagAge = others[k].absentFor = never;
    }
    slotsInUse = 0;

    step = -1;
    lastRaw = lastSomeone = lastOpen = std::numeric_limits<int64_t>::min() / 2;
    talkStart = 0;
    ownLevel = ownPeak = -200.0f;
    ownScore = -200.0f;
    ownRecent.fill (-200.0f);
    ownTalked.fill (false);
    raw = rawBefore = published = confirmed = false;
    settledThrough = -1;
    ownerSlot = -1;

    entries.fill (Entry {});
    decidedStep = -1;
    gainDb = 0.0f;
    lastGain = StepGain {};
    burstOpen = false;
}

void LiveDecision::setSettings (const Settings& s) noexcept
{
    settings = s;
    auto pick = [] (float v, float fallback, float lo, float hi) { return std::isfinite (v) ? std::clamp (v, lo, hi) : fallback; };
    const Settings defaults;
    rangeDb = pick (s.range2, defaults.range2, 0.0f, 120.0f);
    pauseDb = std::max (pick (s.idle2, defaults.idle2, -120.0f, 0.0f), -rangeDb);
    amount = pick (s.amount, defaults.amount, 0.0f, 1.0f);
    thresholdDb = pick (s.threshold, defaults.threshold, -100.0f, 100.0f);
    const float attackMs = pick (s.attack, defaults.attack, 0.0f, 10000.0f);
    const float releaseMs = pick (s.release2, defaults.release2, 0.0f, 60000.0f);
    holdSteps = (int) std::lround (pick (s.hold, defaults.hold, 0.0f, 2000.0f) / 10.0f);

    // The ramps cover the turn-down depth in their time, as offline; a depth of at least 1 dB
    // keeps a gain left low by a deeper earlier setting from creeping back for minutes.
    const float depth = std::max (rangeDb, 1.0f);
    attackPerStep = attackMs > 0.0f ? depth / (attackMs / 10.0f) : 1000.0f;
    closePerStep = releaseMs > 0.0f ? depth / (releaseMs / 10.0f) : 1000.0f;
    // An opening for own talk must be complete when the talk starts: spread over the steps the
    // look-ahead shows before it, never slower than the attack.
    openPerStep = std::max (attackPerStep, depth / (float) std::max (1, lookahead - 1));
}

void LiveDecision::setLead (bool lead) noexcept { biasDb = lead ? leadBiasDb : 0.0f; }

void LiveDecision::setOwnSlot (int slot) noexcept
{
    slot = std::clamp (slot, 0, maxSlots - 1);
    if (slot == ownSlot)
        return;
    if (ownerSlot == ownSlot)
        ownerSlot = slot; // the floor stays this member's
    else if (ownerSlot == slot)
        ownerSlot = -1;   // it was the member formerly in that slot
    ownSlot = slot;
    Other& o = others[slot];
    o.forget();
    o.levelAge = o.flagAge = o.absentFor = never;
}

void LiveDecision::forgetOthers() noexcept
{
    for (int k = 0; k < maxSlots; ++k)
    {
        others[k].forget();
        others[k].levelAge = others[k].flagAge = others[k].absentFor = never;
    }
    slotsInUse = 0;
    if (ownerSlot != ownSlot)
        ownerSlot = -1;
}

float LiveDecision::leakDb (int slot) const noexcept
{
    return slot >= 0 && slot < maxSlots ? others[slot].leakDb : leakStartDb;
}

bool LiveDecision::leakMeasured (int slot) const noexcept
{
    return slot >= 0 && slot < maxSlots && others[slot].measured;
}

bool LiveDecision::isMember (const Other& other) const noexcept
{
    return other.levelAge <= staleSteps || other.flagAge <= staleSteps;
}

void LiveDecision::learnFloor (float levelDb) noexcept
{
    // Newer levels weigh more by a growing increment, rather than decaying every bin each step.
    floorWeight *= floorGrowth;
    if (floorWeight > 1e12)
    {
        const double scale = 1.0 / floorWeight;
        floorTotal = 0.0;
        lowestFloorBin = floorBins;
        for (int b = 0; b < floorBins; ++b)
        {
            auto& v = floorHistogram[(size_t) b];
            v = v * scale < 1e-9 ? 0.0 : v * scale; // levels older than an hour or so are gone
            floorTotal += v;
            if (v > 0.0)
                lowestFloorBin = std::min (lowestFloorBin, b);
        }
        floorWeight = 1.0;
    }

    const int bin = std::clamp ((int) ((levelDb + 120.0f) * 2.0f), 0, floorBins - 1);
    floorHistogram[(size_t) bin] += floorWeight;
    floorTotal += floorWeight;
    lowestFloorBin = std::min (lowestFloorBin, bin);

    const double wanted = floorFraction * floorTotal;
    double sum = 0.0;
    int b = lowestFloorBin;
    for (; b < floorBins - 1; ++b)
    {
        sum += floorHistogram[(size_t) b];
        if (sum > wanted)
            break;
    }
    floor = -120.0f + 0.5f * (float) b + 0.25f;
}

void LiveDecision::learnLeak (Other& other, float differenceDb) noexcept
{
    const int bin = differenceDb < leakMinDb ? 0
                  : differenceDb >= leakMaxDb ? leakBins - 1
                                              : std::min (leakBins - 2, 1 + (int) ((differenceDb - leakMinDb) * 2.0f));
    countIn (other.bins, other.total, bin);
    if (other.total < leakEarlyCount)
        return;

    // The lower quartile, interpolated within its bin; below 3 dB and above 40 dB it is clamped.
    const float fraction = leakEarlyFraction + (leakFraction - leakEarlyFraction)
                         * std::min (1.0f, (other.total - leakEarlyCount) / (leakMinCount - leakEarlyCount));
    const float wanted = fraction * other.total;
    float before = 0.0f;
    const int b = binHolding (other.bins, wanted, before);
    float value;
    if (b == 0)
        value = leakMinDb;
    else if (b == leakBins - 1)
        value = leakMaxDb;
    else
        value = leakMinDb + 0.5f * ((float) (b - 1) + (wanted - before) / other.bins[(size_t) b]);
    value = std::clamp (value, leakMinDb, leakMaxDb);
    other.leakPower = powerOf (-value);
    other.measured = other.measured || other.total >= leakMinCount;
    if (other.measured)
        other.leakDb = value;
}

void LiveDecision::storeLevel (Other& o, int64_t at, float levelDb, bool speaking) noexcept
{
    if (at <= o.known)
        return; // a report taken already, or one older than it
    o.loud = std::max (levelDb, o.loud - loudFallPerStep * (float) std::min<int64_t> (at - o.known, 1000));
    // Steps whose reports never came take this level: a guess, but within a few steps of the truth.
    for (int64_t j = std::max (o.known + 1, at - levelRingSteps + 1); j < at; ++j)
    {
        o.recent[ringIndex (j)] = levelDb;
        o.talked[ringIndex (j)] = speaking;
    }
    o.recent[ringIndex (at)] = levelDb;
    o.talked[ringIndex (at)] = speaking;
    o.known = at;
}

float LiveDecision::peakAt (const Other& o, int64_t at, bool& late) const noexcept
{
    late = false;
    if (o.levelAge - (step - at) > staleSteps)
        return -200.0f; // gone by then
    float peak = -200.0f;
    if (hasLevelAt (o, at))
    {
        for (int64_t j = at - peakSteps + 1; j <= at; ++j)
            peak = std::max (peak, o.recent[ringIndex (j)]);
        return peak;
    }
    // No level of that step yet (the host runs that member later in the block period, or its
    // report is missing): its bleed is predicted from the loudest of its last levels.
    late = true;
    for (int64_t j = o.known - latePeakSteps + 1; j <= o.known; ++j)
        peak = std::max (peak, o.recent[ringIndex (j)]);
    return peak;
}

bool LiveDecision::hasLevelAt (const Other& o, int64_t at) noexcept
{
    return o.known >= at && at >= o.known - (levelRingSteps - peakSteps);
}

float LiveDecision::bleedEnvelopeAt (const Other& o, int64_t at, bool& late) const noexcept
{
    if (o.levelAge - (step - at) > staleSteps || ! hasLevelAt (o, at))
        return peakAt (o, at, late); // gone by then, or late
    late = false;
    float envelope = -200.0f;
    for (int d = 0; d < peakSteps; ++d)
        envelope = std::max (envelope, o.recent[ringIndex (at - d)] - bleedDecayPerStep * (float) std::max (0, d - 1));
    return envelope;
}

float LiveDecision::ownPeakAt (int64_t at) const noexcept
{
    float peak = -200.0f;
    for (int64_t j = at - peakSteps + 1; j <= at; ++j)
        peak = std::max (peak, ownRecent[ringIndex (j)]);
    return peak;
}

LiveDecision::Test LiveDecision::talksAt (int64_t at, int count) const noexcept
{
    if (at < 0 || at < step - (levelRingSteps - peakSteps))
        return Test::no;
    const float level = ownRecent[ringIndex (at)];
    if (! (level > absentDb) || level - floor < thresholdDb)
        return Test::no;

    // The bleed the others predict in that step: each other's peak level through its leak.
    float predicted = 0.0f;
    float lateRise = 0.0f;      // how much more the members whose level of the step is not in could add
    float blindRise = 0.0f;     // the same, were they at their loudest
    for (int k = 0; k < count; ++k)
    {
        if (k == ownSlot)
            continue;
        const Other& o = others[k];
        bool late = false;
        const float peak = bleedEnvelopeAt (o, at, late);
        if (peak > absentDb)
        {
            const float power = powerOf (peak) * o.leakPower;
            predicted += power;
            // A late member's syllable can rise in the step this member cannot see yet, and its
            // bleed with it, but hardly above the loudest it has been lately.
            if (late)
            {
                float rise = power * (powerOf (std::clamp (o.loud - peak, 0.0f, lateMarginDb)) - 1.0f);
                float most = std::max (0.0f, powerOf (o.loud) * o.leakPower - power);
                if (o.ceilingDb < 100.0f)
                {
                    const float cap = std::max (0.0f, powerOf (o.ceilingDb) - power);
                    rise = std::min (rise, cap);
                    most = std::min (most, cap);
                }
                lateRise += rise;
                blindRise += most;
            }
        }
    }
    // L - B + bias > 3 with B = 10 log10(predicted), as a comparison of powers.
    const float allowed = powerOf (level + biasDb - bleedMarginDb);
    if (predicted > 0.0f && predicted >= allowed)
        return Test::no;
    // A syllable of a member whose level of the step is not in yet can rise several dB in it,
    // and its bleed with it: talk starts over such a member only with that much more to spare.
    const bool starting = at - lastRaw > 1;
    if (starting && lateRise > 0.0f && predicted + lateRise >= allowed)
        return Test::no;
    return blindRise > 0.0f && predicted + blindRise >= allowed ? Test::blind : Test::yes;
}

void LiveDecision::commitTalk (int64_t at, bool talks) noexcept
{
    if (! talks || at <= lastRaw)
        return;
    lastOpen = std::max (lastOpen, at);
    if (at - lastRaw > bridgeSteps)
    {
        talkStart = at;
        confirmed = false;
    }
    lastRaw = at;
    confirmed = confirmed || at - talkStart + 1 >= confirmSteps;
}

void LiveDecision::learnLeakAt (Other& t, int talkerSlot, int64_t at, float talkerScore) noexcept
{
    if (talkerScore < talkerClearDb || at < 0 || at < step - (levelRingSteps - peakSteps) || ownTalked[ringIndex (at)])
        return;
    // Nobody else talking then, as far as their flags of that step are in.
    for (int k = 0; k < slotsInUse; ++k)
        if (k != ownSlot && k != talkerSlot && isMember (others[k])
            && (others[k].known >= at ? others[k].talked[ringIndex (at)] : others[k].speaking))
            return;
    const float listener = ownPeakAt (at);
    bool late = false;
    const float talker = peakAt (t, at, late);
    if (! late && listener > silenceDb && listener - floor >= listenerAboveFloorDb && talker > silenceDb)
    {
        learnLeak (t, talker - listener);
        learnCeiling (t, ownRecent[ringIndex (at)]);
    }
}

void LiveDecision::learnCeiling (Other& t, float levelDb) noexcept
{
    if (! (levelDb > silenceDb))
        return;
    countIn (t.heard, t.heardTotal, std::clamp ((int) ((levelDb + 120.0f) * 2.0f), 0, ceilingBins - 1));
    if (t.heardTotal < leakEarlyCount)
        return;
    float below = 0.0f;
    t.ceilingDb = -120.0f + 0.5f * (float) (binHolding (t.heard, ceilingFraction * t.heardTotal, below) + 1); // the bin's top
}

void LiveDecision::hearEarlier (int slot, const LiveReport& report) noexcept
{
    if (step < 0 || slot < 0 || slot >= maxSlots || slot == ownSlot || ! report.present || std::isnan (report.levelDb)
        || report.lateSteps < 1 || report.lateSteps > levelRingSteps - peakSteps)
        return;
    Other& o = others[slot];
    if (o.absentFor >= forgetSlotAfterSteps)
        return; // a member back after long: analyse() takes it anew from its newest report
    const int64_t at = step + 1 - report.lateSteps;
    if (at <= o.known)
        return;
    storeLevel (o, at, report.levelDb > absentDb ? std::min (report.levelDb, 60.0f) : -200.0f, report.speaking);
    slotsInUse = std::max (slotsInUse, slot + 1);
    // The next decide() learns from the step it settles; the steps before it are learned here.
    if (report.speaking && at < step + 1 - settledSteps())
        learnLeakAt (o, slot, at, std::isfinite (report.scoreDb) ? report.scoreDb : -200.0f);
}

LiveReport LiveDecision::analyse (float ownLevelDb, std::span<const LiveReport> room) noexcept
{
    ++step;
    ownLevel = std::isfinite (ownLevelDb) && ownLevelDb > absentDb ? std::min (ownLevelDb, 60.0f) : -200.0f;
    const bool valid = ownLevel > absentDb;

    // The others' levels, each kept by the step it was measured in.
    const int inRoom = (int) std::min (room.size(), (size_t) maxSlots);
    const int count = std::max (inRoom, slotsInUse);
    for (int k = 0; k < count; ++k)
    {
        if (k == ownSlot)
            continue;
        Other& o = others[k];
        if (k < inRoom && room[(size_t) k].present && ! std::isnan (room[(size_t) k].levelDb))
        {
            if (o.absentFor >= forgetSlotAfterSteps)
                o.forget();
            const float v = room[(size_t) k].levelDb;
            o.level = v > absentDb ? std::min (v, 60.0f) : -200.0f;
            o.levelAge = 0;
            o.absentFor = 0;
            slotsInUse = std::max (slotsInUse, k + 1);
            storeLevel (o, step - std::clamp (room[(size_t) k].lateSteps, 0, staleSteps), o.level, room[(size_t) k].speaking);
        }
        else
        {
            o.levelAge = older (o.levelAge);
            o.absentFor = older (o.absentFor);
            if (o.levelAge > staleSteps)
                o.level = -200.0f;
        }
        bool late = false;
        o.peak = peakAt (o, step, late);
    }

    ownPeak = peakOf (ownRecent, ownLevel);

    if (valid && ownLevel > silenceDb)
        learnFloor (ownLevel);

    // With a look-ahead of two steps or more, the talk of the step before is decided once more,
    // now that the members the host runs later in the block period have reported that step:
    // it is that step the gain plays next. The newest step's test only opens the mic early.
    const int settled = settledSteps();
    if (settled == 1)
    {
        // Every step since the last one tested with the levels of all members in is tested
        // again, oldest first: a host block longer than a step leaves several of them tested
        // before the members the host runs later had reported them, and a person who starts
        // over such a member is heard once the reports are in, a block period late at most,
        // rather than only where a syllable beats that member at its loudest.
        // A step that passes only as long as a member the host runs later stays under its
        // loudest (Test::blind) starts talk only beside another step that passes: a lone one is
        // far more often that member's first syllable, heard here before its report came, than
        // this person's.
        int64_t allIn = step;
        for (int k = 0; k < count; ++k)
            if (k != ownSlot && isMember (others[k]) && others[k].levelAge <= staleSteps)
                allIn = std::min (allIn, others[k].known);
        const int64_t from = std::min (step - 1, std::max (settledThrough + 1, step - (levelRingSteps - peakSteps)));
        Test here = talksAt (from, count);
        for (int64_t t = from; t < step; ++t)
        {
            const Test after = talksAt (t + 1, count);
            const bool passes = here == Test::yes || (here == Test::blind && (lastRaw >= t - 1 || after != Test::no));
            commitTalk (t, passes);
            if (passes && t >= 0)
                ownTalked[ringIndex (t)] = true;
            if (t <= allIn)
                settledThrough = t;
            rawBefore = passes;
            here = after;
        }
        const Test newest = here;
        raw = newest == Test::yes || (newest == Test::blind && lastRaw >= step - 1);
    }
    else
    {
        const Test newest = talksAt (step, count);
        raw = newest == Test::yes
           || (newest == Test::blind && (lastRaw >= step - 1 || talksAt (step - 1, count) != Test::no));
        commitTalk (step, raw);
    }
    // The newest step's talk, as first tested, counts for publishing at once: the flag is not a
    // step later for the settling.
    const bool talkNow = raw && lastRaw >= step - 1 - bridgeSteps;
    const bool confirmedNow = confirmed || (talkNow && step - talkStart + 1 >= confirmSteps && step - talkStart <= 1000);
    published = confirmedNow && step - (talkNow ? step : lastRaw) < bridgeSteps;
    ownTalked[ringIndex (step)] = raw || published;
    ownScore = valid ? ownPeak - floor + biasDb : -200.0f;

    LiveReport report;
    report.levelDb = ownLevel;
    report.scoreDb = ownScore;
    report.speaking = published;
    report.talking = raw || step - lastOpen <= syllableSteps;
    report.present = true;
    return report;
}

StepGain LiveDecision::decide (std::span<const LiveReport> room) noexcept
{
    if (step < 0 || decidedStep == step)
        return lastGain; // once per analysed step

    const int inRoom = (int) std::min (room.size(), (size_t) maxSlots);
    const int count = std::max (inRoom, slotsInUse);
    bool anyOther = false, othersTalk = false, othersStart = false;
    int talkers = 0, lone = -1;

    // The owner: the talking member with the best score, the lower slot on a tie.
    int best = published ? ownSlot : -1;
    float bestScore = published ? ownScore : -std::numeric_limits<float>::infinity();

    for (int k = 0; k < count; ++k)
    {
        if (k == ownSlot)
            continue;
        Other& o = others[k];
        if (k < inRoom && room[(size_t) k].present)
        {
            if (o.absentFor >= forgetSlotAfterSteps)
                o.forget();
            const auto& r = room[(size_t) k];
            o.speaking = r.speaking;
            o.talking = r.talking;
            o.score = std::isfinite (r.scoreDb) ? r.scoreDb : -200.0f;
            o.flagAge = 0;
            o.absentFor = 0;
            slotsInUse = std::max (slotsInUse, k + 1);
        }
        else
        {
            o.flagAge = older (o.flagAge);
            if (o.flagAge > staleSteps)
                o.speaking = o.talking = false;
        }
        if (! isMember (o))
        {
            if (ownerSlot == k)
                ownerSlot = -1; // the owner left: nobody holds the floor
            continue;
        }
        anyOther = true;
        othersStart = othersStart || o.talking;
        if (o.speaking)
        {
            othersTalk = true;
            ++talkers;
            lone = k;
            if (o.score > bestScore || (o.score == bestScore && k < best))
            {
                bestScore = o.score;
                best = k;
            }
        }
    }
    if (best >= 0)
    {
        ownerSlot = best;
        lastSomeone = step;
    }
    const bool someone = step - lastSomeone < commonExtraSteps;

    // One other member clearly talks alone and this mic hears it above its own noise: the
    // difference is a sample of that member's leak into this mic.
    // The step compared is the settled one, whose levels are in from every member on time.
    const int settled = settledSteps();
    const int64_t at = step - settled;
    const bool ownTalk = settled == 1 ? rawBefore : raw;
    if (talkers == 1 && ! published && ! ownTalk && at >= 0 && others[lone].flagAge == 0)
        learnLeakAt (others[lone], lone, at, others[lone].score);

    Entry e;
    if (ownLevel > absentDb && anyOther)
    {
        e.mixed = true;
        // A turn starting elsewhere ends the last talker's pause at once, before it is published:
        // offline, the new talk ends it from its first step.
        e.owned = ! someone && ! othersStart && ownerSlot == ownSlot;
        e.fallback = (someone || othersStart ? -rangeDb : (e.owned ? 0.0f : pauseDb)) * amount;
        e.unheld = pauseDb * amount;
        // Own talk: the talking steps and 50 ms after each (the newest one as the test sees it
        // before the others have all reported it); once confirmed, the whole talk with its
        // pauses under 300 ms, until another member takes the floor.
        settle (e, step - lastOpen <= syllableSteps || raw || (published && ! othersTalk));
    }
    // Alone or without a level: unity, as offline. Steps analysed without a decision (a caller
    // out of step) take this entry too, so the hold never reads a step from a ring ago.
    for (int64_t j = std::max (decidedStep + 1, step - ringSize + 1); j <= step; ++j)
        entries[(size_t) (j & (ringSize - 1))] = e;
    // The step before, settled: talk it was first taken for that was bleed after all is taken back.
    if (settled == 1 && step >= 1 && decidedStep == step - 1)
    {
        Entry& before = entries[(size_t) ((step - 1) & (ringSize - 1))];
        if (const bool talks = step - 1 - lastOpen <= syllableSteps || (published && ! othersTalk); before.mixed && before.talk != talks)
            settle (before, talks);
    }
    decidedStep = step;

    gainDb = nextGain();
    StepGain g;
    g.startGain = lastGain.endGain;
    g.endGain = linearOf (gainDb);
    g.endDb = gainDb;
    lastGain = g;
    return g;
}

void LiveDecision::settle (Entry& e, bool talks) const noexcept
{
    e.talk = talks;
    e.target = talks ? 0.0f : e.fallback;
    // Talk counts for the hold once confirmed; an unconfirmed burst holds nothing. The last
    // talker's open mic in a pause is no talk either: once another member talks it closes
    // without the hold, as offline, where a common pause shorter than 400 ms has no owner.
    e.holdable = talks ? confirmed : ! e.owned;
    // What an unconfirmed burst leaves to the hold is the target it would have had; the last
    // talker's open mic in a pause is not holdable, so a burst in such a pause leaves the
    // between-talkers level, as the pause itself does.
    if (talks && ! e.owned)
        e.unheld = e.fallback;
}

float LiveDecision::nextGain() noexcept
{
    // Output step m = step + 1 - lookahead; its entry is c (the newest when there is no look-ahead).
    const int64_t c = std::min (step + 1 - lookahead, step);
    if (c < 0)
        return gainDb; // the delayed audio has not started yet
    auto at = [this] (int64_t j) -> const Entry& { return entries[(size_t) (j & (ringSize - 1))]; };
    const Entry& now = at (c);

    // Hold: the highest target of the last holdSteps steps; unconfirmed talk does not count.
    float held = now.target;
    for (int64_t j = std::max<int64_t> (0, c - holdSteps); j < c; ++j)
    {
        const Entry& e = at (j);
        held = std::max (held, e.holdable ? e.target : e.unheld);
    }

    // Own talk opens at once; talk seen in the look-ahead opens the mic before it starts.
    float fast = now.talk ? now.target : -1000.0f;
    for (int64_t j = c + 1; j <= step; ++j)
        if (const Entry& e = at (j); e.talk)
            fast = std::max (fast, e.target - openPerStep * (float) (j - c - 1));

    if (now.talk)
        burstOpen = ! now.holdable;
    // A burst that never became talk closes at the attack rate without the hold: a cough or a
    // false start leaves a short bump, not a second of an open mic.
    const float fall = burstOpen ? attackPerStep : closePerStep;
    float g = std::max ({ fast, std::min (held, gainDb + attackPerStep), gainDb - fall });
    if (burstOpen && ! now.talk && g <= held)
        burstOpen = false;
    if (! std::isfinite (g))
        g = 0.0f;
    return std::clamp (g, -120.0f, 0.0f);
}

LiveDecision::Step LiveDecision::process (float ownLevelDb, std::span<const LiveReport> room) noexcept
{
    Step s;
    s.report = analyse (ownLevelDb, room);
    s.gain = decide (room);
    return s;
}
} // namespace lilt
