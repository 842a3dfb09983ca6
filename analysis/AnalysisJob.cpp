/*
 * Decodes one audio source chunk by chunk on a pool thread, feeds every chunk to a level meter
 * and, if memory allows, decodes straight into a cache that is kept. Memory is reserved first,
 * then the read loop runs, then the results are published under the controller's lock. Until the
 * loop has run to its end, the source gets nothing but the retry marks of a failed read. The raw
 * source pointer may be followed only with sourcesLock held and the source still in
 * controller.sources.
 */
#include "analysis/AnalysisJob.h"

#include "analysis/LevelMeter.h"
#include "plugin/LiltLog.h"

#include <cmath>
#include <cstdlib>

namespace liltara
{
LiltDocumentController::AnalysisJob::AnalysisJob (LiltDocumentController& c, LiltAudioSource* s,
                                                  std::unique_ptr<aramodel::AudioSourceReader> r, int64_t samples,
                                                  double rate, int32_t channels, std::shared_ptr<std::atomic<bool>> flag)
    : juce::ThreadPoolJob ("lilt analysis"), controller (c), source (s), reader (std::move (r)),
      numSamples (samples), sampleRate (rate), numChannels (channels), reading (std::move (flag))
{
}

int64_t LiltDocumentController::AnalysisJob::parseLikeAtoi (const char* text)
{
    if (text == nullptr)
        return 0;
    while (*text == ' ' || (*text >= '\t' && *text <= '\r'))
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    int64_t value = 0;
    for (; *text >= '0' && *text <= '9'; ++text)
    {
        value = value * 10 + (*text - '0');
        if (value > (int64_t) 1 << 40) // more MiB than any machine has; stop before overflow
            break;
    }
    return negative ? -value : value;
}

// A limit of "64" gives 67108864 bytes. Text without digits gives 0 and a minus sign a negative
// budget; with either, a source that has samples is measured but not kept.
int64_t LiltDocumentController::AnalysisJob::budgetBytes()
{
    const char* text = std::getenv ("LILT_CACHE_LIMIT_MB");
    return parseLikeAtoi (text != nullptr ? text : "192") * 1048576;
}

juce::ThreadPoolJob::JobStatus LiltDocumentController::AnalysisJob::runJob()
{
    // However the job ends, the source may be read again afterwards.
    struct ClearReading
    {
        std::shared_ptr<std::atomic<bool>> flag;
        ~ClearReading() { flag->store (false); }
    } clearReading { reading };

    run();
    return jobHasFinished;
}

void LiltDocumentController::AnalysisJob::run()
{
    constexpr int chunk = 32768;
    // Ten milliseconds per level, 441 samples at 44100 Hz; the lower bound of 1 keeps the division
    // below from dividing by zero.
    const int stepSamples = std::max (1, (int) std::lround (sampleRate * 0.01));

    auto levels = std::make_shared<Levels>();
    levels->sampleRate = sampleRate;
    levels->stepSamples = stepSamples;
    levels->values.reserve ((size_t) (numSamples / stepSamples + 2));

    // Keep the audio only if it fits the budget; the counter is raised before the test, so two
    // documents analysing at once can never both exceed it.
    const int64_t bytes = numSamples * numChannels * 4;
    const int64_t limit = budgetBytes();
    std::shared_ptr<lilt::AudioCache> cache;
    if (bytes <= limit)
    {
        // old is the total before this job's share. With a limit of 100, a total of 70 and a need
        // of 40, the sum of 110 is over, so the 40 is taken back and the chunks go through
        // scratch.
        const auto old = cacheBytesInUse().fetch_add (bytes);
        if (old + bytes <= limit)
        {
            try
            {
                cache = lilt::makeAudioCache (numSamples, numChannels);
            }
            catch (const std::bad_alloc&)
            {
                cache = nullptr; // makeAudioCache returned the bytes
            }
        }
        else
        {
            cacheBytesInUse().fetch_sub (bytes);
        }
    }

    std::vector<std::vector<float>> scratch;
    if (cache == nullptr)
        scratch.assign ((size_t) numChannels, std::vector<float> (chunk, 0.0f));

    lilt::LevelMeter meter (numChannels, stepSamples);
    // The reserved storage is lent to the meter and moved back after finish(), so the values are
    // not copied.
    meter.values = std::move (levels->values);
    std::vector<float*> destinations ((size_t) numChannels);

    for (int64_t position = 0; position < numSamples; position += chunk)
    {
        // Leaving here drops the cache, whose deleter gives its bytes back to the counter.
        if (shouldExit())
            return;

        const int n = (int) std::min<int64_t> (numSamples - position, chunk);
        for (int c = 0; c < numChannels; ++c)
            destinations[(size_t) c] = cache != nullptr ? cache->channels[(size_t) c].data() + position
                                                        : scratch[(size_t) c].data();

        if (! reader->read (destinations.data(), numChannels, position, n))
        {
            liltlog::write ("reading the audio failed at sample " + juce::String (position) + "; will retry");
            const juce::ScopedLock sl (controller.sourcesLock);
            // The source may have been removed during the read, so membership is checked under the
            // lock before the pointer is followed.
            if (controller.sources.count (source) != 0)
            {
                ++source->failedReads;
                source->needsRead = true;
            }
            return;
        }

        meter.add (destinations.data(), n);
    }
    meter.finish();
    levels->values = std::move (meter.values);

    liltlog::write ("finished reading: " + juce::String ((int) levels->values.size()) + " steps"
                    + (cache != nullptr ? ", kept in memory" : ", too big to keep in memory"));

    std::shared_ptr<lilt::AudioCache> released; // freed after the locks, not under them
    const juce::ScopedLock sl (controller.sourcesLock);
    if (controller.sources.count (source) == 0)
        return;
    {
        const juce::SpinLock::ScopedLockType spin (source->resultsSpin);
        // The replaced cache stays for one more round as previousCache. A null cache is published
        // as well, so audio from an earlier read does not remain the current one.
        released = std::move (source->previousCache);
        source->previousCache = std::move (source->cache);
        source->cache = std::move (cache);
    }
    {
        const juce::SpinLock::ScopedLockType spin (source->resultsSpin);
        source->levels = std::move (levels);
    }
    ++source->levelsVersion;
}
} // namespace liltara
