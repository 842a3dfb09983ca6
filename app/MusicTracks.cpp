/*
 * Turns the session's music tracks and the given music files into tracks that are played under the
 * talkers. gatherMusic moves music to the end of the session and counts it; splitMusic later cuts
 * that many tracks off the end, so nothing may reorder or append tracks between the two calls. A
 * MusicPlayer built from such a track renders it block by block, summing its regions and then
 * ducking the sum.
 */
#include "app/MusicTracks.h"

#include "host/AudioFile.h"

#include <algorithm>
#include <cmath>

namespace parloapp
{
bool gatherMusic (const std::vector<std::string>& files, parlohost::Session& session, int& musicTracks, std::string& error)
{
    // Stable, so the mics keep their order and so does what follows them; the music has to end up
    // last because splitMusic finds it by count alone.
    std::stable_partition (session.tracks.begin(), session.tracks.end(), [] (const parlohost::TrackSpec& t) { return t.kind == parlohost::TrackKind::mic; });
    musicTracks = (int) std::count_if (session.tracks.begin(), session.tracks.end(), [] (const parlohost::TrackSpec& t) { return t.kind == parlohost::TrackKind::music; });

    const auto cwd = juce::File::getCurrentWorkingDirectory();
    for (const auto& name : files)
    {
        const auto file = cwd.getChildFile (juce::String::fromUTF8 (name.c_str()));
        std::vector<juce::String> notes;
        juce::String why;
        auto audio = parlohost::openAudioFile (file, session.sampleRate, notes, why);
        if (audio == nullptr)
        {
            error = why.toStdString();
            return false;
        }
        for (const auto& n : notes)
            session.warnings.push_back (n.toStdString());
        parlohost::TrackSpec track;
        track.name = file.getFileNameWithoutExtension().toStdString();
        track.kind = parlohost::TrackKind::music;
        parlohost::RegionSpec region;
        region.audio = std::move (audio);
        track.regions.push_back (std::move (region));
        session.tracks.push_back (std::move (track));
        ++musicTracks;
    }
    return true;
}

std::vector<MusicTrack> splitMusic (parlohost::Session& session, int musicTracks)
{
    std::vector<MusicTrack> music;
    // With 5 tracks and musicTracks 2, first is 3; the clamp keeps a count above the number of
    // tracks from wrapping the unsigned subtraction.
    const auto first = session.tracks.size() - (size_t) std::clamp (musicTracks, 0, (int) session.tracks.size());
    for (size_t t = first; t < session.tracks.size(); ++t)
    {
        auto& track = session.tracks[t];
        MusicTrack m;
        m.name = track.name.value_or ("music " + std::to_string (music.size() + 1));
        for (const auto& r : track.regions)
            m.channels = std::max (m.channels, std::min (2, r.audio->numChannels));
        m.regions = std::move (track.regions);
        music.push_back (std::move (m));
    }
    session.tracks.resize (first);
    return music;
}

MusicPlayer::MusicPlayer (const MusicTrack& track, double sampleRate, int maximumBlockSize) : numChannels (track.channels)
{
    int widest = 1;
    for (const auto& r : track.regions)
    {
        Placed p;
        p.reader = r.audio->createReader();
        p.channels = std::max (1, r.audio->numChannels);
        p.start = (int64_t) std::llround (r.start * sampleRate);
        p.offset = (int64_t) std::llround (r.offset * sampleRate);
        // A negative duration means up to the end of the audio: 48000 samples with an offset of
        // 12000 give 36000, and an offset past the end gives 0.
        p.length = r.duration >= 0.0 ? (int64_t) std::llround (r.duration * sampleRate) : std::max<int64_t> (0, r.audio->numSamples - p.offset);
        widest = std::max (widest, p.channels);
        placed.push_back (std::move (p));
    }
    scratch.setSize (widest, std::max (1, maximumBlockSize));
}

bool MusicPlayer::render (juce::AudioBuffer<float>& block, int64_t position, int numSamples)
{
    for (int c = 0; c < numChannels; ++c)
        block.clear (c, 0, numSamples);
    bool ok = true;
    for (auto& p : placed)
    {
        // The overlap of block and region: for 512 samples at position 1000 and a region from 1200
        // to 1400, 200 samples are read and land at index 200 of the block. Without an overlap the
        // loop does not run.
        const int64_t from = std::max (position, p.start), to = std::min (position + numSamples, p.start + p.length);
        for (int64_t at = from; at < to && p.reader != nullptr; at += scratch.getNumSamples())
        {
            const int n = (int) std::min<int64_t> (scratch.getNumSamples(), to - at);
            if (! p.reader->readAudioSamples (p.offset + (at - p.start), n, scratch.getArrayOfWritePointers()))
                ok = false;
            // A mono region feeds both channels of a stereo track, since min (1, 0) picks its
            // channel 0; a region's channels past the second are not played.
            for (int c = 0; c < numChannels; ++c)
                block.addFrom (c, (int) (at - position), scratch, std::min (c, p.channels - 1), 0, n);
        }
    }
    ducker.process (block.getArrayOfWritePointers(), numChannels, numSamples, position);
    return ok;
}

std::vector<char> anyoneTalks (const lilt::Lilts& lilts)
{
    // The result is as long as the longest lane, and a shorter lane counts as silent past its end:
    // {0, 1} and {1, 0, 0} give {1, 1, 0}.
    size_t steps = 0;
    for (const auto& lane : lilts.lanes)
        steps = std::max (steps, lane.speaking.size());
    std::vector<char> talks (steps, 0);
    for (const auto& lane : lilts.lanes)
        for (size_t j = 0; j < lane.speaking.size(); ++j)
            talks[j] = (char) (talks[j] | (lane.speaking[j] != 0 ? 1 : 0));
    return talks;
}
} // namespace parloapp
