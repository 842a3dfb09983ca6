/*
 * Mixes a track's regions into the host's buffer from the audio sources' own samples. The message
 * thread prepares the readers and passes in a RenderState; processBlock picks up the newest state,
 * and renderSegment takes each region through reading, bleed subtraction, gain and summing. The
 * reader map is shared under readersLock: the audio thread looks readers up and raises atomic
 * flags for what it lacks, and service() does the creating and freeing later. prepareToPlay has to
 * run first, because it sizes the buffers and sets the rate that all positions are computed with.
 */
#include "engine/LiltPlaybackRenderer.h"

#include "dsp/BleedPaths.h"
#include "engine/Pieces.h"

#include <cmath>

namespace liltara
{
LiltPlaybackRenderer::LiltPlaybackRenderer (ARA::PlugIn::DocumentController* dc, ProcessingLockInterface& c)
    : juce::ARAPlaybackRenderer (dc), controller (&c)
{
    // Done in the constructor body, when all members exist, because it hands out a reference to
    // this object.
    controller->addRenderer (*this);
}

LiltPlaybackRenderer::~LiltPlaybackRenderer()
{
    // Leaves the controller before the readers go, while this object is still whole.
    controller->removeRenderer (*this);
    releaseResources();
}

void LiltPlaybackRenderer::prepareToPlay (double newSampleRate, int maximumSamplesPerBlock, int channels,
                                          juce::AudioProcessor::ProcessingPrecision, AlwaysNonRealtime alwaysNonRealtime)
{
    numChannels = channels;
    sampleRate = newSampleRate;
    // At least 1, because renderSegment advances by this amount and would never finish with a step
    // of zero.
    maximumBlockSize = std::max (1, maximumSamplesPerBlock);
    const bool realtimeBefore = mayBeRealtime;
    mayBeRealtime = alwaysNonRealtime == AlwaysNonRealtime::no;

    regionReader.prepare (maximumBlockSize);
    bleedSubtraction.prepare (sampleRate, maximumBlockSize);
    gainPlayer.prepare (sampleRate, maximumBlockSize);
    // The convolvers fetch a source up to two partitions at a time.
    feedScratch.setSize (RegionReader::maxChannels, std::max (maximumBlockSize, 2 * lilt::bleedPartition (sampleRate)));
    // Real-time is assumed until a block says otherwise, so bleed reads start with a zero timeout.
    feedRealtime = true;

    // Readers made for the other kind of processing are made anew.
    if (realtimeBefore != mayBeRealtime)
        releaseResources();
    // Readers kept from an earlier prepare stay in use; this fills gaps and replaces detached
    // ones.
    createMissingReaders();
}

void LiltPlaybackRenderer::releaseResources()
{
    // processBlock holds the read side for its whole block, so no reader is freed while it is in
    // use. A block that meets this lock comes out silent and counts in lockFailures.
    const juce::ScopedWriteLock writeLock (readersLock);
    readers.clear();
}

void LiltPlaybackRenderer::didAddPlaybackRegion (ARA::PlugIn::PlaybackRegion*) noexcept
{
    controller->refreshRenderer (*this);
}

void LiltPlaybackRenderer::didRemovePlaybackRegion (ARA::PlugIn::PlaybackRegion*) noexcept
{
    controller->refreshRenderer (*this);
}

void LiltPlaybackRenderer::setState (std::unique_ptr<RenderState> state)
{
    // Taken before the state is moved away. neededSources() then works from this shared plan and
    // never touches a state the audio thread may be using. A null state clears the plan.
    planForReaders = state != nullptr ? state->plan : nullptr;
    states.send (std::move (state));
}

void LiltPlaybackRenderer::service()
{
    states.collect();
    // The exchange clears the request even when the renderer is already set up for real-time.
    // Otherwise the offline readers are dropped, and setting readersWanted makes the block below
    // rebuild them in this same call.
    if (realtimeReadersWanted.exchange (false) && ! mayBeRealtime)
    {
        mayBeRealtime = true;
        releaseResources();
        readersWanted = true;
    }
    // The flag is cleared before the work, so a request raised while readers are being made
    // survives until the next call.
    if (readersWanted.exchange (false))
        createMissingReaders();
}

//==============================================================================
std::vector<LiltAudioSource*> LiltPlaybackRenderer::neededSources() const
{
    // A source used by two regions is listed twice; that is harmless, since createMissingReaders()
    // finds the reader from the first pass.
    std::vector<LiltAudioSource*> needed;
    for (auto* region : getPlaybackRegions())
        needed.push_back (region->getAudioModification()->getAudioSource<LiltAudioSource>());

    if (planForReaders != nullptr)
        for (const auto& feed : planForReaders->feeds)
            for (const auto& clip : feed.clips)
                if (clip.cache == nullptr && clip.source != nullptr)
                    needed.push_back (clip.source);
    return needed;
}

void LiltPlaybackRenderer::createMissingReaders()
{
    for (auto* source : neededSources())
    {
        {
            const juce::ScopedReadLock readLock (readersLock);
            const auto found = readers.find (source);
            // A reader whose source is gone (and whose address a new source now has), or whose
            // source changed its shape, is replaced.
            if (found != readers.end() && ! found->second->isDetached())
                continue;
        }

        // Four seconds, or four blocks if that is longer: at 48000 Hz a 128-sample block gives
        // 192000 samples, a 65536-sample block gives 262144.
        const int samplesToBuffer = std::max ((int) std::lround (sampleRate * 4.0), 4 * maximumBlockSize);
        auto reader = std::make_unique<PossiblyBufferedReader> (*source, mayBeRealtime, *readingThread, samplesToBuffer);

        // The reader is built before this lock is taken, so the audio thread is shut out just for
        // the map change. The slot is tested again because the map was unlocked in between; a
        // surplus reader is destroyed after the lock is released.
        const juce::ScopedWriteLock writeLock (readersLock);
        auto& slot = readers[source];
        if (slot == nullptr || slot->isDetached())
            slot = std::move (reader);
    }
}

// The caller must hold readersLock, and the pointer is good only while it does. A plain find is
// used because operator[] would insert, and so allocate, on the audio thread.
PossiblyBufferedReader* LiltPlaybackRenderer::readerFor (const LiltAudioSource* source) noexcept
{
    const auto found = readers.find (source);
    if (found == readers.end())
    {
        readersWanted = true;
        return nullptr;
    }
    return found->second.get();
}

// Called back by the bleed subtraction during renderSegment, under the read lock processBlock
// holds. Each false return comes before anything is added, so dest is then unchanged.
bool LiltPlaybackRenderer::addMono (const lilt::Clip& clip, int64_t sourcePosition, int numSamples, float* dest)
{
    auto* reader = readerFor (clip.source);
    if (reader == nullptr)
        return false;

    auto& r = reader->get();
    const int n = (int) r.numChannels;
    // Nothing here resamples, so a 44100 Hz source in a 48000 Hz session is refused, as is a
    // request longer than the scratch buffer.
    if (n < 1 || n > RegionReader::maxChannels || numSamples > feedScratch.getNumSamples() || std::abs (r.sampleRate - sampleRate) > 0.5)
        return false;
    if (feedRealtime && ! reader->isBuffered())
    {
        realtimeReadersWanted = true; // never read the disk on a real-time audio thread
        return false;
    }

    // Set on each call because feedRealtime can change from block to block. In real time a bleed
    // read does not wait at all; offline it may take up to 100 ms.
    reader->setTimeout (feedRealtime ? 0 : 100);

    // An empty request adds nothing to dest, and a failure here does not ask for new readers.
    if (numSamples <= 0)
        return r.read (feedScratch.getArrayOfWritePointers(), n, sourcePosition, 0);

    if (! r.read (feedScratch.getArrayOfWritePointers(), n, sourcePosition, numSamples))
    {
        readersWanted = true; // a dead reader is replaced on the next tick
        return false;
    }

    // Equal weights keep the mix at the level of one channel: a stereo source gets 0.5 per
    // channel.
    const float scale = 1.0f / (float) n;
    for (int c = 0; c < n; ++c)
        juce::FloatVectorOperations::addWithMultiply (dest, feedScratch.getReadPointer (c), scale, numSamples);
    return true;
}

//==============================================================================
namespace
{
// Half-open ranges in samples: ps to pe on the playback timeline at the renderer's rate, ss to se
// in the source at the source's rate.
struct RegionRange
{
    int64_t ps, pe, ss, se;
    // Sound stops at the shorter of the two ranges: ps 1000, pe 5000, ss 0, se 3000 ends at 4000.
    // This counts source and playback samples one to one, which holds when both rates match.
    int64_t audibleEnd() const noexcept { return std::min (pe, ps + (se - ss)); }
};

// Rounds the boundaries, not the lengths, so a region ending at the very time another starts
// shares its sample and leaves no gap or overlap. The ends are held at or after the starts, so a
// negative duration becomes an empty range.
RegionRange rangeOf (const juce::ARAPlaybackRegion& region, double sampleRate) noexcept
{
    const double start = region.getStartInPlaybackTime();
    const double end = std::max (start + region.getDurationInPlaybackTime(), start);
    const double r = region.getAudioModification()->getAudioSource()->getSampleRate();
    const double sourceStart = region.getStartInAudioModificationTime();
    const double sourceEnd = sourceStart + region.getDurationInAudioModificationTime();

    RegionRange range;
    range.ps = (int64_t) std::floor (start * sampleRate + 0.5);
    range.pe = std::max ((int64_t) std::floor (end * sampleRate + 0.5), range.ps);
    range.ss = (int64_t) std::floor (sourceStart * r + 0.5);
    range.se = std::max ((int64_t) std::floor (sourceEnd * r + 0.5), range.ss);
    return range;
}
} // namespace

bool LiltPlaybackRenderer::primeReaders (const RenderState* state, int64_t position) noexcept
{
    bool primed = true;
    for (auto* region : getPlaybackRegions())
    {
        const auto range = rangeOf (*region, sampleRate);
        if (position < range.ps || position >= range.audibleEnd())
            continue;

        auto& source = *region->getAudioModification()->getAudioSource<LiltAudioSource>();
        // Decoded audio plays from memory and needs no reader to be filled.
        if (state != nullptr && state->cacheFor (&source) != nullptr)
            continue;
        auto* reader = readerFor (&source);
        if (reader == nullptr)
        {
            primed = false;
            continue;
        }
        if (feedRealtime && ! reader->isBuffered())
        {
            // Prepared for offline rendering and now stopped on a real-time thread: a direct read
            // would wait for the disk. The buffered readers are asked for now, so they are ready
            // before playback starts, and the next stopped block primes them.
            realtimeReadersWanted = true;
            primed = false;
            continue;
        }
        // The samples are discarded; the read just moves the reader to this place, without
        // waiting. With ps 1000 and ss 200, a playhead at 1500 reads from source sample 700.
        regionReader.process (nullptr, reader, source.getChannelCount(), position - range.ps + range.ss,
                              std::min (64, regionReader.maximumBlockSize()), 0);
    }
    return primed;
}

bool LiltPlaybackRenderer::processBlock (juce::AudioBuffer<float>& buffer, juce::AudioProcessor::Realtime realtime,
                                         const juce::AudioPlayHead::PositionInfo& positionInfo) noexcept
{
    const auto processingLock = controller->getProcessingLock();
    const juce::ScopedTryReadLock readersReadLock (readersLock);

    // Cleared before the locks are checked, so a skipped block is silence, and regions can simply
    // be added to the buffer.
    if (! buffer.hasBeenCleared())
        buffer.clear();

    if (! processingLock.isLocked() || ! readersReadLock.isLocked())
    {
        ++lockFailures;
        return true;
    }

    // A state that replaces another first takes over what carryOver() keeps from it. The result
    // may be null, which the code below allows for.
    auto* state = states.receive ([] (RenderState& next, RenderState& replaced) noexcept { next.carryOver (replaced); });
    const int64_t position = positionInfo.getTimeInSamples().orFallback (0);
    const bool isPlaying = positionInfo.getIsPlaying();
    controller->reportPlayhead (position, sampleRate, isPlaying);
    ++blocksRendered;
    playing.store (isPlaying, std::memory_order_relaxed);

    feedRealtime = realtime == juce::AudioProcessor::Realtime::yes;
    if (! isPlaying)
    {
        // A position is primed once; one whose readers were not ready yet is primed again.
        if (position != lastStoppedPosition && primeReaders (state, position))
            lastStoppedPosition = position;
        return true;
    }

    // True only with a non-null state that has lilts; renderSegment relies on this when it uses
    // the state without another check.
    const bool withLilts = ! bypassed && state != nullptr && state->lilts != nullptr;
    if (withLilts)
    {
        // Zero means no lilts played yet, so the first set is not counted as a replacement:
        // serials 5, 5, 6 count one.
        if (state->liltsSerial != lastSerial && lastSerial != 0)
            ++liltsReplaced;
        lastSerial = state->liltsSerial;
        gainPlayer.startBlock (state->liltsSerial);
    }
    else
    {
        ++blocksWithoutLilts;
    }

    const int timeoutMs = realtime == juce::AudioProcessor::Realtime::yes ? 3 : 100;

    bool failed = false;
    for (auto* region : getPlaybackRegions())
        renderSegment (buffer, *region, state, withLilts, timeoutMs, position, failed);

    gainPlayer.endBlock (buffer.getNumSamples());
    return ! failed;
}

void LiltPlaybackRenderer::renderSegment (juce::AudioBuffer<float>& buffer, const juce::ARAPlaybackRegion& region,
                                          RenderState* state, bool withLilts, int timeoutMs, int64_t position,
                                          bool& failed) noexcept
{
    const auto range = rangeOf (region, sampleRate);
    // Clips the region to this block: for a 512-sample block at 10000 and a region starting at
    // 10200, rendering starts at 10200, which is offset 200 in the buffer.
    const int64_t segmentFrom = std::max (position, range.ps);
    const int64_t segmentTo = std::min (range.audibleEnd(), position + buffer.getNumSamples());
    if (segmentFrom >= segmentTo)
        return;

    auto& source = *region.getAudioModification()->getAudioSource<LiltAudioSource>();
    auto* reader = readerFor (&source);
    const int n = source.getChannelCount();
    if (reader == nullptr || std::abs (source.getSampleRate() - sampleRate) > 0.5 || n < 1 || n > RegionReader::maxChannels)
    {
        failed = true;
        return;
    }

    const auto* cache = state != nullptr ? state->cacheFor (&source) : nullptr;
    if (feedRealtime && ! reader->isBuffered())
    {
        // Prepared for offline rendering, now asked for a real-time block: a direct read would
        // wait for the disk on the audio thread. Decoded audio in memory still plays; the rest
        // waits for buffered readers, made on the message thread's next service.
        realtimeReadersWanted = true;
        if (cache == nullptr)
        {
            ++readFailures;
            failed = true;
            return;
        }
        // A null reader makes the cache the sole source for this region.
        reader = nullptr;
    }

    const void* laneKey = laneKeyOf (region);
    const auto* lane = withLilts ? state->laneFor (laneKey) : nullptr;
    const bool applyBleed = withLilts && state->bleedApplies();
    const int outputs = std::min ((int) numChannels, buffer.getNumChannels());
    // A reference to the buffer that each regionReader.process() call fills. Bleed and gain change
    // it in place, so each piece must be added to the output before the next is read.
    auto& work = regionReader.output();

    // Longer blocks than prepared are rendered in pieces of the prepared size.
    for (int64_t from = segmentFrom; from < segmentTo; from += maximumBlockSize)
    {
        // With 128 prepared, 300 samples are rendered as 128, 128 and 44.
        const int count = (int) std::min<int64_t> (segmentTo - from, maximumBlockSize);
        const int outputOffset = (int) (from - position);

        if (! regionReader.process (cache, reader, n, from - range.ps + range.ss, count, timeoutMs))
        {
            ++readFailures;
            readersWanted = true; // a dead reader is replaced on the next tick
            failed = true;
            continue;
        }

        if (applyBleed)
        {
            bool bleedOk = true;
            // The call stands before && so that the remaining feeds are still subtracted after one
            // fails. A bleed failure is counted, but the track still plays and the block does not
            // fail.
            for (auto& player : state->feeds)
                if (player.feed->targetKey == laneKey)
                    bleedOk = bleedSubtraction.process (player, *this, from, count, work.getArrayOfWritePointers(), n) && bleedOk;
            if (! bleedOk)
                ++bleedReadFailures;
        }

        if (lane != nullptr)
        {
            const float g = gainPlayer.process (*state->lilts, *lane, from, outputOffset, work.getArrayOfWritePointers(), n, count);
            currentGain.store (g, std::memory_order_relaxed);
            controller->reportLilt (laneKey, g);
            ++segmentsWithLilt;
        }
        else if (withLilts)
        {
            ++segmentsWithoutLane;
        }
        else
        {
            ++segmentsWithoutLilts;
        }

        // Outputs beyond the source's channels repeat its last one, so mono reaches both sides of
        // a stereo bus. Adding lets overlapping regions sum.
        for (int o = 0; o < outputs; ++o)
            buffer.addFrom (o, outputOffset, work, std::min (o, n - 1), 0, count);
    }
}

juce::String LiltPlaybackRenderer::describeLilt() const
{
    juce::String head;
    // The first non-zero counter in this order decides the wording, so one piece played with a
    // lilt outweighs others played without.
    if (segmentsWithLilt.load() > 0)
    {
        const float g = getCurrentGain();
        // A gain of 0.5 shows as -6 dB. Zero is handled apart because its logarithm is not finite,
        // and it shares the -60 dB floor.
        const int db = g > 0.0f ? juce::roundToInt (std::max (-60.0f, 20.0f * std::log10 (g))) : -60;
        head = "lilt applied (" + juce::String (db) + " dB)";
    }
    else if (segmentsWithoutLane.load() > 0)
        head = "NO LILT FOR THIS TRACK";
    else if (segmentsWithoutLilts.load() > 0)
        head = "no lilts yet";
    else
        head = "not played yet";

    return head + "; problems: this track's audio not ready " + juce::String (readFailures.load())
         + ", other tracks not ready (bleed) " + juce::String (bleedReadFailures.load())
         + ", host editing " + juce::String (lockFailures.load())
         + ", no lilts " + juce::String (blocksWithoutLilts.load())
         + "; lilts replaced " + juce::String (liltsReplaced.load());
}
} // namespace liltara
