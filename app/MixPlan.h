#pragma once

// The plan of a parlo mix: the session, its checks and the files it will write. Nothing is
// written, and no folder made, until every check here has passed.

#include "app/EpisodeTags.h"
#include "app/MixOptions.h"
#include "app/MusicTracks.h"
#include "app/Progress.h"
#include "host/SessionHost.h"

#include <juce_core/juce_core.h>

#include <string>
#include <utility>
#include <vector>

namespace parloapp
{
struct MixPlan
{
    parlohost::Session session;
    double rate = 0.0;
    juce::File outDir;
    std::vector<juce::File> targets;   // one per track, then the mix
    juce::File stateFile, picture, mp3;
    int mixChannels = 1;               // the widest track's (one or two), or as asked
    std::string stereoInput;           // the first stereo input, which makes the mix stereo
    EpisodeTags tags;                  // checked, artwork and chapters read
    std::vector<MusicTrack> music;     // the tracks after the mics' (targets in this order too)
    std::vector<std::pair<juce::File, std::string>> turnFiles; // who talks when: the file, its kind
    int64_t totalSamples = 0;
    std::vector<std::string> warnings; // for the person, before the mix starts
    std::vector<std::string> resampled; // "NAME from N Hz", each file converted to the session's rate
    bool passInMemory = false;          // with two passes: the tracks between them fit in memory
    std::vector<bool> cleanedInMemory;  // with --denoise: per audio of audiosToClean, its cleaned copy is held in memory

    bool twoPasses (const MixOptions& o) const { return o.loudness.has_value() || o.levelVoices; }
};

/** Opens the session (decoding what must be decoded, with progress) and checks every output
    against the inputs and each other. False with one sentence. */
bool planMix (const MixOptions& options, MixPlan& plan, Progress& progress, juce::String& error);

/** Room on the disk of the outputs for every file the run writes and every copy it keeps there,
    before hours of work are done for nothing, with memory bytes of memory available and
    diskFree bytes free on that disk (0: not known, no check). Decides which copies are held in
    memory (plan.cleanedInMemory, plan.passInMemory); the rest count against the disk. False
    with one sentence when they do not fit. */
bool checkDiskRoom (const MixOptions& options, MixPlan& plan, int64_t memory, int64_t diskFree, juce::String& error);
} // namespace parloapp
