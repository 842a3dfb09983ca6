#pragma once

// The document a parlo mix renders: the plug-in's document controller and one instance per mic
// in a host of this process, the settings a state file brought with the command line's over
// them, and the music players that follow the mics.

#include "app/MixOptions.h"
#include "app/MixPlan.h"
#include "app/MixText.h"
#include "app/MusicTracks.h"
#include "host/SessionHost.h"

#include <memory>
#include <string>
#include <vector>

namespace parloapp
{
struct MixDocument
{
    MixClock::time_point opened;                    // when the host was made: reading starts here
    std::unique_ptr<parlohost::SessionHost> host;
    std::vector<std::unique_ptr<MusicPlayer>> music;
    std::unique_ptr<TrackSource> tracks;            // what the render loop plays: the mics, then the music
    std::vector<std::string> notes;                 // warnings for the person, before the mix starts
};

/** Reads the state file (only when it is one), opens the session in a host, restores the
    state and puts the command line's settings and lead marks over it. False with one sentence. */
bool openDocument (const MixOptions& options, const MixPlan& plan, MixDocument& document, juce::String& error);

/** The settings given on the command line (range, between, threshold, fade) put over these. */
void applyGivenSettings (const MixOptions& options, lilt::Settings& settings);
} // namespace parloapp
