#include "engine/LiveMixer.h"

#include "dsp/LevelMeter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>
#include <thread>

namespace liltlive
{
namespace
{
// Rounds towards minus infinity where C++ division truncates towards zero, so steps keep their
// full length across timeline zero. With b = 480, a = -1 gives 0 - 1 = -1, and a = -480 divides
// evenly and stays -1. b must be positive.
int64_t floorDiv (int64_t a, int64_t b) noexcept
{
    const int64_t q = a / b;
    return q - ((a % b != 0 && a < 0) ? 1 : 0);
}

// NaN, infinity, zero and negative rates all become 48000, so the step size and the filter are
// never derived from them.
double sanitisedRate (double rate) noexcept { return std::isfinite (rate) && rate > 0.0 ? rate : 48000.0; }

// The finite test has to come before the clamp: std::clamp hands a NaN straight back, because its
// comparisons are all false.
float sanitisedLookahead (float ms) noexcept
{
    return std::isfinite (ms) ? std::clamp (ms, 0.0f, lilt::LiveDecision::maxLookaheadMs) : 20.0f;
}
} // namespace

LiveMixer::LiveMixer()
{
    // Takes the settings' count from 0 to 2, so the takeSettings() inside prepare() sees a change
    // and the decision starts with these defaults.
    setSettings (lilt::Settings {});
    prepare (setup);
}

LiveMixer::~LiveMixer() { leave(); }

void LiveMixer::prepare (const Setup& wanted)
{
    // Held to the end because the membership is read here too, and join() or leave() must not
    // replace it meanwhile.
    const std::lock_guard lock (edits);
    Setup next = wanted;
    next.sampleRate = sanitisedRate (wanted.sampleRate);
    next.lookaheadMs = sanitisedLookahead (wanted.lookaheadMs);
    next.numChannels = std::clamp (wanted.numChannels, 1, 64);
    next.maximumBlockSize = std::max (wanted.maximumBlockSize, 1);

    // Compares with the setup of the previous call, so it has to run before setup is overwritten
    // below. Differences under half a hertz count as the same rate.
    const bool rateChanged = std::abs (next.sampleRate - setup.sampleRate) >= 0.5;
    // The floor and the leaks stay learned across a host's repeated preparing at the same rate
    // and look-ahead.
    if (rateChanged || lilt::LiveDecision::lookaheadStepsOf (next.lookaheadMs) != decision.lookaheadSteps())
        decision.prepare ({ next.sampleRate, membership != nullptr && membership->slot >= 0 ? membership->slot : 0,
                            next.lookaheadMs, leadIn.load() });
    setup = next;

    stepSamples = decision.stepSamples();
    const int delaySamples = decision.latencySamples();
    latency.store (delaySamples, std::memory_order_relaxed);
    // Reports of other members are taken up to one of their blocks late: with the host's blocks
    // (taking this member's as a guide) and never fewer than 8 steps.
    maxLag = std::max (8, (setup.maximumBlockSize + stepSamples - 1) / stepSamples + 2);

    // Allocated here so that process() need not. With no latency the lines are empty and delay()
    // returns at once; the number of lines also caps how many channels process() plays.
    delayLines.assign ((size_t) setup.numChannels, std::vector<float> ((size_t) delaySamples, 0.0f));
    meterFilter.prepare (setup.sampleRate, setup.numChannels);
    stepSumFiltered = 0.0;
    rumbleSteps = 0;
    rumbleSeen = false;
    delayPosition = 0;
    started = false;
    nextPosition = 0;
    stepSum = stepValues = 0.0;
    // Start, target and reached gain are all unity and the ramp counts as finished, so audio
    // passes unchanged until a step has been decided.
    rampFrom = rampTo = reachedGain = decidedGain = 1.0f;
    rampLength = rampDone = 0;
    reports.fill ({});
    reportCount = 0;
    // -1 means nothing read yet. Steps that readRoom() falls back to are 0 or more, so the first
    // one found differs from it.
    delivered.fill (-1);

    // The settings and the lead as they are now; the membership's slot.
    takeSettings();
    appliedLead = leadIn.load();
    decision.setLead (appliedLead);
    if (membership != nullptr)
    {
        // Marks the membership as already seen; otherwise the first block would treat it as new
        // and repeat the work below.
        seenGeneration = membership->generation;
        if (membership->roomCount != seenRoomCount)
        {
            seenRoomCount = membership->roomCount;
            decision.forgetOthers();
        }
        if (membership->slot >= 0)
        {
            decision.setOwnSlot (membership->slot);
            if (rateChanged)
                membership->room->setSampleRate (membership->slot, setup.sampleRate);
        }
    }
}

void LiveMixer::install (std::unique_ptr<Membership> next)
{
    // The old membership stays alive in this local until the function returns, which is after the
    // wait below, because a running block may still hold its raw pointer.
    std::unique_ptr<Membership> old = std::move (membership);
    membership = std::move (next);
    // process() raises passes and then loads shared; here shared is stored and then passes loaded.
    // With all four sequentially consistent, either this thread sees the odd count or the block
    // sees the new pointer. Weaker orders would allow both to miss.
    shared.store (membership.get(), std::memory_order_seq_cst);

    // A block that began before the store may still use the old membership: wait for its end.
    const auto pass = passes.load (std::memory_order_seq_cst);
    // Waiting for a change is enough, an even count is not needed: if pass was 7 and the count is
    // 9 by the next look, block 9 began after the store and uses the new membership.
    if ((pass & 1) != 0)
        while (passes.load (std::memory_order_seq_cst) == pass)
            std::this_thread::sleep_for (std::chrono::microseconds (200));

    // The slot goes back after the wait, so a block still running cannot publish into a slot that
    // another member has since been given.
    if (old != nullptr && old->room != nullptr && old->slot >= 0)
        old->room->leave (old->slot);

    const auto* m = membership.get();
    // A slot in the room shows as alone until the next completed step counts the others in
    // readRoom().
    linkOut.store ((int) (m == nullptr || m->room == nullptr ? Link::unlinked : m->slot < 0 ? Link::roomFull : Link::alone));
    slotOut.store (m != nullptr ? m->slot : -1);
    linkedOut.store (0);
    otherRateOut.store (0);
    lostOut.store (false);
}

std::unique_ptr<LiveMixer::Membership> LiveMixer::joined (std::shared_ptr<Room> room, const std::string& name, bool lead)
{
    auto next = std::make_unique<Membership>();
    // Rejoining the same room keeps the count, and with it what the decision has learned of the
    // others; a different room raises it and the audio thread calls forgetOthers(). An expired
    // lastRoom locks to null and so counts as different.
    if (room != lastRoom.lock())
        ++rooms; // the members known so far are of another room
    lastRoom = room;
    next->room = std::move (room);
    next->slot = next->room->join (name, setup.sampleRate, lead);
    // Incremented before use, so the first membership is 1 and process() can take 0 to mean that
    // there is none.
    next->generation = ++generations;
    next->roomCount = rooms;
    return next;
}

void LiveMixer::join (std::shared_ptr<Room> room, const std::string& name, bool lead)
{
    const std::lock_guard lock (edits);
    install (nullptr); // first out, so a full room has this member's old slot to give
    // Kept for rejoinIfLost(), which has no name passed to it.
    memberName = name;
    leadIn.store (lead);
    if (room != nullptr)
        install (joined (std::move (room), name, lead));
}

void LiveMixer::leave()
{
    const std::lock_guard lock (edits);
    install (nullptr);
}

bool LiveMixer::rejoinIfLost()
{
    const std::lock_guard lock (edits);
    if (membership == nullptr || membership->room == nullptr)
        return false;
    // A full room left the slot at -1, which fails this test, so that case goes on to a new
    // attempt just as a lost slot does.
    if (membership->slot >= 0 && membership->room->holds (membership->slot))
        return false;
    // Copied first, because install (nullptr) destroys the membership and might otherwise drop the
    // last reference to the room.
    auto room = membership->room;
    install (nullptr);
    auto next = joined (std::move (room), memberName, leadIn.load());
    // Read before next is moved away. When the room is full again the new membership is still
    // installed, so that state() reports roomFull and a later call can retry.
    const bool holds = next->slot >= 0;
    install (std::move (next));
    return holds;
}

void LiveMixer::setName (const std::string& name)
{
    const std::lock_guard lock (edits);
    memberName = name;
    if (membership != nullptr && membership->slot >= 0)
        membership->room->setName (membership->slot, name);
}

void LiveMixer::setLead (bool lead)
{
    const std::lock_guard lock (edits);
    // The lead travels two ways: this atomic reaches the own decision at the next block, while the
    // room's flag is what the other members read.
    leadIn.store (lead);
    if (membership != nullptr && membership->slot >= 0)
        membership->room->setLead (membership->slot, lead);
}

void LiveMixer::setSettings (const lilt::Settings& s)
{
    // One writer at a time; the count is odd while the fields change. Each field is a release
    // store, so a reader that sees any new field also sees the odd count (as in the room).
    const std::lock_guard lock (settingsWriters);
    // Relaxed is enough here, as the mutex already orders the writers among themselves.
    const auto seq = settingsIn.seq.load (std::memory_order_relaxed);
    settingsIn.seq.store (seq + 1, std::memory_order_relaxed);
    settingsIn.amount.store (s.amount, std::memory_order_release);
    settingsIn.range2.store (s.range2, std::memory_order_release);
    settingsIn.idle2.store (s.idle2, std::memory_order_release);
    settingsIn.threshold.store (s.threshold, std::memory_order_release);
    settingsIn.attack.store (s.attack, std::memory_order_release);
    settingsIn.release2.store (s.release2, std::memory_order_release);
    settingsIn.hold.store (s.hold, std::memory_order_release);
    settingsIn.bleedOn.store (s.bleedOn, std::memory_order_release);
    // Even again, and a release store: a reader that acquires this count also sees the fields
    // written before it.
    settingsIn.seq.store (seq + 2, std::memory_order_release);
}

void LiveMixer::setSettingsOnAudioThread (const lilt::Settings& s) noexcept
{
    // Marks a pending handover as applied before the new values go in, so the next block finds the
    // count unchanged and leaves them alone.
    takeSettings(); // an earlier handover must not override this later call
    decision.setSettings (s);
}

void LiveMixer::takeSettings() noexcept
{
    const auto before = settingsIn.seq.load (std::memory_order_acquire);
    if (before == appliedSettings || (before & 1) != 0)
        return; // unchanged, or being written: the next block takes them
    lilt::Settings s;
    s.amount = settingsIn.amount.load (std::memory_order_acquire);
    s.range2 = settingsIn.range2.load (std::memory_order_acquire);
    s.idle2 = settingsIn.idle2.load (std::memory_order_acquire);
    s.threshold = settingsIn.threshold.load (std::memory_order_acquire);
    s.attack = settingsIn.attack.load (std::memory_order_acquire);
    s.release2 = settingsIn.release2.load (std::memory_order_acquire);
    s.hold = settingsIn.hold.load (std::memory_order_acquire);
    s.bleedOn = settingsIn.bleedOn.load (std::memory_order_acquire);
    // The acquire loads above keep this second look at the count after the fields. If a writer
    // came in between, the copy may mix old and new values: it is dropped, and since
    // appliedSettings stays as it was, the next block tries again.
    if (settingsIn.seq.load (std::memory_order_relaxed) != before)
        return;
    decision.setSettings (s);
    appliedSettings = before;
}

LiveMixer::State LiveMixer::state() const noexcept
{
    // Each field is loaded on its own without a lock, so a snapshot taken while a step completes
    // can mix values of two neighbouring steps.
    State s;
    s.link = lostOut.load() ? Link::unlinked : (Link) linkOut.load();
    s.slot = slotOut.load();
    s.linkedOthers = linkedOut.load();
    s.otherRateMembers = otherRateOut.load();
    s.speaking = speakingOut.load();
    s.floorHolder = holderOut.load();
    s.levelDb = levelOut.load();
    s.gainDb = gainOut.load();
    s.step = stepOut.load();
    return s;
}

std::vector<LiveMixer::Member> LiveMixer::members() const
{
    const std::lock_guard lock (edits);
    std::vector<Member> out;
    if (membership == nullptr || membership->room == nullptr)
        return out;
    const auto& room = *membership->room;
    std::array<MemberView, roomCapacity> present;
    const int count = room.members (present.data(), roomCapacity, setup.sampleRate);
    for (int i = 0; i < count; ++i)
    {
        const auto& v = present[(size_t) i];
        Member m;
        m.slot = v.slot;
        m.name = room.nameOf (v.slot);
        m.self = v.slot == membership->slot;
        m.lead = v.lead;
        m.linked = v.linked;
        Report r;
        // A member without a readable report stays listed with the defaults, so its step remains
        // -1.
        if (const auto newest = room.newestStep (v.slot); newest >= 0 && room.reportAt (v.slot, newest, r))
        {
            m.speaking = r.speaking;
            m.gainDb = r.gainDb;
            m.levelDb = r.levelDb;
            m.step = r.step;
        }
        out.push_back (std::move (m));
    }
    return out;
}

int64_t LiveMixer::gainHistory (int slot, float* out, int count) const noexcept
{
    const std::lock_guard lock (edits);
    if (out == nullptr || count <= 0)
        return -1;
    // Filled before the checks below, so the early return and the steps without a report both
    // leave NaN.
    std::fill (out, out + count, std::numeric_limits<float>::quiet_NaN());
    const auto last = stepOut.load();
    if (membership == nullptr || membership->room == nullptr || last < 0)
        return -1;
    Report r;
    // Starts late enough to skip steps more than historySteps back. With last = 100 and count = 5,
    // out[0] is step 96 and out[4] step 100; with last = 2 the first two would be steps -2 and -1
    // and stay NaN.
    for (int i = std::max (0, count - historySteps); i < count; ++i)
        if (const auto step = last - count + 1 + i; step >= 0 && membership->room->reportAt (slot, step, r))
            out[i] = r.gainDb;
    return last;
}

void LiveMixer::delay (float* const* channels, int numChannels, int offset, int numSamples) noexcept
{
    const int length = (int) (delayLines.empty() ? 0 : delayLines[0].size());
    if (length == 0)
        return;
    // The output is what the line held; the line takes the input. Any number of samples, in at
    // most two runs per channel that std::swap_ranges vectorises.
    for (int c = 0; c < numChannels; ++c)
    {
        float* x = channels[c] + offset;
        float* line = delayLines[(size_t) c].data();
        int at = delayPosition, done = 0;
        while (done < numSamples)
        {
            // The run stops at the end of the line and wraps. With length 960, position 900 and
            // 480 samples, 60 are swapped at the end and 420 at the start, leaving the position at
            // 420.
            const int count = std::min (numSamples - done, length - at);
            std::swap_ranges (x + done, x + done + count, line + at);
            done += count;
            at += count;
            if (at == length)
                at = 0;
        }
    }
    // Moved once, after the loop, because every channel has to start from the same position. The
    // wider type keeps the sum from overflowing.
    delayPosition = (int) ((delayPosition + (int64_t) numSamples) % length);
}

void LiveMixer::startRamp (int length) noexcept
{
    // Starting from the gain actually reached, not the old target, avoids a step in the audio when
    // a jump cuts a ramp short.
    rampFrom = reachedGain;
    rampTo = decidedGain;
    // At least 1, since process() divides by the length.
    rampLength = std::max (length, 1);
    rampDone = 0;
}

namespace
{
/** A report read from the room, for the decision of a step: lateSteps is how far it is behind. */
lilt::LiveReport liveReportOf (const Report& r, int64_t forStep) noexcept
{
    lilt::LiveReport out;
    out.levelDb = r.levelDb;
    out.scoreDb = r.score;
    out.speaking = r.speaking;
    out.talking = r.talking;
    out.present = true;
    out.lateSteps = (int) std::min<int64_t> (forStep - r.step, 1000);
    return out;
}
} // namespace

void LiveMixer::readRoom (const Membership& m, int64_t absoluteStep) noexcept
{
    const Room& room = *m.room;
    const int count = room.members (views.data(), roomCapacity, setup.sampleRate);
    for (int k = 0; k < reportCount; ++k)
        reports[(size_t) k].present = false;
    reportCount = 0;
    int linked = 0, otherRate = 0;
    for (int i = 0; i < count; ++i)
    {
        const auto& v = views[(size_t) i];
        if (v.slot == m.slot || v.slot < 0 || v.slot >= roomCapacity)
            continue;
        if (! v.linked)
        {
            ++otherRate;
            continue;
        }
        ++linked;
        reportCount = std::max (reportCount, v.slot + 1);
        // The report of this very step, or, from a member the host has not processed yet in this
        // block period, its newest one of the last few steps; each report is taken once.
        Report r;
        auto& last = delivered[(size_t) v.slot];
        // A step past the member's most recent report is one it has not reached again since the
        // host went back on the timeline (a locate, a loop, a pre-roll): what the room holds of it
        // is from the pass before, of other audio.
        const auto newest = room.newestStep (v.slot);
        bool got = absoluteStep <= newest && room.reportAt (v.slot, absoluteStep, r);
        if (! got)
            got = newest >= 0 && newest < absoluteStep && newest >= absoluteStep - maxLag && newest != last
               && room.reportAt (v.slot, newest, r);
        if (got)
        {
            // The reports of the steps since the last one read, which that member published after
            // this one's block: the decision keeps every level and learns from them.
            Report earlier;
            for (int64_t s = std::max (last + 1, r.step - maxLag); s < r.step; ++s)
                if (room.reportAt (v.slot, s, earlier))
                    decision.hearEarlier (v.slot, liveReportOf (earlier, absoluteStep));
            last = r.step;
            reports[(size_t) v.slot] = liveReportOf (r, absoluteStep);
        }
    }
    linkedOut.store (linked, std::memory_order_relaxed);
    otherRateOut.store (otherRate, std::memory_order_relaxed);
    linkOut.store ((int) (linked > 0 ? Link::linked : otherRate > 0 ? Link::otherRate : Link::alone), std::memory_order_relaxed);
}

void LiveMixer::completeStep (const Membership* m, bool inRoom, int64_t absoluteStep, float levelDb) noexcept
{
    if (inRoom)
        readRoom (*m, absoluteStep);

    // Unlinked, in a full room or with nobody at this rate, the decision sees nobody: unity.
    const bool mixing = inRoom && (Link) linkOut.load (std::memory_order_relaxed) == Link::linked;
    const auto room = mixing ? std::span<const lilt::LiveReport> (reports.data(), (size_t) reportCount)
                             : std::span<const lilt::LiveReport>();
    const auto report = decision.analyse (levelDb, room);
    const auto gain = decision.decide (room);
    decidedGain = gain.endGain;

    if (inRoom)
        m->room->publish (m->slot, { absoluteStep, report.levelDb, report.speaking, report.scoreDb, gain.endDb, report.talking });

    speakingOut.store (report.speaking, std::memory_order_relaxed);
    holderOut.store (decision.owner(), std::memory_order_relaxed);
    levelOut.store (report.levelDb, std::memory_order_relaxed);
    gainOut.store (gain.endDb, std::memory_order_relaxed);
    stepOut.store (absoluteStep, std::memory_order_relaxed);
}

void LiveMixer::process (float* const* channels, int numChannels, int numSamples, std::optional<int64_t> timelineSample) noexcept
{
    passes.fetch_add (1, std::memory_order_seq_cst); // odd: a block runs
    const Membership* m = shared.load (std::memory_order_seq_cst);

    const uint64_t generation = m != nullptr ? m->generation : 0;
    if (generation != seenGeneration)
    {
        seenGeneration = generation;
        if (m != nullptr && m->roomCount != seenRoomCount)
        {
            seenRoomCount = m->roomCount;
            decision.forgetOthers();
        }
        if (m != nullptr && m->slot >= 0)
            decision.setOwnSlot (m->slot);
        // After a change of membership the steps noted per slot may belong to somebody else, and
        // would wrongly rule out a new member's report.
        delivered.fill (-1);
    }
    takeSettings();
    if (const bool lead = leadIn.load (std::memory_order_relaxed); lead != appliedLead)
    {
        appliedLead = lead;
        decision.setLead (lead);
    }
    bool inRoom = m != nullptr && m->room != nullptr && m->slot >= 0;
    if (inRoom && ! m->room->heartbeat (m->slot))
    {
        // The room gave the slot away: unlinked until rejoinIfLost().
        lostOut.store (true, std::memory_order_relaxed);
        inRoom = false;
    }
    if (! inRoom)
        linkOut.store ((int) (m != nullptr && m->room != nullptr && m->slot < 0 ? Link::roomFull : Link::unlinked), std::memory_order_relaxed);

    // Channels past the prepared ones cannot be delayed: silent rather than out of time.
    const int active = channels == nullptr ? 0 : std::clamp (numChannels, 0, (int) delayLines.size());
    for (int c = active; channels != nullptr && c < numChannels; ++c)
        if (channels[c] != nullptr)
            std::fill (channels[c], channels[c] + std::max (numSamples, 0), 0.0f);

    if (numSamples > 0)
    {
        const int64_t S = stepSamples;
        // Without a timeline the count goes on from the last block, so it can never look like a
        // jump.
        int64_t position = timelineSample.value_or (started ? nextPosition : 0);
        const int64_t firstPhase = position - floorDiv (position, S) * S;
        if (! started || position != nextPosition)
        {
            // A start or a jump: the partial step begins here, the ramp runs from where it got to.
            stepSum = stepSumFiltered = stepValues = 0.0;
            startRamp ((int) (S - firstPhase));
            started = true;
        }

        int done = 0;
        while (done < numSamples)
        {
            const auto phase = (int) (position - floorDiv (position, S) * S);
            // Cuts the block at step boundaries. From position 1000 with 480-sample steps, 512
            // samples become 440 (phase 40, completing step 2) and then 72 at phase 0.
            const int count = (int) std::min<int64_t> (numSamples - done, S - phase);
            if (rampDone >= rampLength)
                startRamp ((int) S - phase);

            for (int c = 0; c < active; ++c)
            {
                // Measured before delay() runs, which replaces the input in these buffers with
                // older audio.
                stepSum += lilt::finiteSumOfSquares (channels[c] + done, count);
                stepSumFiltered += meterFilter.filteredEnergy (c, channels[c] + done, count);
            }
            stepValues += (double) active * count;

            delay (channels, active, done, count);

            // A ramp that stays at unity would change nothing, so the samples are left as they
            // are.
            if (! (rampFrom == 1.0f && rampTo == 1.0f))
            {
                lilt::StepGain g;
                g.startGain = rampFrom;
                g.endGain = rampTo;
                for (int c = 0; c < active; ++c)
                {
                    float* x = channels[c] + done;
                    lilt::applyGainRamp (g, rampLength, rampDone, &x, 1, count);
                }
            }
            rampDone += count;
            // Kept up to date within the ramp too, so a jump in the next block can start from
            // here. Halfway from 1.0 to 0.5 it is 0.75.
            reachedGain = rampDone >= rampLength ? rampTo
                                                 : rampFrom + (rampTo - rampFrom) * (float) rampDone / (float) rampLength;

            position += count;
            done += count;
            if (phase + count == S)
            {
                // A mic whose DC or rumble moves its levels by more than a dB is measured above
                // 60 Hz from the 50th such step on (the offline analysis, which sees the whole
                // recording, asks more: that the rumble could sway the decisions).
                const float plain = stepValues > 0.0 ? lilt::levelDbOf (stepSum, stepValues) : -200.0f;
                const float filtered = stepValues > 0.0 ? lilt::levelDbOf (stepSumFiltered, stepValues) : -200.0f;
                // The count is not reset by quieter steps, so the 50 need not be consecutive; once
                // rumbleSeen is set it holds until prepare(). A step at -40 dB plain and -42 dB
                // filtered counts, one at -40 and -40.5 does not.
                rumbleSteps += plain - filtered > 1.0f ? 1 : 0;
                rumbleSeen = rumbleSeen || rumbleSteps >= 50;
                const float level = rumbleSeen ? filtered : plain;
                stepSum = stepSumFiltered = stepValues = 0.0;
                // position already points at the next step's first sample, hence the -1: at 1440
                // with 480-sample steps the completed step is 1439 / 480 = 2, not 3.
                completeStep (m, inRoom, floorDiv (position - 1, S), level);
            }
        }
        // An empty block skips this, so the next one is still compared with where the audio really
        // ended.
        nextPosition = position;
    }

    passes.fetch_add (1, std::memory_order_seq_cst); // even: the block is done
}
} // namespace liltlive
