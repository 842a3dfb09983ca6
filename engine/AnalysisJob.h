#pragma once

#include "engine/AudioSourceReader.h"
#include "base/CacheBudget.h"
#include "base/LogSink.h"
#include "engine/LiltAudioSource.h"

#include <juce_core/juce_core.h>

namespace liltara
{
/** Reads one audio source from start to end [worker: "lilt analysis"], measures its level curve
    and, when the memory budget allows, keeps the decoded audio. The result goes into the
    source's analysis; a failed read asks for a retry on a later tick (up to
    SourceAnalysis::maxFailedReads in a row). */
class AnalysisJob final : public juce::ThreadPoolJob
{
public:
    struct Source
    {
        std::shared_ptr<SourceAnalysis> analysis;
        std::unique_ptr<AudioSourceReader> reader;
        int64_t numSamples = 0;
        double sampleRate = 0.0;
        int32_t numChannels = 0;
    };

    AnalysisJob (Source source, std::shared_ptr<lilt::CacheBudget> budget, lilt::LogSink& log);

    JobStatus runJob() override;

private:
    void run();

    Source source;
    std::shared_ptr<lilt::CacheBudget> budget;
    lilt::LogSink& log;
};
} // namespace liltara
