#pragma once

// One live mixer: the engine of one plug-in instance on one mic track when no host binds the
// instances into one document. It joins its group's room, measures its mic every 10 ms step of
// the timeline (as LevelMeter does), publishes a report per step, reads the other members'
// reports and lets a LiveDecision set the gain of its own mic, which it plays on the audio
// delayed by the decision's look-ahead (reported to the host as latency).
//
// Links: without a room, in a full room, or with only members at another sample rate, the audio
// passes through at unity, still delayed by the latency so the host's latency compensation stays
// right; alone in the room, the decision keeps it at unity too.
//
// Steps are aligned to the timeline: absolute step = timeline sample / step samples, so members
// whose blocks differ in size or phase still compare the same 10 ms. Without a timeline position
// the member counts its own samples. A position other than the one the last block led to is a
// jump: the partial step restarts there. Members processed one after another in a block period
// see each other's reports of the current step or, for a member not yet processed, its newest
// report within a few steps, each report taken once; anything older is missing, and the decision
// holds the last one it had for a while.
//
// Threads:
//  - prepare() on the message thread, never while process() runs (as a host's prepareToPlay);
//  - join(), leave(), rejoinIfLost(), setName(), setLead(), members() and gainHistory() on the
//    message thread; they may lock, allocate and wait for the audio thread to finish a block;
//  - setSettings() on any thread but the audio thread; state() and latencySamples() on any thread;
//  - process() and setSettingsOnAudioThread() on the audio thread, where nothing allocates, locks
//    or makes a system call.

