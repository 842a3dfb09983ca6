#pragma once

// Who talks when, as editors take it: an Audacity label track, RTTM (the diarisation format of
// NIST's evaluations) and a WebVTT cue file with the talker's name per turn. All three come from
// the decisions the mix was made with (each lane's speaking steps), pauses shorter than the hold
// bridged, so a turn is one label and not one per breath.

#include "base/Records.h"

#include <string>
#include <vector>

namespace parloapp
{
struct TalkTurn
{
    double start = 0.0, end = 0.0; // s on the timeline
    std::string talker;            // the track's name
};

/** Every lane's turns in order of their start (turns of two talkers may overlap). A pause
    shorter than holdSeconds inside one talker's speech is part of the turn. */
std::vector<TalkTurn> talkTurns (const lilt::Lilts& lilts, double holdSeconds);

/** Audacity's label track text: "start<TAB>end<TAB>talker" a line, seconds with six decimals. */
std::string audacityLabels (const std::vector<TalkTurn>& turns);

/** RTTM: "SPEAKER file 1 start duration <NA> <NA> talker <NA> <NA>" a line; blanks in names and
    the file id become underscores. */
std::string rttm (const std::vector<TalkTurn>& turns, const std::string& fileId);

/** WebVTT: one cue a turn, "<v Talker>Talker" as its text. */
std::string webVttCues (const std::vector<TalkTurn>& turns);
} // namespace parloapp
