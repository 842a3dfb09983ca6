/*
 * Gives tests a private home, throwaway folders, audio made from functions, session hosts and an
 * in-process run of the mix command. The home path set at start-up is the one state the helpers
 * share: it steers the environment and later tells the reset what to delete. Audio usually flows
 * from a sample function into a buffer, then either to a WAV file and back or through in-memory
 * audio into a session. Helpers that use gtest assertions end only themselves on failure, so the
 * calling test carries on.
 */
#include "support/TestSupport.h"

#include "app/Mix.h"

#include <sstream>
#include <unistd.h>

#include "engine/LiltDocumentController.h"
#include "plugin/LiltLog.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace parlotest
{
namespace
{
std::string privateHome;
}

// Call this before other threads start and before anything reads these variables, since setenv
// changes the whole process. Processes started later inherit the values.
void setPrivateHome (const std::string& dir)
{
    privateHome = dir;
    setenv ("HOME", dir.c_str(), 1);
    setenv ("XDG_CONFIG_HOME", (dir + "/.config").c_str(), 1);
    setenv ("XDG_STATE_HOME", (dir + "/.local/state").c_str(), 1);
    setenv ("XDG_DATA_HOME", (dir + "/.local/share").c_str(), 1);
    setenv ("XDG_CACHE_HOME", (dir + "/.cache").c_str(), 1);
    // Live plug-ins of this test program (and the hosts it starts) link only with each other,
    // never with those of a test running beside it.
    setenv ("PARLO_ROOMS", ("tests-" + std::to_string ((long) getpid())).c_str(), 1);
}

// Needs setPrivateHome first, because both paths are built from privateHome. Removing .local takes
// state and data together; .cache stays.
void resetUserFiles()
{
    juce::File (privateHome + "/.config").deleteRecursively();
    juce::File (privateHome + "/.local").deleteRecursively();
}

juce::File newTempFolder (const std::string& prefix)
{
    // mkdtemp overwrites the six X characters in place, so pattern must be a writable string and
    // afterwards holds the real folder name.
    auto pattern = juce::File::getSpecialLocation (juce::File::tempDirectory).getChildFile (juce::String (prefix) + "-XXXXXX").getFullPathName().toStdString();
    if (mkdtemp (pattern.data()) == nullptr)
        throw std::runtime_error ("cannot make a folder like " + pattern + ": " + std::strerror (errno));
    return juce::File (pattern);
}

juce::StringArray logLines()
{
    juce::StringArray lines;
    const auto file = liltlog::logFile();
    if (file.existsAsFile())
        lines.addTokens (file.loadFileAsString(), "\n", "");
    // The CR must go before empty strings are removed: a blank CR LF line is still "\r" after the
    // split and would otherwise be kept.
    for (auto& line : lines)
        line = line.trimCharactersAtEnd ("\r");
    lines.removeEmptyStrings();
    return lines;
}

parlohost::HostOptions hostOptions (lilt::LogSink* log, int64_t cacheLimitBytes)
{
    parlohost::HostOptions options;
    options.ownClock = true;
    if (log != nullptr)
        options.engine.log = log;
    // Each call makes a new budget, but copies of the returned options share it through the
    // pointer.
    options.engine.cacheBudget = std::make_shared<lilt::CacheBudget> (cacheLimitBytes);
    return options;
}

juce::AudioBuffer<float> makeBuffer (int64_t numSamples, int channels, const std::function<float (int, int64_t)>& f)
{
    juce::AudioBuffer<float> b (channels, (int) numSamples);
    // Calls f channel by channel: 2 channels of 3 samples give (0,0), (0,1), (0,2), then (1,0).
    // This matters when f keeps state.
    for (int c = 0; c < channels; ++c)
        for (int64_t i = 0; i < numSamples; ++i)
            b.setSample (c, (int) i, f (c, i));
    return b;
}

void writeWav (const juce::File& file, const juce::AudioBuffer<float>& buffer, double rate, int bits)
{
    // FileOutputStream appends to an existing file, so the old one must go first.
    file.deleteFile();
    juce::WavAudioFormat wav;
    // The writer owns the stream, and its destructor completes the file when this function
    // returns.
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), rate, (unsigned int) buffer.getNumChannels(), bits, {}, 0));
    ASSERT_NE (writer, nullptr) << file.getFullPathName();
    writer->writeFromAudioSampleBuffer (buffer, 0, buffer.getNumSamples());
}

juce::AudioBuffer<float> readWav (const juce::File& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (file), true));
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&buffer, 0, (int) reader->lengthInSamples, 0, true, true);
    return buffer;
}

std::shared_ptr<parlohost::BufferAudio> memoryAudio (const std::string& name, double rate, juce::AudioBuffer<float> samples)
{
    return std::make_shared<parlohost::BufferAudio> (name, rate, std::move (samples));
}

parlohost::Session sessionOf (const std::vector<std::shared_ptr<parlohost::BufferAudio>>& audios)
{
    parlohost::Session session;
    for (const auto& audio : audios)
    {
        parlohost::TrackSpec track;
        // The name need not be a full path; "drums.wav" gives a track called "drums".
        track.name = juce::File::createFileWithoutCheckingPath (audio->name).getFileNameWithoutExtension().toStdString();
        track.regions.push_back ({ audio, 0.0, 0.0, -1.0, {} });
        session.tracks.push_back (std::move (track));
    }
    return session;
}

// The condition is tested before the deadline, so one that already holds succeeds even with a
// timeout of 0. It runs on the calling thread, and a slow call is not interrupted.
bool waitFor (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (uint32_t) timeoutMs;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        juce::Thread::sleep (1);
    }
    return true;
}

void settle (parlohost::SessionHost& host)
{
    juce::String error;
    ASSERT_TRUE (host.analyse ({}, error)) << error;
}
int runMix (const std::vector<std::string>& args, std::string& out, std::string& err)
{
    parloapp::MixOptions options;
    std::string error;
    if (! parloapp::parseMixOptions (args, options, error))
    {
        // Refused arguments leave out untouched; a run that goes ahead replaces both strings.
        err = error;
        return 2;
    }
    std::ostringstream o, e;
    const int status = parloapp::mix (options, o, e);
    out = o.str();
    err = e.str();
    return status;
}
} // namespace parlotest
