#pragma once

// The render of a parlo mix: every track rendered block by block, as a workstation bounces a
// project, on a fixed set of workers; after each chunk of blocks the tracks and their sum are
// written. With a loudness target or levelled voices the tracks are kept as float first (pass
// 1, PassTracks.h), the gains follow from what was measured, and a second pass writes the files
// (Loudness.h).

#include "app/Loudness.h"
#include "app/MeterThread.h"
#include "app/MixAnalysis.h"
#include "app/MixDocument.h"
#include "app/MixOptions.h"
#include "app/MixOutputs.h"
#include "app/MixPlan.h"
#include "app/Progress.h"
#include "app/WrittenFiles.h"

#include "dsp/VoiceLevelling.h"

#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace parloapp
{
/** What pass 1 measures besides writing: the mix's loudness, each voice where it talks alone. */
struct MixMeasures
{
    std::unique_ptr<MeterThread> mix;
    std::vector<lilt::SoloSpeechMeter> voices;
    int trackChannels = 0; // every track's written channels, all together: the meters' side chain
};

struct RenderOutcome
{
    float mixPeak = 0.0f;
    double seconds = 0.0;
    // Loudness and voices, when asked for.
    std::vector<double> speechLufs;
    std::vector<float> voiceGainsDb;
    double lufsBefore = std::numeric_limits<double>::quiet_NaN(), lufsAfter = std::numeric_limits<double>::quiet_NaN(), rangeLu = 0.0;
    float maxReductionDb = 0.0f;
    bool silent = false;
    int liveLatency = -1; // samples, when mixed live
    int blockSize = 0;
    std::vector<std::pair<std::string, WrittenLoudness>> written; // the mix (and MP3) as read back
    Mp3CeilingOutcome mp3Ceiling;
    double checkingSeconds = -1.0; // reading the mix and the MP3 back; -1: not done
};

/** The meters pass 1 feeds, and the music's ducking under the speech the analysis found. */
MixMeasures prepareMeasures (const MixOptions& options, const MixPlan& plan, MixDocument& document, const MixAnalysis& analysis);

/** Renders every track and writes the outputs (not finished, not committed). False with one
    sentence; the outputs are then to be dropped. */
bool renderMix (const MixOptions& options, const MixPlan& plan, MixDocument& document, MixOutputs& outputs, MixMeasures& measures,
                Progress& progress, RenderOutcome& outcome, juce::String& error);
} // namespace parloapp
