// Cost of the playback renderer per sample and channel, with and without bleed feeds.

#include "dsp/BleedPaths.h"
#include "engine/LiltDocumentController.h"
#include "engine/LiltPlaybackRenderer.h"
#include "host/SessionHost.h"
#include "plugin/PluginProcessor.h"

#include <benchmark/benchmark.h>
#include <juce_events/juce_events.h>

#include <cmath>

namespace
{
// Builds an in-memory session of three synthetic stereo tones, has the host analyse it, then hands
// track 0's renderer a hand-made state and times 512-sample blocks. Analysis comes first because
// the state reuses its lilts and the sources' caches. All setup stays outside the timed loop, so
// only block rendering and the position step are measured.
std::shared_ptr<parlohost::BufferAudio> voice (const std::string& name, int channels, float pitch)
{
    juce::AudioBuffer<float> b (channels, 48000 * 60);
    // Each channel is loud for one second in three: channel 0 peaks at 0.2 in second 0 and at 0.02
    // in seconds 1 and 2. With two channels, second 2 is quiet in both.
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < b.getNumSamples(); ++i)
            b.setSample (c, i, 0.2f * std::sin ((float) i * pitch) * (((i / 48000) % 3) == c ? 1.0f : 0.1f));
    return std::make_shared<parlohost::BufferAudio> (name, 48000.0, std::move (b));
}

/** Renders track 0 (stereo) of a three-track session whose audio is in memory. */
void renderer (benchmark::State& state)
{
    const bool feeds = state.range (0) != 0;
    // Declared before the host so that JUCE is shut down only after the host is destroyed.
    const juce::ScopedJuceInitialiser_GUI juce;
    parlohost::Session session;
    for (auto audio : { voice ("a.wav", 2, 0.02f), voice ("b.wav", 2, 0.03f), voice ("c.wav", 2, 0.05f) })
        session.tracks.push_back ({ audio->name, {}, { { audio, 0.0, 0.0, -1.0, {} } } });
    parlohost::HostOptions options;
    options.ownClock = true;
    parlohost::SessionHost host (options);
    host.open (session);
    juce::String error;
    host.analyse ({}, error);
    auto& dc = host.controller();

    // Lilts that move every step, and (optionally) two feeds into track 0.
    auto lilts = std::make_shared<lilt::Lilts> (*dc.getLilts());
    lilts->settings.bleedOn = feeds;
    for (auto& lane : lilts->lanes)
        for (size_t i = 0; i < lane.gain.size(); ++i)
            lane.gain[i] = 0.3f + 0.7f * (float) ((i / 7) % 2);
    // Without feeds the plan stays empty but is still set, so both runs take the same setup path.
    auto plan = std::make_shared<lilt::BleedPlan>();
    if (feeds)
        for (int from = 1; from < 3; ++from)
        {
            std::vector<float> taps ((size_t) lilt::bleedTaps (48000.0));
            // A decaying sine, down to about 37% of its starting envelope at tap 2000.
            for (size_t k = 0; k < taps.size(); ++k)
                taps[k] = 0.1f * std::exp (-(float) k / 2000.0f) * std::sin ((float) k * 0.7f);
            lilt::Feed feed;
            feed.targetKey = host.sequence (0);
            feed.sourceKey = host.sequence (from);
            feed.filter = lilt::PartitionedFilter::make (taps, lilt::bleedLead (48000.0), lilt::bleedPartition (48000.0));
            auto* source = host.sourceFor (*host.regions (from)[0].audio);
            feed.clips.push_back ({ 0, source->getSampleCount(), 0, source->analysis->result().cache, source });
            plan->feeds.push_back (feed);
            // Keeps one link entry per feed.
            plan->links.push_back ({});
        }
    host.prepare (48000, 512, true);
    auto* own = host.sourceFor (*host.regions (0)[0].audio);
    auto renderState = std::make_unique<liltara::RenderState>();
    renderState->lilts = lilts;
    renderState->liltsSerial = 1000;
    renderState->plan = plan;
    renderState->caches.emplace_back (own, own->analysis->result().cache);
    renderState->addFeedsInto (host.sequence (0));
    host.processor (0).getPlaybackRenderer<liltara::LiltPlaybackRenderer>()->setState (std::move (renderState));

    juce::AudioBuffer<float> block (2, 512);
    int64_t position = 0;
    for (auto _ : state)
    {
        host.renderBlock (0, block, position);
        // Starts wrap below 59 s, so a block never reads past the 60 s of audio: from 2831872 the
        // next start is 384.
        position = (position + 512) % (48000 * 59);
        benchmark::DoNotOptimize (block.getReadPointer (0));
    }
    // items are samples x channels: 1e9 / items_per_second is the cost per sample and channel.
    state.SetItemsProcessed (state.iterations() * 512 * 2);
}
} // namespace

BENCHMARK (renderer)->Arg (0)->Arg (1)->ArgName ("feeds")->Unit (benchmark::kMicrosecond);
