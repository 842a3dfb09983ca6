#pragma once

// A small ARA host of our own: it plays the part of a digital audio workstation for Parlo. It
// creates a document through the plug-in's ARA factory, builds the session (tracks of regions of
// audio) with the calls a workstation makes through the ARA API (editing brackets, audio sources
// it reads for the plug-in, sample access, modifications, playback regions on region sequences,
// archives), binds one processor per track with the roles it asks for, assigns each track's
// regions to its playback renderer, and renders tracks block by block through the processors, as
// a workstation's bounce does. The document's scheduler runs on the host's periodic
// notifyModelUpdates.
//
// Everything here runs on the message thread, which the host owns and which is the ARA model
// thread; renderBlock may run on other threads, one thread per track at a time.

#include "engine/EngineContext.h"
#include "engine/LiltAudioSource.h"
#include "host/SessionAudio.h"
#include "plugin/PluginProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <ARA_Library/Dispatch/ARAHostDispatch.h>

#include <atomic>
#include <functional>
#include <limits>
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

/** What a track holds: a person's mic, mixed by the plug-in, or music played under the voices
    by the command, never given to the plug-in. */
enum class TrackKind
{
    mic,
    music
};

struct TrackSpec
{
    std::optional<std::string> name;
    std::optional<std::string> identity; // lasting identity of the track (lead marks follow it)
    std::vector<RegionSpec> regions;
    TrackKind kind = TrackKind::mic;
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

    /** A session file's "episode" object as written (void when it has none): the episode's tags,
        which the command checks and reads. */
    juce::var episode;
    /** The folder a session file's relative names are found in; none for a session of files. */
    juce::File folder;

    /** One track per file, named after the file without directory and extension, identified by
        the file's full path, one region covering the whole file; every file opened at the
        session's rate (resampled where it has another). Returns false and one sentence in error
        for a bad file. */
    static bool fromFiles (const juce::StringArray& paths, Session& session, juce::String& error, const SessionOpening& how = {});

    /** A session file (JSON): {"tracks": [{"name": "Host", "id": "host-mic", "kind": "mic",
        "regions": [{"file": "host.wav", "start": 0, "offset": 0, "duration": 12.5, "name":
        "take 1"}]}], "episode": {...}}. Relative file names are taken from the session file's
        folder; a track without an "id" is known by its name; "kind" is "mic" (the default) or
        "music". */
    static bool fromSessionFile (const juce::File& file, Session& session, juce::String& error, const SessionOpening& how = {});

    /** Parses session text; files are looked up relative to folder. */
    static bool parse (const juce::String& text, const juce::File& folder, Session& session, juce::String& error,
                       const SessionOpening& how = {});

    /** Parses session bytes, which must be UTF-8 text. */
    static bool parse (const void* data, size_t size, const juce::File& folder, Session& session, juce::String& error,
                       const SessionOpening& how = {});
};

/** The roles a host gives each instance it binds. */
struct Roles
{
    bool playbackRenderer = true;
    bool editorRenderer = false;
    bool editorView = false;
};

struct HostOptions
{
    Roles roles;

    /** The document's context. The host runs the scheduler itself (notifyModelUpdates), so the
        controller's own timer is never used. */
    liltara::EngineContext engine;

    /** The document starts with the plug-in's own context (the user's defaults, log and budget)
        instead of engine, as in a workstation. */
    bool pluginContext = false;

    /** The host keeps a clock of its own that moves 100 ms per tick, so a document is
        analysed as fast as the jobs run (offline mixing); else time is the engine's clock. */
    bool ownClock = false;

    /** Windows for the processors, where the host shows them. */
    LiltProcessor::EditorFactory editor;
};

/** What ARA rules the plug-in broke with this host, counted (the host's own checks, and ARA's
    validation of every call where the build turns it on). */
