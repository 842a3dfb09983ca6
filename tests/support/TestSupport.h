#pragma once

#include "base/Records.h"
#include "host/SessionHost.h"

#include <juce_audio_basics/juce_audio_basics.h>

#include <functional>
#include <string>
#include <vector>

namespace parlotest
{
/** Points HOME and the XDG folders at dir (done once by the test program). */
void setPrivateHome (const std::string& dir);

/** Deletes every preference file and the log, for a test that needs a fresh user. */
void resetUserFiles();

/** A new empty folder in the temporary directory, its name the prefix and six random
    characters, made at once by this call: test programs running side by side never share one,
    where a name checked to be free may be taken by another before the folder is made. The
    caller deletes it. */
juce::File newTempFolder (const std::string& prefix);

/** The log's lines (without their CR LF), or none when there is no log. */
juce::StringArray logLines();

/** Options for a test's session host: the host keeps its own clock (100 ms per tick; tests may
    move it further with host.clock()), log lines go to log when given, decoded audio counts
    against a budget of its own, and the document starts with the default settings. */
parlohost::HostOptions hostOptions (lilt::LogSink* log = nullptr, int64_t cacheLimitBytes = 192ll * 1048576);

/** A mono buffer of n samples from a function of the sample index. */
juce::AudioBuffer<float> makeBuffer (int64_t numSamples, int channels, const std::function<float (int channel, int64_t i)>& f);

/** Writes a WAV file (bits 16, 24 or 32 for float). */
void writeWav (const juce::File& file, const juce::AudioBuffer<float>& buffer, double rate, int bits = 24);

/** Reads a whole WAV file; an empty buffer when it cannot. */
juce::AudioBuffer<float> readWav (const juce::File& file);

/** In-memory audio for a session. */
std::shared_ptr<parlohost::BufferAudio> memoryAudio (const std::string& name, double rate, juce::AudioBuffer<float> samples);

/** A session of one track per buffer, named like the audio, each one region from 0. */
parlohost::Session sessionOf (const std::vector<std::shared_ptr<parlohost::BufferAudio>>& audios);

/** Waits (with a real-time limit) until the condition holds. */
bool waitFor (const std::function<bool()>& condition, int timeoutMs = 20000);

/** Ticks the host on its own clock until the document settles. */
void settle (parlohost::SessionHost& host);
/** Runs 'parlo mix' with these arguments as the command does, standard output and error
    caught; returns its exit status (2 for arguments it refuses). */
int runMix (const std::vector<std::string>& args, std::string& out, std::string& err);
} // namespace parlotest
