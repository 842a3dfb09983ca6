#pragma once

#include "app/MixOptions.h"
#include "host/SessionHost.h"
#include "plugin/PluginProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace parloapp
{
/** The tracks mixed live: each track's audio as it lies on the timeline (its instance in the
    host bypassed) fed to an unbound instance of its own, all of them in one room of this run,
    block by block in turn as a live host calls them. Their output is late by the latency they
    report; it is written from that many samples on, so the files line up with the inputs. */
class LiveTracks
{
public:
    LiveTracks (parlohost::SessionHost& host, const MixOptions& options, const lilt::Settings& settings, double rate, int blockSize);
    ~LiveTracks();

    int latencySamples() const { return latency; }

    /** Plays every track's instance over the first latency samples of the timeline. */
    void preroll (int blockSize);

    /** The track's output for the written position: its instance plays the timeline latency
        samples further on. */
    void render (int track, juce::AudioBuffer<float>& block, int64_t position);

private:
    struct PlayHead final : public juce::AudioPlayHead
    {
        juce::Optional<PositionInfo> getPosition() const override { return info; }
        PositionInfo info;
    };

    parlohost::SessionHost& host;
    PlayHead playHead;
    std::vector<std::unique_ptr<LiltProcessor>> processors;
    int latency = 0;
};
} // namespace parloapp