struct AraViolations
{
    int readersOffModelThread = 0;   // audio readers created or destroyed off the model thread
    int readsInRealtimeRender = 0;   // host audio read inside a real-time render call
    int validation = 0;              // ARA_VALIDATE failures, both sides (validating builds only)
    int total() const { return readersOffModelThread + readsInRealtimeRender + validation; }
};

class SessionHost final
{
public:
    explicit SessionHost (HostOptions options = {});
    ~SessionHost();

    /** Builds the document and binds one processor per track. */
    void open (const Session& session);

    /** The document's controller, for what ARA does not carry (progress, summary, analysis). */
    liltara::LiltDocumentController& controller() { return *documentController; }
    int numTracks() const { return (int) tracks.size(); }
    LiltProcessor& processor (int track) { return *tracks[(size_t) track].processor; }
    bool hasProcessor (int track) const { return tracks[(size_t) track].processor != nullptr; }

    /** The track's region sequence as the plug-in refers to it: its lanes' key. */
    const void* sequence (int track) const { return tracks[(size_t) track].sequenceRef; }

    /** The track's regions as placed (host side). */
    const std::vector<RegionSpec>& regions (int track) const { return tracks[(size_t) track].placed; }

    /** The plug-in's audio source for a session's audio (null when the host removed it). */
    liltara::LiltAudioSource* sourceFor (const SessionAudio& audio);
    const Session& session() const { return currentSession; }

    //==============================================================================
    // Edits, as a workstation makes them. Each is an ARA editing bracket of its own unless it
    // runs inside edit() or between beginEditing and endEditing, which bracket them together.
    void edit (const std::function<void()>& changes);
    void beginEditing();
    void endEditing();

    /** Moves a region, or changes its length or where in its audio it starts. */
    void updateRegion (int track, int region, const RegionSpec& placement);

    /** Renames a track; an identity, when given, is the lasting one lead marks follow. */
    void renameTrack (int track, std::optional<std::string> name, std::optional<std::string> identity = {});

    /** The host's idea of an audio's shape changed (its length, rate or channels). */
    void updateSourceShape (const SessionAudio& audio, int64_t numSamples, double sampleRate, int numChannels);

    /** The audio's content changed (samples, or what ARA calls other content). */
    void updateSourceContent (const SessionAudio& audio, ARA::ContentUpdateScopes scopes);

    /** Turns the plug-in's access to the audio's samples on or off. */
    void enableSampleAccess (const SessionAudio& audio, bool enable);

    /** A new track whose audio the plug-in may not read yet (no sample access) and that has no
        instance of the plug-in yet. */
    void addTrack (const TrackSpec& track);

    /** Removes an audio with every region that plays it. Tracks that played it leave render state
        while their regions are taken from their renderers, as ARA requires, and are prepared
        again afterwards. */
    void removeSource (const SessionAudio& audio);

    //==============================================================================
    /** One scheduler tick: the host's notifyModelUpdates; with the host's own clock, the clock
        moves 100 ms first. */
    void tick();

    /** The host's own clock (the engine's clock when the options asked for it). */
    lilt::ManualClock& clock() { return hostClock; }

    struct Progress
    {
        int tracks = 0, analysed = 0;
        bool lilts = false, bleed = false, arrival = false;
        double reading = 0.0;   // of the audio, by samples, from 0 to 1
        double analysing = 0.0; // of the work on the audio once it is read (arrival times, and the
                                // bleed measurement when it is waited for), from 0 to 1
    };

    /** The shares of the analysis after reading: seconds per second of audio, for each mic of
        the arrival times and for each ordered pair of mics of the bleed measurement, as they
        were on a 60 min session of three mics on two cores (4.8 s and 1.6 s). */
    static constexpr double arrivalPerMic = 4.4e-4, bleedPerPair = 7.4e-5;

    /** Ticks until every source is analysed and every job has finished and been adopted (with
        allButBleed, all but the bleed measurement, which may go on while the tracks render when
        its paths are only reported). progress is called on this thread after every tick: once
        for each word the arrival and bleed jobs said since the last call, then for the tick, so
        it goes through their steps however fast they run. Returns false with one sentence in
        error when a source cannot be read. */
    bool analyse (const std::function<void (const Progress&)>& progress, juce::String& error,
                  liltara::LiltDocumentController::Settling until = liltara::LiltDocumentController::Settling::everything);

