#pragma once

// Probing: opens a recording and decides which library reads it, from its headers only.

#include "host/OpenFile.h"
#include "host/SndfileReading.h"

#include <vector>

namespace parlohost::reading
{
/** Where the header of a RIFF (WAV, RF64, BW64), Wave64 or AIFF file says its audio lies.
    libsndfile clamps a length that runs past the file silently; this tells the user. */
struct HeaderClaim
{
    int64_t dataOffset = -1; // bytes
    int64_t dataBytes = -1;
};

HeaderClaim claimedAudioData (const OpenFile& file);

struct Opened
{
    std::shared_ptr<OpenFile> file;
    std::unique_ptr<Sndfile> sndfile;                // set when libsndfile reads the file itself
    bool inPlace = false;                            // libsndfile reads it exactly by position
    bool cutShort = false;                           // a FLAC file whose last promised sample is missing
    bool damaged = false;                            // a FLAC file with a frame that does not decode before others that do
    bool unfinishedHeader = false;                   // a header saying "no audio" before audio (a recording never closed)
    HeaderClaim claim;
    int64_t frames = 0;                              // what libsndfile reads, within the header's data size
};

/** Opens the file and decides which library reads it. everyFrame: a FLAC file is read through
    once to find a frame that does not decode (else only its last sample is checked). */
bool openAny (const juce::File& file, Opened& opened, juce::String& error, bool everyFrame = false);

/** Tells the user when the header promised more audio than the file holds. */
void tellClamped (const Opened& opened, std::vector<juce::String>& warnings);
} // namespace parlohost::reading
