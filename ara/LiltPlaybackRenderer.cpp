/*
 * Renders a track block by block: region audio is gathered in scratch from a source's memory cache
 * or its reader, other clips' delayed sound is subtracted, a gain curve is applied and the result
 * is added to the output. prepareToPlay must run first, because it sizes the buffers and creates
 * the readers. processBlock then holds the controller's model lock and readersLock for the whole
 * block and outputs silence when either is taken. The audio thread creates no readers: it sets
 * missingReader and triggers an async update, and createMissingReaders fills the gap on the
 * message thread.
 */
#include "ara/LiltPlaybackRenderer.h"

#include "ara/LiltAudioSource.h"
#include "aramodel/DocumentController.h"

#include <cmath>

namespace liltara
{
SharedTimeSliceThread::SharedTimeSliceThread()
    : juce::TimeSliceThread (juce::String (PARLO_PRODUCT_NAME) + " ARA reading thread")
{
    startThread (juce::Thread::Priority::high);
}

SharedTimeSliceThread::~SharedTimeSliceThread()
{
    // Gives a running time slice up to five seconds to finish before the base class is destroyed.
    stopThread (5000);
}

LiltPlaybackRenderer::LiltPlaybackRenderer (aramodel::DocumentController& dc, ProcessingLockInterface& c)
    : aramodel::PlaybackRenderer (dc), controller (&c)
{
}

// The readers must go in this body. readingThread is declared after the map and so is destroyed
// before it, while a buffering reader still has to deregister from that thread when it is deleted.
// Cancelling the update first keeps a queued callback from reaching a dying object.
LiltPlaybackRenderer::~LiltPlaybackRenderer()
{
    cancelPendingUpdate();
    releaseResources();
}

void LiltPlaybackRenderer::prepareToPlay (double newSampleRate, int maximumSamplesPerBlock, int channels,
                                          juce::AudioProcessor::ProcessingPrecision, aramodel::AlwaysNonRealtime alwaysNonRealtime)
{
    numChannels = channels;
    sampleRate = newSampleRate;
    // At least 1, because renderSegment advances by this value and would loop forever on zero.
    maximumBlockSize = std::max (1, maximumSamplesPerBlock);
    mayBeRealtime = alwaysNonRealtime == aramodel::AlwaysNonRealtime::no;

    // Eight channels is the hard limit here: sources with more are refused before anything is
    // written to scratch or feedScratch.
    if (scratch.getNumChannels() != 8 || scratch.getNumSamples() != maximumBlockSize)
        scratch.setSize (8, maximumBlockSize);
    // Room for the longest window subtractBleed accepts. Its delay rounds up to at most 8190, so
    // it needs 8190 + 2 + block size samples, which fits in block size + 8196.
    history.assign ((size_t) maximumBlockSize + 8196, 0.0f);
    gains.assign ((size_t) maximumBlockSize, 1.0f);
    // As long as history, because one clip may fill the whole bleed window in a single addMono
    // read.
    feedScratch.setSize (8, maximumBlockSize + 8196);
    feedRealtime = true;

    createMissingReaders();
}

void LiltPlaybackRenderer::releaseResources()
{
    // Waits for a block in progress to let go of the readers. A block that starts meanwhile fails
    // its try-lock and stays silent.
    const juce::ScopedWriteLock writeLock (readersLock);
    readers.clear();
}

//==============================================================================
void LiltPlaybackRenderer::createMissingReaders()
{
    std::vector<aramodel::AudioSource*> needed;
    for (auto* region : getPlaybackRegions())
        needed.push_back (&region->getAudioModification().getAudioSource());

    // Clips with a cache are read from memory in subtractBleed, so only those without one need a
    // reader here.
    if (controller->bleedRemovalWanted())
        if (const auto* plan = controller->tryGetBleed())
            for (const auto& feed : plan->feeds)
                for (const auto& clip : feed.clips)
                    if (clip.cache == nullptr && clip.source != nullptr)
                        needed.push_back (clip.source);

    // The list may name a source twice. The second pass finds the entry made by the first and
    // skips it.
    for (auto* source : needed)
    {
        {
            // This lock covers the lookup only. The reader is built with no lock held, so that the
            // write lock below, which silences the audio thread, is not held during construction.
            // The map is therefore searched again before inserting.
            const juce::ScopedReadLock readLock (readersLock);
            const auto found = readers.find (source);
            // A reader whose source is gone (and whose address a new source now has) is replaced.
            if (found != readers.end() && ! found->second.sourceReader->isDetached())
                continue;
        }

        PossiblyBufferedReader entry;
        auto sourceReader = std::make_unique<aramodel::AudioSourceReader> (source);
        // Kept as a raw pointer because ownership moves into the buffering reader, and
        // isDetached() must still be reachable later.
        entry.sourceReader = sourceReader.get();
        if (mayBeRealtime)
        {
            // Four seconds of read-ahead, but no less than four blocks: at 48000 Hz with
            // 512-sample blocks that is 192000 samples.
            const int samplesToBuffer = std::max ((int) std::lround (sampleRate * 4.0), 4 * maximumBlockSize);
            auto buffering = std::make_unique<juce::BufferingAudioReader> (sourceReader.release(), *readingThread, samplesToBuffer);
            auto* raw = buffering.get();
            // Capturing the raw pointer is valid even though entry is moved into the map: moving
            // the unique_ptr leaves the reader itself at the same address.
            entry.setTimeout = [raw] (int ms) { raw->setReadTimeout (ms); };
            entry.reader = std::move (buffering);
        }
        else
        {
            entry.reader = std::move (sourceReader);
        }

        const juce::ScopedWriteLock writeLock (readersLock);
        auto found = readers.find (source);
        if (found == readers.end())
            readers.emplace (source, std::move (entry));
        else if (found->second.sourceReader->isDetached())
            found->second = std::move (entry);
    }
}

void LiltPlaybackRenderer::handleAsyncUpdate()
{
    // The flag is cleared before the work, so a miss recorded by the audio thread in the meantime
    // sets it again and is handled by another update.
    if (missingReader.exchange (false))
        createMissingReaders();
}

// Reads into feedScratch and adds the average of the channels to dest. On false, dest is
// unchanged, so a failed clip contributes silence. The caller must hold readersLock, since the map
// is searched without taking it.
bool LiltPlaybackRenderer::addMono (const lilt::Clip& clip, int64_t sourcePosition, int numSamples, float* dest)
{
    const auto found = readers.find (clip.source);
    if (found == readers.end())
    {
        missingReader = true;
        triggerAsyncUpdate();
        return false;
    }

    auto& entry = found->second;
    const int n = (int) entry.reader->numChannels;
    // There is no resampling, so a source whose rate differs by more than half a hertz is refused
    // rather than played at the wrong speed.
    if (n < 1 || n > 8 || numSamples > feedScratch.getNumSamples() || std::abs (entry.reader->sampleRate - sampleRate) > 0.5)
        return false;

    // In real time a bleed feed does not wait for the disk at all; offline it may wait 100 ms.
    // Direct readers have no timeout to set.
    if (entry.setTimeout)
        entry.setTimeout (feedRealtime ? 0 : 100);

    if (numSamples <= 0)
        return entry.reader->read (feedScratch.getArrayOfWritePointers(), n, sourcePosition, 0);

    if (! entry.reader->read (feedScratch.getArrayOfWritePointers(), n, sourcePosition, numSamples))
        return false;

    // Averages instead of summing: a stereo source contributes half of each channel.
    const float scale = 1.0f / (float) n;
    for (int c = 0; c < n; ++c)
        juce::FloatVectorOperations::addWithMultiply (dest, feedScratch.getReadPointer (c), scale, numSamples);
    return true;
}

//==============================================================================
namespace
{
// A region's bounds in whole samples: ps to pe on the playback timeline at the output rate, ss to
// se inside the source at the source's own rate.
struct RegionRange
{
    int64_t ps, pe, ss, se;
    // Nothing is stretched, so the sound ends with the shorter side. With ps 48000, pe 96000, ss 0
    // and se 24000 it ends at 72000.
    int64_t audibleEnd() const noexcept { return std::min (pe, ps + (se - ss)); }
};

// Rounds start and end separately to the nearest sample, so two regions that meet at the same time
// share one edge without gap or overlap. A negative duration becomes an empty range, since the end
// is clamped to the start.
RegionRange rangeOf (const aramodel::PlaybackRegion& region, double sampleRate) noexcept
{
    const double start = region.getStartInPlaybackTime();
    const double end = std::max (start + region.getDurationInPlaybackTime(), start);
    const double r = region.getAudioModification().getAudioSource().getSampleRate();
    const double sourceStart = region.getStartInAudioModificationTime();
    const double sourceEnd = sourceStart + region.getDurationInAudioModificationTime();

    RegionRange range;
    range.ps = (int64_t) std::floor (start * sampleRate + 0.5);
    range.pe = std::max ((int64_t) std::floor (end * sampleRate + 0.5), range.ps);
    range.ss = (int64_t) std::floor (sourceStart * r + 0.5);
    range.se = std::max ((int64_t) std::floor (sourceEnd * r + 0.5), range.ss);
    return range;
}

// Copies the shared pointer under the spin lock, so the samples stay alive while the caller reads
// them even if the source's cache is replaced. The cast requires that the model's sources are
// LiltAudioSource objects.
std::shared_ptr<lilt::AudioCache> cacheOf (aramodel::AudioSource& source) noexcept
{
    auto& s = static_cast<LiltAudioSource&> (source);
    const juce::SpinLock::ScopedLockType spin (s.resultsSpin);
    return s.cache;
}
} // namespace

// Reads a few samples at the stopped playhead and throws them away, which moves the read-ahead of
// a buffering reader there before playback starts. Sources with a cache need no such help. Must
// run with readersLock held, as in processBlock.
void LiltPlaybackRenderer::primeReaders (int64_t position) noexcept
{
    for (auto* region : getPlaybackRegions())
    {
        const auto range = rangeOf (*region, sampleRate);
        if (position < range.ps || position >= range.audibleEnd())
            continue;

        auto& source = region->getAudioModification().getAudioSource();
        const auto found = readers.find (&source);
        const int n = source.getChannelCount();
        if (found == readers.end() || n < 1 || n > 8 || cacheOf (source) != nullptr)
            continue;

        // Zero timeout: the request matters, not the data, so there is nothing to wait for.
        if (found->second.setTimeout)
            found->second.setTimeout (0);
        // Maps the playhead into the source as renderSegment does: position 50000 with ps 48000
        // and ss 1000 reads from 3000.
        found->second.reader->read (scratch.getArrayOfWritePointers(), n, position - range.ps + range.ss,
                                    std::min (64, scratch.getNumSamples()));
    }
}

bool LiltPlaybackRenderer::processBlock (juce::AudioBuffer<float>& buffer, juce::AudioProcessor::Realtime realtime,
                                         const juce::AudioPlayHead::PositionInfo& positionInfo) noexcept
{
    // Both locks live until the function returns, because renderSegment and addMono use the model
    // and the reader map without locking again.
    const auto processingLock = controller->getProcessingLock();
    const juce::ScopedTryReadLock readersReadLock (readersLock);

    // Cleared before the first return, so the early exits give silence, and also because regions
    // are added to the buffer rather than copied.
    if (! buffer.hasBeenCleared())
        buffer.clear();

    if (! processingLock.isLocked() || ! readersReadLock.isLocked())
    {
        // A missed lock is counted but not reported as a failed render.
        ++lockFailures;
        return true;
    }

    const int64_t position = positionInfo.getTimeInSamples().orFallback (0);
    const bool isPlaying = positionInfo.getIsPlaying();
    controller->reportPlayhead (position, sampleRate, isPlaying);
    ++blocksRendered;
    playing.store (isPlaying, std::memory_order_relaxed);

    if (! isPlaying)
    {
        // Primes once per new stopped position rather than in each idle block.
        if (position != lastStoppedPosition)
        {
            lastStoppedPosition = position;
            primeReaders (position);
        }
        return true;
    }

    const lilt::Lilts* lilts = nullptr;
    const lilt::BleedPlan* plan = nullptr;
    // With both pointers null, bypass plays the regions at unchanged level with no bleed removed.
    if (! bypassed)
    {
        lilts = controller->tryGetLilts();
        plan = controller->tryGetBleed();
    }

    // A new address means a new result. The gain then glides from the last applied value over 40
    // ms, 1920 samples at 48000 Hz, to avoid a click. The first result ever seen starts without a
    // glide.
    if (lilts != nullptr && lilts != lastLilts)
    {
        if (lastLilts != nullptr)
        {
            rampFrom = currentGain.load (std::memory_order_relaxed);
            rampRemaining = (int32_t) (sampleRate * 0.04);
            ++liltsReplaced;
        }
        lastLilts = lilts;
    }
    if (lilts == nullptr)
        ++blocksWithoutLilts;

    // The track's own audio may wait 3 ms in real time. Bleed feeds take their shorter limit from
    // feedRealtime, since addMono's signature has no parameter for it.
    const int timeoutMs = realtime == juce::AudioProcessor::Realtime::yes ? 3 : 100;
    feedRealtime = realtime == juce::AudioProcessor::Realtime::yes;
    const bool applyBleed = lilts != nullptr && plan != nullptr && lilts->settings.bleedOn;

    bool failed = false;
    for (auto* region : getPlaybackRegions())
        renderSegment (buffer, *region, lilts, plan, applyBleed, timeoutMs, position, failed);

    // Advanced only after the last region, because each region computes its place in the ramp from
    // the value at block start.
    rampRemaining = std::max (rampRemaining - buffer.getNumSamples(), 0);
    return ! failed;
}

// Renders the part of one region that overlaps the block. For a 512-sample block at 1000 and a
// region starting at 1200, it covers 1200 to 1512 and writes from output offset 200.
void LiltPlaybackRenderer::renderSegment (juce::AudioBuffer<float>& buffer, const aramodel::PlaybackRegion& region,
                                          const lilt::Lilts* lilts, const lilt::BleedPlan* plan, bool applyBleed,
                                          int timeoutMs, int64_t position, bool& failed) noexcept
{
    const auto range = rangeOf (region, sampleRate);
    const int64_t blockEnd = position + buffer.getNumSamples();
    const int64_t segmentFrom = std::max (position, range.ps);
    const int64_t segmentTo = std::min (range.audibleEnd(), blockEnd);
    if (segmentFrom >= segmentTo)
        return;

    auto& source = region.getAudioModification().getAudioSource();
    const auto found = readers.find (&source);
    if (found == readers.end())
    {
        missingReader = true;
        triggerAsyncUpdate();
        failed = true;
        return;
    }
    const int n = source.getChannelCount();
    if (std::abs (source.getSampleRate() - sampleRate) > 0.5 || n < 1 || n > 8)
    {
        failed = true;
        return;
    }

    // Lanes are matched by the region sequence's address. Empty curves are passed over, so g[0]
    // and the last index are valid below.
    const void* laneKey = region.getRegionSequence();
    const lilt::Lane* lane = nullptr;
    if (lilts != nullptr)
        for (const auto& l : lilts->lanes)
            if (l.key == laneKey && ! l.gain.empty())
            {
                lane = &l;
                break;
            }

    const auto cache = cacheOf (source);
    const int outputs = std::min (numChannels, buffer.getNumChannels());
    // Same length as the rampRemaining start value; the minimum of 1 prevents a division by zero.
    const int rampLength = std::max (1, (int) (sampleRate * 0.04));

    // Longer blocks than prepared are rendered in pieces of the prepared size.
    for (int64_t from = segmentFrom; from < segmentTo; from += maximumBlockSize)
    {
        const int count = (int) std::min<int64_t> (segmentTo - from, maximumBlockSize);
        const int64_t sourcePosition = from - range.ps + range.ss;
        const int outputOffset = (int) (from - position);

        // The cache is used only if its channel count agrees with the model's; otherwise the
        // reader supplies the audio.
        if (cache != nullptr && (int) cache->channels.size() == n)
        {
            for (int c = 0; c < n; ++c)
            {
                auto* dest = scratch.getWritePointer (c);
                const auto& data = cache->channels[(size_t) c];
                // Samples outside the source become silence. With count 512, sourcePosition -100
                // and a 300-sample cache, first is 100 and last is 400: 100 zeros, 300 copied
                // samples, 112 zeros.
                const int64_t first = std::clamp (-sourcePosition, (int64_t) 0, (int64_t) count);
                const int64_t last = std::clamp (cache->numSamples - sourcePosition, first, (int64_t) count);
                std::fill (dest, dest + first, 0.0f);
                if (last > first)
                    std::copy (data.data() + sourcePosition + first, data.data() + sourcePosition + last, dest + first);
                std::fill (dest + last, dest + count, 0.0f);
            }
        }
        else
        {
            if (found->second.setTimeout)
                found->second.setTimeout (timeoutMs);
            if (! found->second.reader->read (scratch.getArrayOfWritePointers(), n, sourcePosition, count))
            {
                ++readFailures;
                failed = true;
                // This piece stays silent, but later pieces are still tried.
                continue;
            }
        }

        // Done before the gain, while scratch still holds source level, so the lane's gain scales
        // what is left after subtraction.
        if (applyBleed)
            for (const auto& feed : plan->feeds)
                if (feed.targetKey == laneKey)
                    subtractBleed (feed, n, count, from);

        if (lane != nullptr)
        {
            const auto& g = lane->gain;
            const auto last = (int64_t) g.size() - 1;
            // The curve is indexed by timeline position, not by position in the region. With steps
            // of 0.01 s at 48000 Hz, sample 720 gives p = 1.5, halfway between g[1] and g[2].
            // Before zero the first value holds, after the end the last.
            const double stepsPerSample = 1.0 / (sampleRate * lilts->stepSeconds);
            float* gainOut = gains.data();
            for (int i = 0; i < count; ++i)
            {
                const double p = (double) (from + i) * stepsPerSample;
                float value;
                if (p < 0.0)
                {
                    value = g[0];
                }
                else
                {
                    const auto k = std::clamp ((int64_t) p, (int64_t) 0, last);
                    value = k < last ? g[(size_t) k] + (g[(size_t) k + 1] - g[(size_t) k]) * (float) (p - (double) k)
                                     : g[(size_t) last];
                }
                // Ramp samples left at this output sample. The offset keeps the glide continuous
                // across pieces and regions. With 960 of 1920 left, rampFrom 1.0 and value 0.5
                // give 0.75.
                const int rem = rampRemaining - outputOffset - i;
                if (rem > 0)
                    value += (rampFrom - value) * (float) rem / (float) rampLength;
                gainOut[i] = value;
            }
            for (int c = 0; c < n; ++c)
                juce::FloatVectorOperations::multiply (scratch.getWritePointer (c), gainOut, count);
            // The next glide starts from this value.
            currentGain.store (gainOut[count - 1], std::memory_order_relaxed);
            controller->reportLilt (laneKey, gainOut[count - 1]);
            ++segmentsWithLilt;
        }
        else if (lilts != nullptr)
        {
            ++segmentsWithoutLane;
        }
        else
        {
            ++segmentsWithoutLilts;
        }

        // Outputs beyond the source's last channel repeat that channel, so mono reaches all
        // outputs. Adding lets overlapping regions sum.
        for (int o = 0; o < outputs; ++o)
            buffer.addFrom (o, outputOffset, scratch, std::min (o, n - 1), 0, count);
    }
}

// Rebuilds the other mic's mono sound around this piece in history, then subtracts it delayed by a
// fractional number of samples. A negative delay looks ahead instead, for which E extends the
// window past the piece. An unusable delay leaves scratch unchanged.
void LiltPlaybackRenderer::subtractBleed (const lilt::Feed& feed, int n, int count, int64_t from) noexcept
{
    const double d = feed.delaySamples;
    // Converting NaN or infinity to an integer would be undefined.
    if (! std::isfinite (d))
        return;
    const auto D = (int64_t) std::ceil (d);
    const auto i0 = (int64_t) std::floor (d);
    const auto E = std::max ((int64_t) 0, -i0);
    const auto need = D + 2 + count + E;
    if (D >= 8191 || need > (int64_t) history.size() || need <= 0)
        return;

    // Clips are added into the window, so it must start at zero; gaps between clips stay silent.
    std::fill (history.begin(), history.begin() + need, 0.0f);
    const int64_t windowStart = from - D - 2;
    const int64_t windowEnd = from + count + E;

    bool anyFailed = false;
    for (const auto& clip : feed.clips)
    {
        const auto a = std::max (windowStart, clip.start);
        const auto b = std::min (windowEnd, clip.start + clip.length);
        if (a >= b)
            continue;

        float* dest = history.data() + (a - windowStart);
        // Timeline to source position: a clip at 1000 with offset 200, entered at 1500, reads from
        // 700.
        const int64_t sourceStart = a - clip.start + clip.offset;

        if (clip.cache != nullptr)
        {
            // A source analysed at another rate than ours would be read at the wrong place.
            if (clip.source != nullptr && std::abs (clip.source->getSampleRate() - sampleRate) > 0.5)
            {
                anyFailed = true;
                continue;
            }
            const auto& cache = *clip.cache;
            const int channels = (int) cache.channels.size();
            if (channels == 0)
                continue;
            const float scale = 1.0f / (float) channels;
            const int64_t first = std::clamp (-sourceStart, (int64_t) 0, b - a);
            const int64_t last = std::clamp (cache.numSamples - sourceStart, first, b - a);
            for (int c = 0; c < channels; ++c)
                if (last > first)
                    juce::FloatVectorOperations::addWithMultiply (dest + first, cache.channels[(size_t) c].data() + sourceStart + first,
                                                                  scale, (int) (last - first));
        }
        else if (! addMono (clip, sourceStart, (int) (b - a), dest))
        {
            anyFailed = true;
        }
    }
    // Counted once per call however many clips failed. The clips that could be read are still
    // subtracted.
    if (anyFailed)
        ++bleedReadFailures;

    // Linear interpolation between two neighbours. For a delay of 10.25, i0 is 10, D is 11 and k0
    // is 3: h[i] is the sound 10 samples earlier with weight 0.75, h[i - 1] the sound 11 samples
    // earlier with weight 0.25. The two spare samples in the window keep h[-1] inside history.
    const float frac = (float) (d - (double) i0);
    const int64_t k0 = D + 2 - i0;
    const float* h = history.data() + k0;
    for (int c = 0; c < n; ++c)
    {
        float* out = scratch.getWritePointer (c);
        for (int i = 0; i < count; ++i)
            out[i] -= feed.gain * (h[i - 1] * frac + h[i] * (1.0f - frac));
    }
}

// The counters run for the renderer's whole life, so one segment with a lilt is enough to select
// the first text from then on.
juce::String LiltPlaybackRenderer::describeLilt() const
{
    juce::String head;
    if (segmentsWithLilt.load() > 0)
    {
        const float g = getCurrentGain();
        // A gain of 0.5 shows as -6 dB. Zero has no finite logarithm, so it is shown as the -60 dB
        // floor.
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
