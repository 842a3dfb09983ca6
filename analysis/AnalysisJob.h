#pragma once

#include "ara/LiltDocumentController.h"

#include <juce_core/juce_core.h>

namespace liltara
{
/** Reads one audio source from start to end [worker: "lilt analysis"], measures its level curve
    and, when the process-wide memory budget allows, keeps the decoded audio. Results go onto the
    source; a failed read asks for a retry on a later tick. */
class LiltDocumentController::AnalysisJob final : public juce::ThreadPoolJob
{
public:
    AnalysisJob (LiltDocumentController& controller, LiltAudioSource* source,
                 std::unique_ptr<aramodel::AudioSourceReader> reader, int64_t numSamples, double sampleRate,
                 int32_t numChannels, std::shared_ptr<std::atomic<bool>> reading);

    JobStatus runJob() override;

    /** The memory budget in bytes: LILT_CACHE_LIMIT_MB read like atoi (192 when unset), in MiB. */
    static int64_t budgetBytes();

    /** Reads text as C's atoi does: white space, a sign, digits; 0 without digits. */
    static int64_t parseLikeAtoi (const char* text);

private:
    void run();

    LiltDocumentController& controller;
    LiltAudioSource* source;
    std::unique_ptr<aramodel::AudioSourceReader> reader;
    int64_t numSamples;
    double sampleRate;
    int32_t numChannels;
    std::shared_ptr<std::atomic<bool>> reading;
};
} // namespace liltara
