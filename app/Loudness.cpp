#include "app/Loudness.h"

#include "base/Numbers.h"

#include "dsp/LoudnessMath.h"

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace parloapp
{
namespace
{
bool parseInRange (const std::string& text, float lo, float hi, const char* sentence, float& value, std::string& error)
{
    const auto number = lilt::parseNumber (juce::String (text));
    if (! number || *number < lo || *number > hi)
    {
        error = std::string (sentence) + ", not '" + text + "'.";
        return false;
    }
    value = (float) *number;
    return true;
}
} // namespace

bool parseLoudnessTarget (const std::string& text, float& lufs, std::string& error)
{
    return parseInRange (text, minLoudnessLufs, maxLoudnessLufs, loudnessLimitsSentence, lufs, error);
}

bool parseTruePeakCeiling (const std::string& text, float& dbtp, std::string& error)
{
    return parseInRange (text, minTruePeakDbtp, maxTruePeakDbtp, truePeakLimitsSentence, dbtp, error);
}

//==============================================================================
namespace
{
// The tracks of a pass as they come back from pass 1, with their gains, summed as parlo mix
// sums them: track channel min(c, channels - 1) into mix channel c.
struct HeldTracks
{
    explicit HeldTracks (const LoudnessPass& p) : pass (p)
    {
        for (size_t t = 0; t < pass.tracks.size(); ++t)
        {
            const float g = t < pass.trackGainsDb.size() ? juce::Decibels::decibelsToGain (pass.trackGainsDb[t], -1000.0f) : 1.0f;
            gains.push_back (g);
            firstChannel.push_back (channels);
            channels += pass.tracks[t]->numChannels();
        }
    }

    /** One sentence when the tracks are not all there or not all of one length. */
    static std::string problemWith (const LoudnessPass& pass, int64_t& length)
    {
        length = -1;
        for (auto* track : pass.tracks)
        {
            if (track == nullptr || ! track->ok())
                return track == nullptr ? "A track of the second pass is missing." : track->error();
            if (! track->readable())
                return "The track '" + track->name() + "' was not finished for the second pass.";
            if (length >= 0 && track->length() != length)
                return "The track '" + track->name() + "' is shorter or longer than the others.";
            length = track->length();
        }
        return {};
    }

    /** Samples [start, start + n) of track t's channel c with its gain into out; zeros past
        the end. False with one sentence. */
    bool read (const PassTrack& track, size_t t, int c, int64_t start, int n, float* out, std::string& error) const
    {
        if (! track.read (c, start, n, out))
        {
            error = "Reading back the track '" + track.name() + "' for the second pass failed (" + std::strerror (errno) + ").";
            return false;
        }
        if (gains[t] != 1.0f)
            juce::FloatVectorOperations::multiply (out, gains[t], n);
        return true;
    }

    /** Samples [start, start + n) of every track, with its gain, into their channels of tracks
        (firstChannel on), and their sum into mix. False with one sentence. */
    bool readAndSum (int64_t start, int n, juce::AudioBuffer<float>& tracks, juce::AudioBuffer<float>& mix, std::string& error) const
    {
        mix.clear();
        for (size_t t = 0; t < pass.tracks.size(); ++t)
        {
            const auto& track = *pass.tracks[t];
            for (int c = 0; c < track.numChannels(); ++c)
                if (! read (track, t, c, start, n, tracks.getWritePointer (firstChannel[t] + c), error))
                    return false;
            for (int c = 0; c < mix.getNumChannels(); ++c)
                mix.addFrom (c, 0, tracks, firstChannel[t] + std::min (c, track.numChannels() - 1), 0, n);
        }
        return true;
    }

    const LoudnessPass& pass;
    std::vector<float> gains;
    std::vector<int> firstChannel; // of each track, in the buffers of all the tracks' channels
    int channels = 0;
};

// Where the written mix lands: the energy of every 100 ms block before and after the limiter,
// which the meter turns into the loudness of the limited mix with its K-weighted block
// energies. Without a meter it measures nothing.
class LandedLoudness
{
public:
    LandedLoudness (const lilt::LoudnessMeter* meterToUse, int64_t length)
        : meter (meterToUse), block (meterToUse != nullptr ? meterToUse->blockSamples() : 0)
    {
        if (block > 0)
        {
            energyIn.assign ((size_t) (length / block + 1), 0.0);
            energyOut.assign (energyIn.size(), 0.0);
        }
    }

    /** Samples [from, from + count) of audio, the mix's samples [at, at + count), before the
        limiter; addOut: after it. */
    void addIn (const juce::AudioBuffer<float>& audio, int from, int64_t at, int count) { add (energyIn, audio, from, at, count); }
    void addOut (const juce::AudioBuffer<float>& audio, int from, int64_t at, int count) { add (energyOut, audio, from, at, count); }

    /** The integrated loudness (LUFS) of the written mix; NaN without a meter. */
    double lufs() const
    {
        if (block <= 0)
            return std::numeric_limits<double>::quiet_NaN();
        std::vector<double> powerGains (energyIn.size(), 1.0);
        for (size_t b = 0; b < energyIn.size(); ++b)
            if (energyIn[b] > 0.0)
                powerGains[b] = energyOut[b] / energyIn[b];
        return meter->lufsWithBlockGains (powerGains);
    }

private:
    void add (std::vector<double>& energy, const juce::AudioBuffer<float>& audio, int from, int64_t at, int count)
    {
        if (block <= 0)
            return;
        for (int i = 0; i < count;)
        {
            const auto b = (size_t) ((at + i) / block);
            const int len = (int) std::min<int64_t> (count - i, (int64_t) (b + 1) * block - (at + i));
            for (int c = 0; c < audio.getNumChannels(); ++c)
                energy[b] += lilt::sumOfSquares (audio.getReadPointer (c, from + i), len);
            i += len;
        }
    }

    const lilt::LoudnessMeter* meter;
    const int block;
    std::vector<double> energyIn, energyOut;
};

// Pass 2 in rounds over chunks of the tracks. Four of everything a chunk needs: in round r
// chunk r is read, chunk r - 1 limited and chunk r - 2 written, and the tracks' output of
// chunk r - 2, late by the limiter's latency, begins with the last samples of chunk r - 3.
// Every job of a round goes to whichever worker takes it next; the workers meet at a barrier
// between rounds.
class PassRounds
{
public:
    static constexpr int chunk = 65536;

    PassRounds (const LoudnessPass& passToRender, const HeldTracks& heldTracks, int64_t tracksLength);

    /** Runs every round. False with one sentence. */
    bool run (std::string& error);

    const lilt::TruePeakLimiter& limiter() const { return limiting; }
    double landedLufs() const { return landed.lufs(); }

private:
    struct Slot
    {
        juce::AudioBuffer<float> in;               // every track's channels, one after another
        std::vector<juce::AudioBuffer<float>> out; // one per track: the tracks are written on several threads at once
        juce::AudioBuffer<float> mix;
        std::vector<float> curve;
        std::vector<const float*> sidechain;
        int length = 0, skip = 0;
    };

    enum class Kind
    {
        limit,
        trackOutput,
        mixOutput,
        read
    };
    struct Job
    {
        Kind kind;
        int index;
    };

    // Ends a round, while every worker waits at the barrier.
    struct RoundEnd
    {
        PassRounds* rounds;
        void operator()() const noexcept { rounds->endRound(); }
    };

    void prepareSlots();
    void listJobs();
    void work (std::barrier<RoundEnd>& sync, bool caller);
    void endRound() noexcept;
    void runJob (const Job& job, int64_t thisRound);
    void readChunk (int64_t s);
    void limitChunk (int64_t s);
    void writeTrack (int t, int64_t thisRound);
    void writeMix (int w, int64_t thisRound);
    void write (OutputWriter& writer, std::vector<const float*>& channels, int count);
    void fail (const std::string& sentence);

    const LoudnessPass& pass;
    const HeldTracks& held;
    const int64_t length;
    lilt::TruePeakLimiter limiting;
    int latency = 0;
    int64_t streamLength = 0, numChunks = 0;
    Slot slots[4];
    std::vector<Job> jobs;
    LandedLoudness landed;

    std::atomic<bool> failed { false };
    std::mutex errorMutex;
    std::string failure;

    // Every worker leaves after the same round: `running` changes only in endRound().
    std::atomic<int> nextJob { 0 };
    int64_t round = 0;
    bool running = true;
};

PassRounds::PassRounds (const LoudnessPass& passToRender, const HeldTracks& heldTracks, int64_t tracksLength)
    : pass (passToRender), held (heldTracks), length (tracksLength), landed (passToRender.meter, tracksLength)
{
    // The tracks steer the limiter too: each of them gets the mix's curve, and none of them may
    // pass the ceiling either.
    limiting.setParameters ({ pass.gainDb, pass.ceilingDbtp });
    limiting.setSidechainChannels (held.channels);
    limiting.prepare ({ pass.sampleRate, (juce::uint32) chunk, (juce::uint32) pass.mixChannels });
    latency = limiting.getLatencySamples();
    jassert (latency < chunk); // a few milliseconds
    streamLength = length + latency; // the last `latency` inputs are zeros that flush the tail
    numChunks = length > 0 ? (streamLength + chunk - 1) / chunk : 0;
    prepareSlots();
    listJobs();
}

void PassRounds::prepareSlots()
{
    for (auto& slot : slots)
    {
        slot.in.setSize (std::max (1, held.channels), chunk);
        for (auto* track : pass.tracks)
            slot.out.emplace_back (track->numChannels(), chunk);
        for (int c = 0; c < held.channels; ++c)
            slot.sidechain.push_back (slot.in.getReadPointer (c));
        slot.mix.setSize (pass.mixChannels, chunk);
        slot.curve.resize (chunk);
    }
}

// The jobs of one round, the longest first: the limiting, the reading, every output.
void PassRounds::listJobs()
{
    jobs.push_back ({ Kind::limit, 0 });
    jobs.push_back ({ Kind::read, 0 });
    for (int t = 0; t < (int) pass.tracks.size(); ++t)
        if (t < (int) pass.trackOutputs.size() && pass.trackOutputs[(size_t) t] != nullptr)
            jobs.push_back ({ Kind::trackOutput, t });
    for (int w = 0; w < (int) pass.mixOutputs.size(); ++w)
        if (pass.mixOutputs[(size_t) w] != nullptr)
            jobs.push_back ({ Kind::mixOutput, w });
}

bool PassRounds::run (std::string& error)
{
    const int workers = std::clamp (pass.threads > 0 ? pass.threads : (int) std::thread::hardware_concurrency(), 1, 4);
    std::barrier<RoundEnd> sync (workers, RoundEnd { this });
    if (numChunks > 0)
    {
        std::vector<std::thread> helpers;
        for (int w = 1; w < workers; ++w)
            helpers.emplace_back ([this, &sync] { work (sync, false); });
        work (sync, true);
        for (auto& h : helpers)
            h.join();
    }
    if (failed)
        error = failure;
    return ! failed;
}

void PassRounds::work (std::barrier<RoundEnd>& sync, bool caller)
{
    while (running)
    {
        const int64_t thisRound = round;
        for (int j = nextJob++; j < (int) jobs.size(); j = nextJob++)
            runJob (jobs[(size_t) j], thisRound);
        sync.arrive_and_wait();
        if (caller && pass.progress)
            pass.progress (std::min (1.0, (double) round / (double) std::max<int64_t> (1, numChunks + 2)));
    }
}

void PassRounds::endRound() noexcept
{
    ++round;
    nextJob = 0;
    running = round <= numChunks + 1 && ! failed;
}

void PassRounds::runJob (const Job& job, int64_t thisRound)
{
    switch (job.kind)
    {
        case Kind::read:
            if (thisRound < numChunks)
                readChunk (thisRound);
            return;
        case Kind::limit:
            if (thisRound >= 1 && thisRound - 1 < numChunks)
                limitChunk (thisRound - 1);
            return;
        case Kind::trackOutput:
            if (thisRound >= 2)
                writeTrack (job.index, thisRound);
            return;
        case Kind::mixOutput:
            if (thisRound >= 2)
                writeMix (job.index, thisRound);
            return;
    }
}

void PassRounds::readChunk (int64_t s)
{
    auto& slot = slots[s % 4];
    const int64_t start = s * chunk;
    slot.length = (int) std::min<int64_t> (chunk, streamLength - start);
    slot.skip = (int) std::clamp<int64_t> (latency - start, 0, slot.length);
    if (std::string why; ! held.readAndSum (start, slot.length, slot.in, slot.mix, why))
        return fail (why);
    if (pass.releaseTracks) // what the later rounds still need of this chunk is in the slot
        for (auto* track : pass.tracks)
            track->release (start + slot.length);
    landed.addIn (slot.mix, 0, start, (int) std::clamp<int64_t> (length - start, 0, slot.length));
}

void PassRounds::limitChunk (int64_t s)
{
    auto& slot = slots[s % 4];
    const int64_t start = s * chunk;
    limiting.process (slot.mix.getArrayOfWritePointers(), slot.length, slot.sidechain.data());
    std::copy (limiting.getGainCurve(), limiting.getGainCurve() + slot.length, slot.curve.begin());
    landed.addOut (slot.mix, slot.skip, start + slot.skip - latency, slot.length - slot.skip);
}

// The track as it was, late by the latency, times the mix's curve: output sample k of the chunk
// is input sample k - latency, from the chunk before while that is < 0.
void PassRounds::writeTrack (int t, int64_t thisRound)
{
    auto& slot = slots[(thisRound - 2) % 4];
    const auto& before = slots[(thisRound + 1) % 4]; // chunk thisRound - 3
    const int count = slot.length - slot.skip;
    const int first = held.firstChannel[(size_t) t];
    std::vector<const float*> written;
    for (int c = 0; c < pass.tracks[(size_t) t]->numChannels(); ++c)
    {
        float* out = slot.out[(size_t) t].getWritePointer (c);
        const int early = std::max (0, std::min (slot.length, latency) - slot.skip);
        if (early > 0)
            std::copy_n (before.in.getReadPointer (first + c, chunk - latency + slot.skip), early, out);
        if (count > early)
            std::copy_n (slot.in.getReadPointer (first + c, slot.skip + early - latency), count - early, out + early);
        juce::FloatVectorOperations::multiply (out, slot.curve.data() + slot.skip, count);
        written.push_back (out);
    }
    write (*pass.trackOutputs[(size_t) t], written, count);
}

void PassRounds::writeMix (int w, int64_t thisRound)
{
    const auto& slot = slots[(thisRound - 2) % 4];
    // Read pointers only: several outputs of one mix are written at once, and a write pointer
    // would mark the shared buffer as not clear from every thread.
    std::vector<const float*> written;
    for (int c = 0; c < slot.mix.getNumChannels(); ++c)
        written.push_back (slot.mix.getReadPointer (c) + slot.skip);
    write (*pass.mixOutputs[(size_t) w], written, slot.length - slot.skip);
}

void PassRounds::write (OutputWriter& writer, std::vector<const float*>& channels, int count)
{
    channels.push_back (nullptr);
    writer.write (channels.data(), count);
    if (! writer.ok())
        fail (writer.error());
}

void PassRounds::fail (const std::string& sentence)
{
    std::lock_guard<std::mutex> lock (errorMutex);
    if (! failed.exchange (true))
        failure = sentence;
}
} // namespace

bool measurePassInput (const LoudnessPass& pass, lilt::LoudnessMeter& meter, std::string& error)
{
    int64_t length = -1;
    if (error = HeldTracks::problemWith (pass, length); ! error.empty())
        return false;
    const HeldTracks held (pass);
    constexpr int chunk = PassRounds::chunk;
    juce::AudioBuffer<float> tracks (std::max (1, held.channels), chunk), mix (std::max (1, pass.mixChannels), chunk);
    std::vector<const float*> sidechain;
    for (int c = 0; c < held.channels; ++c)
        sidechain.push_back (tracks.getReadPointer (c));
    for (int64_t start = 0; start < length; start += chunk)
    {
        const int n = (int) std::min<int64_t> (chunk, length - start);
        if (! held.readAndSum (start, n, tracks, mix, error))
            return false;
        meter.process (mix.getArrayOfReadPointers(), n, sidechain.data());
    }
    return true;
}

bool renderLoudnessPass (const LoudnessPass& pass, LoudnessOutcome& outcome, std::string& error)
{
    const auto started = std::chrono::steady_clock::now();
    int64_t length = -1;
    if (error = HeldTracks::problemWith (pass, length); ! error.empty())
        return false;
    if (length < 0 || pass.mixChannels < 1 || pass.mixChannels > lilt::TruePeakLimiter::maxChannels)
    {
        error = "There is nothing to bring to the loudness.";
        return false;
    }
    const HeldTracks held (pass);
    PassRounds rounds (pass, held, length);
    if (! rounds.run (error))
        return false;

    if (pass.meter != nullptr)
        outcome.estimatedLufs = rounds.landedLufs();
    outcome.inputTruePeakDbtp = rounds.limiter().getInputTruePeakDbtp();
    outcome.maxReductionDb = rounds.limiter().getMaxReductionDb();
    outcome.samples = length;
    outcome.seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();
    return true;
}
} // namespace parloapp
