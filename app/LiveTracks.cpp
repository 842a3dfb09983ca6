/*
 * Runs one LiltProcessor per track over the host's timeline, offset so that the processors' delay
 * cancels out. The constructor bypasses the host's own instances and the destructor switches them
 * back on, so the host must outlive this object. Call preroll once before the first render, then
 * render each track in turn for every block.
 */
#include "app/LiveTracks.h"

#include "engine/Pieces.h"

#include <algorithm>
#include <atomic>
#include <string>
#include <unistd.h>

namespace parloapp
{
LiveTracks::LiveTracks (parlohost::SessionHost& hostToUse, const MixOptions& o, const lilt::Settings& settings, double rate, int blockSize)
    : host (hostToUse)
{
    static std::atomic<int> runs { 0 };
    // The process id and a counter make the name unique, so two runs, even within one process, do
    // not share a room.
    const auto scope = "parlo-mix-" + std::to_string ((long) getpid()) + "-" + std::to_string (runs++);
    for (int t = 0; t < host.numTracks(); ++t)
    {
        host.processor (t).setBypassed (true);
        auto p = std::make_unique<LiltProcessor>();
        p->useRooms (scope, liltlive::Reach::process);
        const auto& track = host.session().tracks[(size_t) t];
        const auto name = track.name.value_or ("track " + std::to_string (t + 1));
        p->updateTrackProperties ({ juce::String::fromUTF8 (name.c_str()), {} });
        *p->leadParameter() = std::find (o.leads.begin(), o.leads.end(), liltara::cleanName (name)) != o.leads.end();
        const auto layout = host.channelsOf (t) == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        p->setBusesLayout ({ { layout }, { layout } });
        p->setNonRealtime (true);
        p->setPlayHead (&playHead);
        p->prepareToPlay (rate, blockSize);
        p->liveMixer().setSettings (settings);
        processors.push_back (std::move (p));
    }
    // The first instance's latency, asked after prepareToPlay, stands for all tracks.
    latency = processors.empty() ? 0 : processors.front()->getLatencySamples();
}

LiveTracks::~LiveTracks()
{
    for (auto& p : processors)
        p->releaseResources();
    for (int t = 0; t < host.numTracks(); ++t)
        host.processor (t).setBypassed (false);
}

void LiveTracks::preroll (int blockSize)
{
    std::vector<juce::AudioBuffer<float>> discard;
    for (int t = 0; t < host.numTracks(); ++t)
        discard.emplace_back (host.channelsOf (t), blockSize);
    // The negative position cancels the latency render adds. With a latency of 1000 and blocks of
    // 512, the timeline is played at 0 (512 samples) and 512 (488 samples). Tracks take turns
    // within each block, as in the later rendering.
    for (int64_t at = 0; at < latency; at += blockSize)
        for (int t = 0; t < host.numTracks(); ++t)
        {
            juce::AudioBuffer<float> block (discard[(size_t) t].getArrayOfWritePointers(), host.channelsOf (t),
                                            (int) std::min<int64_t> (blockSize, latency - at));
            render (t, block, at - latency);
        }
}

void LiveTracks::render (int track, juce::AudioBuffer<float>& block, int64_t position)
{
    const int64_t timeline = position + latency;
    block.clear();
    host.renderBlock (track, block, timeline);
    // One play head serves every instance and is set just before each processBlock, so render must
    // not run on two threads at once.
    playHead.info.setTimeInSamples (timeline);
    playHead.info.setIsPlaying (true);
    juce::MidiBuffer midi;
    processors[(size_t) track]->processBlock (block, midi);
}
} // namespace parloapp
