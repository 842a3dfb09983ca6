#pragma once

// A small ARA host of our own: it plays the part of a digital audio workstation for Parlo. It
// builds a document from a session (tracks of regions of audio), drives the document controller
// through the calls a workstation makes (editing brackets, sources, sample access, regions,
// archive), binds one processor per track, and renders tracks block by block.
//
// Everything here runs on the message thread, which the host owns.

#include "aramodel/DocumentController.h"
#include "aramodel/HostInterfaces.h"
#include "aramodel/ProcessorExtension.h"
#include "engine/EngineContext.h"
#include "host/SessionAudio.h"
#include "plugin/PluginProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <map>
#include <optional>

namespace parlohost
{
struct RegionSpec
{
    std::shared_ptr<SessionAudio> audio;
    double start = 0.0;      // s on the timeline
    double offset = 0.0;     // s into the audio
    double duration = -1.0;  // s; negative: to the end of the audio
    std::optional<std::string> name;
};

struct TrackSpec
{
    std::optional<std::string> name;
    std::optional<std::string> identity; // lasting identity of the track (lead marks follow it)
    std::vector<RegionSpec> regions;
};

/** How a session's files become audio: all at one sample rate, decoded where they must be. */
struct SessionOpening
{
    double rate = 0.0; // Hz; 0: the highest rate among the files
    std::function<void (const juce::String& fileName, double fraction)> progress; // during long decodes
};

struct Session
{
    std::vector<TrackSpec> tracks;
    double sampleRate = 0.0; // of every audio in the session

    /** What reading the session corrected, a sentence each (a region longer than its file). */
    std::vector<std::string> warnings;

    /** One track per file, named after the file without directory and extension, identified by
        the file's full path, one region covering the whole file; every file opened at the
        session's rate (resampled where it has another). Returns false and one sentence in error
        for a bad file. */
    static bool fromFiles (const juce::StringArray& paths, Session& session, juce::String& error, const SessionOpening& how = {});

    /** A session file (JSON): {"tracks": [{"name": "Host", "id": "host-mic", "regions":
        [{"file": "host.wav", "start": 0, "offset": 0, "duration": 12.5, "name": "take 1"}]}]}.
        Relative file names are taken from the session file's folder; a track without an "id"
        is known by its name. */
    static bool fromSessionFile (const juce::File& file, Session& session, juce::String& error, const SessionOpening& how = {});

    /** Parses session text; files are looked up relative to folder. */
    static bool parse (const juce::String& text, const juce::File& folder, Session& session, juce::String& error,
                       const SessionOpening& how = {});

    /** Parses session bytes, which must be UTF-8 text. */
    static bool parse (const void* data, size_t size, const juce::File& folder, Session& session, juce::String& error,
                       const SessionOpening& how = {});
};

struct HostOptions
{
    aramodel::ProcessorExtension::Roles roles;

    /** The document controller's context. The host runs the scheduler itself (tick()), so
        the controller's own timer is never used. */
    liltara::EngineContext engine;

    /** The host keeps a clock of its own that moves 100 ms per tick, so a document is
        analysed as fast as the jobs run (offline mixing); else time is the engine's clock. */
    bool ownClock = false;

    /** Windows for the processors, where the host shows them. */
    LiltProcessor::EditorFactory editor;
};

class SessionHost final : public aramodel::HostAudioAccess, public aramodel::HostPlaybackController
{
public:
    explicit SessionHost (HostOptions options = {});
    ~SessionHost() override;

    /** Builds the document and binds one processor per track. */
    void open (const Session& session);

    liltara::LiltDocumentController& controller() { return *documentController; }
    int numTracks() const { return (int) tracks.size(); }
    LiltProcessor& processor (int track) { return *tracks[(size_t) track].processor; }
    aramodel::RegionSequence* sequence (int track) { return tracks[(size_t) track].sequence; }
    const std::vector<aramodel::PlaybackRegion*>& regions (int track) { return tracks[(size_t) track].regions; }
    aramodel::AudioSource* sourceFor (const SessionAudio& audio);
    const Session& session() const { return currentSession; }

    /** A model change made the way a workstation makes it: inside an editing bracket. */
    void edit (const std::function<void (aramodel::DocumentController&)>& change);

    /** One scheduler tick; with the host's own clock, the clock moves 100 ms first. */
    void tick();

    /** The host's own clock (the engine's clock when the options asked for it). */
    lilt::ManualClock& clock() { return hostClock; }

    struct Progress
    {
        int tracks = 0, analysed = 0;
        bool lilts = false, bleed = false, arrival = false;
    };

    /** Ticks until every source is analysed and every job has finished and been adopted.
        Returns false with one sentence in error when a source cannot be read. */
    bool analyse (const std::function<void (const Progress&)>& progress, juce::String& error);

    /** Prepares every processor: offline renders read the sources directly, real-time ones
        through the buffering readers. */
    void prepare (double sampleRate, int blockSize, bool realtime);

    /** Renders one block of a track at a timeline position in samples. Different tracks may be
        rendered on different threads at once; one track by one thread at a time. */
    void renderBlock (int track, juce::AudioBuffer<float>& buffer, int64_t position, bool playing = true);

    /** The output channels of a track's processor: 1 for mono sources, else 2. */
    int channelsOf (int track) const { return tracks[(size_t) track].channels; }

    /** The document archive, as a workstation stores it with its project. */
    juce::MemoryBlock storeArchive();
    bool restoreArchive (const juce::MemoryBlock& archive);

    // HostAudioAccess
    std::unique_ptr<aramodel::HostAudioReader> createAudioReaderForSource (const aramodel::AudioSource& source) override;

    // HostPlaybackController
    void requestSetPlaybackPosition (double timePosition) override { requestedPosition = timePosition; }
    std::optional<double> requestedPosition;

private:
    class PlayHead final : public juce::AudioPlayHead
    {
    public:
        juce::Optional<PositionInfo> getPosition() const override { return info; }
        PositionInfo info;
    };

    /** One mic track; its processor and playhead are used by one thread at a time. */
    struct Track
    {
        std::unique_ptr<LiltProcessor> processor;
        aramodel::RegionSequence* sequence = nullptr;
        std::vector<aramodel::PlaybackRegion*> regions;
        int channels = 2;
        std::unique_ptr<PlayHead> playHead = std::make_unique<PlayHead>();
        juce::MidiBuffer midi;
    };

    HostOptions options;
    lilt::ManualClock hostClock;
    std::unique_ptr<liltara::LiltDocumentController> documentController;
    std::map<const SessionAudio*, aramodel::AudioSource*> sources;
    std::vector<std::shared_ptr<SessionAudio>> audios;
    std::vector<Track> tracks;
    Session currentSession;
};
} // namespace parlohost
