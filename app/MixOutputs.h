#pragma once

// The files of a parlo mix, made before the long work starts so that a folder that cannot take
// them is known at once: the output folders locked for this run, every track, the mix and the
// MP3 opened under temporary names, and the tracks kept between two passes.

#include "app/MixOptions.h"
#include "app/MixPlan.h"
#include "app/MusicTracks.h"
#include "app/OutputTransaction.h"
#include "app/OutputWriter.h"
#include "app/PassTracks.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace parloapp
{
struct MixOutputs
{
    std::vector<std::unique_ptr<OutputWriter>> tracks; // the files, in the asked format
    std::unique_ptr<OutputWriter> mix, mp3;
    std::vector<std::unique_ptr<PassTrack>> pass1;     // the tracks as float, when a second pass follows

    bool twoPasses() const { return ! pass1.empty(); }

    /** One sentence when any output failed. */
    std::string firstError() const;

    /** The kept tracks' memory is taken on a thread of its own while the analysis leaves a core
        idle; waitForMemory() joins it (the destructor too). */
    void takeMemoryMeanwhile();
    void waitForMemory();

private:
    std::jthread reserving;
};

/** Checks that the state's and the picture's folders take files, makes the output folder,
    locks every output folder in transaction and opens the outputs. False with one sentence. */
bool openOutputs (const MixOptions& options, const MixPlan& plan, const TrackSource& tracks, OutputTransaction& transaction,
                  MixOutputs& outputs, juce::String& error);
} // namespace parloapp
