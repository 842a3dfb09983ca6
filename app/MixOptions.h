#pragma once

// The options of parlo mix: what the command line asks for, read and checked before anything
// is opened.

#include "app/EpisodeTags.h"
#include "app/OutputWriter.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace parloapp
{
struct MixOptions
{
    std::vector<std::string> files;
    std::string sessionFile;
    std::string outDir;
    std::optional<float> range, between, threshold, fade;
    bool removeBleed = false;
    std::vector<std::string> leads;
    SampleFormat format = SampleFormat::pcm24; // of every written file
    std::optional<float> loudness;             // LUFS the mix is brought to
    bool podcastLoudness = false;              // --loudness podcast: -16 LUFS stereo, -19 mono
    int channels = 0;                          // of the mix: 1 or 2; 0: as the inputs are
    float truePeak = -1.0f;                    // dBTP ceiling with loudness or levelled voices
    bool levelVoices = false;                  // every talker at the same speech loudness
    std::string mixMp3;                        // the mix as an MP3 too
    int bitrate = 0;                           // kbit/s of the MP3; 0: the default for its channels
    TagOptions tags;                           // written into the MP3 and a FLAC mix
    std::vector<std::string> music;            // music tracks: never talkers, ducked under speech
    std::string labels, rttm, cues;            // who talks when: Audacity labels, RTTM, WebVTT
    float duckDb = 12.0f;                      // how far music goes down under speech
    float highpassHz = 0.0f;                   // a rumble filter on every mic; 0: none
    bool denoise = false;                      // steady noise out of every mic before analysis
    bool realtime = false;     // render through the real-time block path
    bool live = false;         // render through unbound instances that link and mix live
    bool quiet = false;
    bool help = false;
    std::string stateFile;     // document archive read before and written after the run
    bool autoSettings = false; // choose the settings from the recordings
    std::string picture;       // PNG of the first track's editor
    double rate = 0.0;         // Hz the session runs at; 0: the highest among the files
    bool dark = false;
    int blockSize = 0;         // samples per block; 0: 4096, or 512 when live
};

/** One option of parlo mix: everything the parsing, the help, the manual's test and the
    completion's test know of it. */
struct MixOption
{
    std::string name;      // "--out"
    char shortName = 0;    // 'o' for -o; 0: none
    std::string value;     // what it takes, as the help names it: "DIR"; empty for a switch
    bool repeats = false;  // may be given more than once (--music, --lead)
    std::string help;      // one line, wrapped by the help
    std::function<bool (MixOptions&, const std::string& value, std::string& error)> take;
};

/** Every option of parlo mix, in the help's order. The settings' rows come from the settings'
    own table (lilt::settingLimits). */
const std::vector<MixOption>& mixOptions();

/** Parses the arguments after "mix", as GNU programs do: "--opt value" or "--opt=value", the
    short forms "-o DIR" or "-oDIR", "--" before files whose names start with '-'. An option
    given twice is refused unless it repeats; an unknown one is answered with the nearest known
    one. Returns false with one sentence in error. */
bool parseMixOptions (const std::vector<std::string>& args, MixOptions& options, std::string& error);

/** The known option nearest to an unknown one ("--loudnes" -> "--loudness"), or empty when
    none is near. */
std::string nearestMixOption (const std::string& unknown);

/** parlo mix --help, made from the table. */
extern const std::string mixHelp;
} // namespace parloapp