#include "base/Records.h"
#include "dsp/LiveDecision.h"
#include "dsp/RumbleFilter.h"
#include "engine/LiveRoom.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace liltlive
{
class LiveMixer final
{
public:
    struct Setup
    {
        double sampleRate = 48000.0;
        int maximumBlockSize = 512; // a guide only: process() takes blocks of any size
        int numChannels = 1;        // channels delayed and measured; more in a block are silenced
        float lookaheadMs = 20.0f;  // 0 .. 50, rounded to whole 10 ms steps
    };

    enum class Link
    {
        unlinked,  // no room, or the room gave this member's slot away (see rejoinIfLost)
        alone,     // in the room, nobody else present
        linked,    // with at least one other member at this sample rate
        roomFull,  // the room had no slot left: join again to retry
        otherRate, // the others present are all at another sample rate
    };

    /** What a window shows of this member. */
    struct State
    {
        Link link = Link::unlinked;
        int slot = -1;
        int linkedOthers = 0;     // other members present at this sample rate
        int otherRateMembers = 0; // members present at another sample rate
        bool speaking = false;    // this member's person talks (as published)
        int floorHolder = -1;     // slot of the member the decision gives the floor, -1: nobody
        float levelDb = -200.0f;  // the last complete step's level
        float gainDb = 0.0f;      // the gain last decided for this mic
        int64_t step = -1;        // the last complete step
    };

    /** A member of the room as a window lists it. */
    struct Member
    {
        int slot = -1;
        std::string name;
        bool self = false;
        bool lead = false;
        bool linked = false;      // at this member's sample rate
        bool speaking = false;    // in its newest report
        float gainDb = 0.0f;      // in its newest report
        float levelDb = -200.0f;  // in its newest report
        int64_t step = -1;        // of its newest report; -1: none
    };

    /** [message thread] */
    LiveMixer();
    /** [message thread] Leaves the room. */
    ~LiveMixer();
    LiveMixer (const LiveMixer&) = delete;
    LiveMixer& operator= (const LiveMixer&) = delete;

    /** [message thread] Allocates everything and sizes the delay. The decision's floor and leaks
        are kept unless the sample rate or the look-ahead changes. Not while process() runs. */
    void prepare (const Setup& setup);

    /** [any thread] The delay on the audio, for the host: the decision's look-ahead. */
    int latencySamples() const noexcept { return latency.load (std::memory_order_relaxed); }

    /** [message thread] Leaves any room, then joins this one (nullptr: unlinked). When the room
        is full the state says so; calling join() again retries. */
    void join (std::shared_ptr<Room> room, const std::string& name, bool lead);
    /** [message thread] Leaves the room; the audio passes through. */
    void leave();
    /** [message thread] After the room gave this member's slot to another process (which took
        it for ended), or was full: joins it again. True when that was needed and done. */
    bool rejoinIfLost();

    /** [message thread] */
    void setName (const std::string& name);
    /** [message thread] The LEAD switch: the decision's bias from the next block, and the room's. */
    void setLead (bool lead);
    /** [any thread but the audio thread] Applied by the audio thread from its next block; the
        gain moves to the new targets along its ramps. */
    void setSettings (const lilt::Settings& settings);
    /** [audio thread] The same, at once, for a caller that reads its parameters in the audio
        callback. Whichever of the two was called last holds. */
    void setSettingsOnAudioThread (const lilt::Settings& settings) noexcept;

    /** [any thread] */
    State state() const noexcept;

    /** [message thread] The members present now, in slot order, with names. */
    std::vector<Member> members() const;

    /** [message thread] The gains (dB) the member in slot published for the count steps up to and
        including this member's last complete step: out[i] is for step last - count + 1 + i, NaN
        where it published none (at most historySteps back). Returns that last step, or -1 (and
        fills out with NaN) when there is none. */
    int64_t gainHistory (int slot, float* out, int count) const noexcept;

    /** [audio thread] Delays the block by the latency, measures it, publishes and reads reports
        for every step it completes and plays the decided gain on the delayed audio. Any block
        size; timelineSample is the block's first sample on the host's timeline. */
    void process (float* const* channels, int numChannels, int numSamples, std::optional<int64_t> timelineSample) noexcept;

private:
    struct Membership
    {
        std::shared_ptr<Room> room;
        int slot = -1;            // -1: the room was full
        uint64_t generation = 0;  // a new one for every membership, read by the audio thread
        uint64_t roomCount = 0;   // a new one for every other room joined
    };

    void install (std::unique_ptr<Membership> next); // [message thread]
    void completeStep (const Membership* m, bool inRoom, int64_t absoluteStep, float levelDb) noexcept;
    std::unique_ptr<Membership> joined (std::shared_ptr<Room> room, const std::string& name, bool lead); // [message thread]
    void readRoom (const Membership& m, int64_t absoluteStep) noexcept;
    void takeSettings() noexcept;
    void delay (float* const* channels, int numChannels, int offset, int numSamples) noexcept;
    void startRamp (int length) noexcept;

    // [message thread]
    mutable std::mutex edits;           // serialises message-thread calls
    std::unique_ptr<Membership> membership;
    std::string memberName;
    uint64_t generations = 0, rooms = 0;
    std::weak_ptr<Room> lastRoom;       // the room joined last, to tell another one

    // Handed to the audio thread: the membership it may use during a block, and a count that is
    // odd while a block runs, so the message thread knows when the old one is no longer in use.
    std::atomic<Membership*> shared { nullptr };
    std::atomic<uint64_t> passes { 0 };

    // Settings and the lead, handed over: the settings' count is odd while they are written.
    struct SharedSettings
    {
        std::atomic<uint32_t> seq { 0 };
        std::atomic<float> amount, range2, idle2, threshold, attack, release2, hold;
        std::atomic<bool> bleedOn;
    } settingsIn;
    std::mutex settingsWriters;
    std::atomic<bool> leadIn { false };

    // What state() shows, written by the audio thread (the link fields by the message thread too).
    std::atomic<int> linkOut { (int) Link::unlinked }, slotOut { -1 }, linkedOut { 0 }, otherRateOut { 0 }, holderOut { -1 };
    std::atomic<bool> speakingOut { false }, lostOut { false };
    std::atomic<float> levelOut { -200.0f }, gainOut { 0.0f };
    std::atomic<int64_t> stepOut { -1 };
    std::atomic<int> latency { 0 };

    // [audio thread] (and prepare)
    Setup setup;
    lilt::LiveDecision decision;
    int stepSamples = 480, maxLag = 8;
    std::vector<std::vector<float>> delayLines; // one per channel, latency samples each
    lilt::RumbleFilter meterFilter; // the step levels without DC and rumble, once they matter
    double stepSumFiltered = 0.0;   // squares of the current step through meterFilter
    int rumbleSteps = 0;            // steps the filter took more than 1 dB off
    bool rumbleSeen = false;        // after 50 of them, the filtered levels are the ones used
    int delayPosition = 0;
    uint64_t seenGeneration = 0, seenRoomCount = 0;
    uint32_t appliedSettings = 0;
    bool appliedLead = false;
    bool started = false;                       // a block has set the position
    int64_t nextPosition = 0;                   // where the last block ended
    double stepSum = 0.0;                       // squares of the current step so far
    double stepValues = 0.0;                    // channels x samples of it
    float rampFrom = 1.0f, rampTo = 1.0f, decidedGain = 1.0f;
    int rampLength = 0, rampDone = 0;           // samples of the current output step's ramp
    float reachedGain = 1.0f;                   // where the ramp got to
    std::array<lilt::LiveReport, lilt::LiveDecision::maxSlots> reports {}; // of the step, by slot
    int reportCount = 0;                            // 1 + the highest slot read
    std::array<int64_t, roomCapacity> delivered {}; // the newest step read of each slot
    std::array<MemberView, roomCapacity> views {};
};
} // namespace liltlive