    /** Prepares every processor: offline renders read the sources directly, real-time ones
        through the buffering readers. */
    void prepare (double sampleRate, int blockSize, bool realtime);

    /** Renders one block of a track at a timeline position in samples. Different tracks may be
        rendered on different threads at once; one track by one thread at a time. */
    void renderBlock (int track, juce::AudioBuffer<float>& buffer, int64_t position, bool playing = true);

    /** The output channels of a track's processor: 1 for mono sources, else 2. */
    int channelsOf (int track) const { return tracks[(size_t) track].channels; }

    /** The document archive, as a workstation stores it with its project; empty when the plug-in
        could not store it (a host that takes at most largest bytes refuses the rest). */
    juce::MemoryBlock storeArchive (size_t largest = std::numeric_limits<size_t>::max());
    bool restoreArchive (const juce::MemoryBlock& archive);

    /** Where the plug-in last asked the host to move its playhead (ARA playback controller). */
    std::optional<double> requestedPosition;

    /** The ARA rules the plug-in broke so far. */
    AraViolations violations() const;

    /** Host audio readers the plug-in holds (the count outlives the host). */
    std::shared_ptr<const std::atomic<int>> openReaders() const { return liveReaders; }

    /** The ARA document controller as the host sees it, for calls beyond a workstation's usual
        ones (tests of what the plug-in does with calls the API forbids). */
    ARA::Host::DocumentController& ara() { return *dc; }

    /** The ARA references of a track's regions. */
    const std::vector<ARA::ARAPlaybackRegionRef>& regionRefs (int track) const { return tracks[(size_t) track].regionRefs; }

    /** Destroys a region without taking it from its track's renderers first, which ARA forbids
        (for tests of what the plug-in does with such a host). */
    void destroyRegionStillAssigned (int track, int region);

private:
    class Interfaces;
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
        ARA::ARARegionSequenceRef sequenceRef = nullptr;
        std::string name;
        std::vector<RegionSpec> placed;
        std::vector<ARA::ARAPlaybackRegionRef> regionRefs;
        const ARA::ARAPlugInExtensionInstance* extension = nullptr;
        int channels = 2;
        std::unique_ptr<PlayHead> playHead = std::make_unique<PlayHead>();
        juce::MidiBuffer midi;
    };

    struct Source
    {
        std::shared_ptr<SessionAudio> audio;
        ARA::ARAAudioSourceRef ref = nullptr;
        ARA::ARAAudioModificationRef modification = nullptr;
        std::string persistentID;
        uint64_t speakers = 0; // the VST3 speaker arrangement ARA wants for more than two channels
    };

    void describeSource (Source& source, int64_t numSamples, double sampleRate, int numChannels, bool update);

    void createTrack (const TrackSpec& spec);
    Source* find (const SessionAudio& audio);
    void placeRegion (Track& track, int trackIndex, const RegionSpec& spec, ARA::ARAPlaybackRegionRef& ref, bool update);
    void assignRegions (Track& track, bool add);

    HostOptions options;
    lilt::ManualClock hostClock;
    std::unique_ptr<Interfaces> interfaces;
    std::unique_ptr<ARA::Host::DocumentController> dc;
    liltara::LiltDocumentController* documentController = nullptr;
    ARA::ARAMusicalContextRef musicalContext = nullptr;
    std::vector<Source> sources;
    std::vector<Track> tracks;
    Session currentSession;
    int editDepth = 0;
    bool prepared = false, preparedRealtime = false;
    double preparedRate = 0.0;
    int preparedBlock = 0;
    std::shared_ptr<std::atomic<int>> liveReaders = std::make_shared<std::atomic<int>> (0);
    int validationFailuresBefore = 0;
};
} // namespace parlohost
