#pragma once

// Music tracks in parlo mix: a bed, a jingle, a sting. They never enter the document the
// plug-in analyses, so they are never taken for a talker and never turn a mic down; parlo plays
// them itself from their regions, under the curve of lilt::duckingGainsDb (unity while nobody
// talks, down by --duck under speech), writes each as a track of its own and adds it to the mix,
// so the tracks still add up to the mix. --level-voices leaves them out.
//
// TrackSource is what the render loop sees: the host's mic tracks first, then the music tracks,
// each with its channels and a way to render a block.

#include "dsp/MusicDucker.h"
#include "host/SessionHost.h"

#include <memory>
#include <string>
#include <vector>

namespace parloapp
{
struct MusicTrack
{
    std::string name;
    std::vector<parlohost::RegionSpec> regions;
    int channels = 1; // one or two
};

/** Puts the session's music tracks last: those of kind "music" (in the session's order), then one per --music file, opened at the session's rate and named after
    the file. Planning then treats them as tracks like the others (names, files, length, width);
    splitMusic takes them out before the document is made. False with one sentence. */
bool gatherMusic (const std::vector<std::string>& files, parlohost::Session& session, int& musicTracks, std::string& error);

/** Takes the last musicTracks tracks out of session. */
std::vector<MusicTrack> splitMusic (parlohost::Session& session, int musicTracks);

/** Plays a music track's regions on the timeline, ducked. */
class MusicPlayer
{
public:
    MusicPlayer (const MusicTrack& track, double sampleRate, int maximumBlockSize);

    /** [message thread] The ducking curve, one gain per step of stepSamples. */
    void prepare (std::vector<float> gainsDb, int stepSamples) { ducker.prepare (std::move (gainsDb), stepSamples); }

    /** Renders numSamples at position into block's first channels() channels; silence outside
        the regions. One thread at a time. False when a file cannot be read. */
    bool render (juce::AudioBuffer<float>& block, int64_t position, int numSamples);

    int channels() const { return numChannels; }

private:
    struct Placed
    {
        std::unique_ptr<parlohost::HostAudioReader> reader;
        int64_t start = 0, length = 0, offset = 0; // samples: on the timeline, long, into the audio
        int channels = 1;
    };
    std::vector<Placed> placed;
    int numChannels = 1;
    juce::AudioBuffer<float> scratch;
    lilt::MusicDucker ducker;
};

/** Every track parlo mix writes: the host's mic tracks, then the music tracks. */
class TrackSource
{
public:
    TrackSource (parlohost::SessionHost& hostToUse, std::vector<std::unique_ptr<MusicPlayer>>& musicPlayers)
        : host (hostToUse), music (musicPlayers)
    {
    }

    int numTracks() const { return host.numTracks() + (int) music.size(); }
    int numMics() const { return host.numTracks(); }
    bool isMusic (int track) const { return track >= host.numTracks(); }
    int channelsOf (int track) const { return isMusic (track) ? music[(size_t) (track - host.numTracks())]->channels() : host.channelsOf (track); }

    /** A block of the track at position, as the render loop asks for it. */
    void renderBlock (int track, juce::AudioBuffer<float>& block, int64_t position)
    {
        if (isMusic (track))
            music[(size_t) (track - host.numTracks())]->render (block, position, block.getNumSamples());
        else
            host.renderBlock (track, block, position);
    }

private:
    parlohost::SessionHost& host;
    std::vector<std::unique_ptr<MusicPlayer>>& music;
};

/** Whether anyone talks at each step, from the lanes' decisions. */
std::vector<char> anyoneTalks (const lilt::Lilts& lilts);
} // namespace parloapp
