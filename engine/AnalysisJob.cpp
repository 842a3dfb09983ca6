/*
 * Reads one source chunk by chunk on a pool thread, feeding a level meter and, if the budget
 * allows, filling a cache with the same samples. Progress, failures and the result all reach the
 * rest of the program through the shared SourceAnalysis. The result is stored only after the last
 * chunk, so a cancelled or failed run publishes no partial levels or audio.
 */
#include "engine/AnalysisJob.h"

#include "dsp/LevelMeter.h"

#include <cmath>

namespace liltara
{
AnalysisJob::AnalysisJob (Source s, std::shared_ptr<lilt::CacheBudget> b, lilt::LogSink& l)
    : juce::ThreadPoolJob ("lilt analysis"), source (std::move (s)), budget (std::move (b)), log (l)
{
}

juce::ThreadPoolJob::JobStatus AnalysisJob::runJob()
{
    // However the job ends, the source may be read again afterwards.
    struct ClearReading
    {
        // Runs when runJob() returns, thus after run() has stored its result or set needsRead.
        SourceAnalysis& analysis;
        ~ClearReading() { analysis.reading.store (false); }
    } clearReading { *source.analysis };

    run();
    // Also returned after a failed read: the pool does not run this job again, a retry is asked
    // for through needsRead.
    return jobHasFinished;
}

void AnalysisJob::run()
{
    constexpr int chunk = 32768;
    const auto numSamples = source.numSamples;
    const auto numChannels = source.numChannels;
    // Steps of 10 ms, at least one sample: 441 samples at 44.1 kHz, 480 at 48 kHz.
    const int stepSamples = std::max (1, (int) std::lround (source.sampleRate * 0.01));

    auto levels = std::make_shared<Levels>();
    levels->sampleRate = source.sampleRate;
    levels->stepSamples = stepSamples;

    // Keep the audio only if it fits the budget.
    const int64_t bytes = numSamples * numChannels * 4;
    std::shared_ptr<lilt::AudioCache> cache;
    // The bytes are reserved before anything is allocated. Without a budget or a reservation the
    // levels are still measured, just without keeping the audio.
    if (budget != nullptr && budget->reserve (bytes))
    {
        try
        {
            cache = lilt::makeAudioCache (numSamples, numChannels, budget);
        }
        catch (const std::bad_alloc&)
        {
            cache = nullptr; // makeAudioCache returned the bytes
        }
    }

    // One chunk per channel, overwritten on every pass, so memory use does not grow with the
    // length of the source.
    std::vector<std::vector<float>> scratch;
    if (cache == nullptr)
        scratch.assign ((size_t) numChannels, std::vector<float> (chunk, 0.0f));

    lilt::LevelMeter meter (numChannels, stepSamples, source.sampleRate);
    meter.values.reserve ((size_t) (numSamples / stepSamples + 2));
    std::vector<float*> destinations ((size_t) numChannels);

    source.analysis->samplesRead = 0;
    for (int64_t position = 0; position < numSamples; position += chunk)
    {
        // Checked once per chunk, so a cancel waits for at most one read. It does not count as a
        // failed read.
        if (shouldExit())
            return;

        // The last chunk may be shorter: 100000 samples are read as three chunks of 32768 and one
        // of 1696.
        const int n = (int) std::min<int64_t> (numSamples - position, chunk);
        // With a cache, the reader writes straight to the samples' final place and the meter reads
        // them there, without a copy.
        for (int c = 0; c < numChannels; ++c)
            destinations[(size_t) c] = cache != nullptr ? cache->channels[(size_t) c].data() + position
                                                        : scratch[(size_t) c].data();

        if (! source.reader->read (destinations.data(), numChannels, position, n))
        {
            auto& analysis = *source.analysis;
            // The count lives in the analysis, so it carries over from job to job until a complete
            // read sets it back to 0.
            const auto failures = ++analysis.failedReads;
            if (failures < SourceAnalysis::maxFailedReads)
            {
                log.write ("reading the audio failed at sample " + juce::String (position) + "; will retry");
                analysis.needsRead = true;
            }
            else
            {
                log.write ("reading the audio failed at sample " + juce::String (position) + " "
                           + juce::String (failures) + " times in a row; not retrying until the audio or its sample access changes");
            }
            return;
        }

        meter.add (destinations.data(), n);
        source.analysis->samplesRead = position + n;
    }
    meter.finish();
    levels->values = std::move (meter.values);

    // Logged before store(), which moves both levels and cache away.
    log.write ("finished reading: " + juce::String ((int) levels->values.size()) + " steps"
               + (cache != nullptr ? ", kept in memory" : ", too big to keep in memory")
               + (meter.measuredFiltered ? ", levels taken above 60 hz (dc or rumble under the voice)" : ""));

    source.analysis->failedReads = 0;
    // cache may be null here; the levels are delivered either way.
    source.analysis->store ({ std::move (levels), std::move (cache) });
}
} // namespace liltara
