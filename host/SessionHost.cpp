#include "host/SessionHost.h"

#include "engine/LiltDocumentController.h"
#include "host/AudioFile.h"

#include <cstring>
#include <filesystem>
#include <limits>

namespace parlohost
{
//==============================================================================
namespace
{
/** Opens every file at one session rate: the one asked for, else the highest of the files'. */
bool openAll (const std::vector<juce::File>& files, const SessionOpening& how, Session& session,
              std::vector<std::shared_ptr<AudioFile>>& opened, juce::String& error)
{
    double rate = how.rate;
    for (const auto& file : files)
    {
        AudioFileInfo info;
        if (! probeAudioFile (file, info, error))
            return false;
        if (how.rate <= 0.0)
            rate = std::max (rate, info.sampleRate);
    }
    if (! (rate >= minimumSampleRate && rate <= maximumSampleRate))
    {
        error = "Parlo mixes at sample rates from " + juce::String ((int) minimumSampleRate) + " to " + juce::String ((int) maximumSampleRate)
                + " Hz, not " + juce::String (rate) + " Hz.";
        return false;
    }
    session.sampleRate = rate;

    for (const auto& file : files)
    {
        std::vector<juce::String> warnings;
        auto progress = how.progress ? std::function<void (double)> ([&] (double f) { how.progress (file.getFileName(), f); })
                                     : std::function<void (double)>();
        auto audio = openAudioFile (file, rate, warnings, error, progress);
        if (audio == nullptr)
            return false;
        for (const auto& w : warnings)
            session.warnings.push_back (w.toStdString());
        opened.push_back (std::move (audio));
    }
    return true;
}
} // namespace

bool Session::fromFiles (const juce::StringArray& paths, Session& session, juce::String& error, const SessionOpening& how)
{
    session = {};
    std::vector<juce::File> files;
    for (const auto& path : paths)
        files.push_back (juce::File::getCurrentWorkingDirectory().getChildFile (path));

    std::vector<std::shared_ptr<AudioFile>> opened;
    if (! openAll (files, how, session, opened, error))
        return false;
    for (size_t i = 0; i < files.size(); ++i)
    {
        TrackSpec track;
        track.name = files[i].getFileNameWithoutExtension().toStdString();
        track.identity = files[i].getFullPathName().toStdString();
        track.regions.push_back ({ opened[i], 0.0, 0.0, -1.0, {} });
        session.tracks.push_back (std::move (track));
    }
    return true;
}

bool Session::fromSessionFile (const juce::File& file, Session& session, juce::String& error, const SessionOpening& how)
{
    const auto path = file.getFullPathName();
    std::error_code ec;
    const auto status = std::filesystem::status (path.toStdString(), ec);
    if (ec || ! std::filesystem::exists (status))
    {
        error = "The session file '" + path + "' does not exist.";
        return false;
    }
    if (std::filesystem::is_directory (status))
    {
        error = "'" + path + "' is a folder, not a session file.";
        return false;
    }
    if (! std::filesystem::is_regular_file (status))
    {
        error = "'" + path + "' is not a regular file (a device or a pipe), so it cannot be a session file.";
        return false;
    }
    constexpr int64_t largest = 16 * 1024 * 1024;
    if (file.getSize() > largest)
    {
        error = "The session file '" + path + "' is larger than 16 MiB, too large to be a session.";
        return false;
    }
    juce::FileInputStream in (file);
    juce::MemoryBlock bytes;
    if (! in.openedOk() || in.readIntoMemoryBlock (bytes, largest + 1) > (size_t) largest)
    {
        error = in.openedOk() ? "The session file '" + path + "' is larger than 16 MiB, too large to be a session."
                              : "The session file '" + path + "' cannot be read (" + in.getStatus().getErrorMessage() + ").";
        return false;
    }
    return parse (bytes.getData(), bytes.getSize(), file.getParentDirectory(), session, error, how);
}

bool Session::parse (const void* data, size_t size, const juce::File& folder, Session& session, juce::String& error,
                     const SessionOpening& how)
{
    // JUCE's strings and parsers assume valid UTF-8; anything else is refused before them. A
    // byte-order mark, which some editors write, is not part of the text.
    auto* text = static_cast<const char*> (data);
    if (size >= 3 && std::memcmp (text, "\xEF\xBB\xBF", 3) == 0)
    {
        text += 3;
        size -= 3;
    }
    if (size > (size_t) std::numeric_limits<int>::max() || std::memchr (text, 0, size) != nullptr
        || ! juce::CharPointer_UTF8::isValidString (text, (int) size))
    {
        session.tracks.clear();
        error = "The session is not UTF-8 text.";
        return false;
    }
    return parse (juce::String::fromUTF8 (text, (int) size), folder, session, error, how);
}

namespace
{
/** Refuses what JUCE's JSON parser cannot take safely: nesting deep enough to exhaust the stack,
    integer parts too long for its 64-bit arithmetic and exponents too long for its int. A
    session never needs any of them; fractions of any length are fine. */
bool saneJson (const juce::String& text, juce::String& error)
{
    enum class Run { none, integer, fraction, exponent };
    int depth = 0, digits = 0;
    Run run = Run::none;
    bool inString = false, escaped = false;
    juce::juce_wchar previous = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            previous = c;
            continue;
        }

        if (juce::CharacterFunctions::isDigit (c))
        {
            if (run == Run::none)
                run = previous == '.' ? Run::fraction : Run::integer;
            ++digits;
            if ((run == Run::integer && digits > 15) || (run == Run::exponent && digits > 4))
            {
                error = "The session has a number too long to be a time.";
                return false;
            }
        }
        else if ((c == 'e' || c == 'E') && (run != Run::none || previous == '.'))
        {
            run = Run::exponent;
            digits = 0;
        }
        else if (! ((c == '+' || c == '-') && run == Run::exponent && digits == 0))
        {
            run = Run::none;
            digits = 0;
        }

        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
            ++depth;
        else if (c == ']' || c == '}')
            --depth;
        if (depth > 16)
        {
            error = "The session is nested too deeply to be a session.";
            return false;
        }
        previous = c;
    }
    return true;
}
} // namespace

bool Session::parse (const juce::String& text, const juce::File& folder, Session& session, juce::String& error,
                     const SessionOpening& how)
{
    session = {};
    if (! saneJson (text, error))
        return false;

    juce::var root;
    const auto parsed = juce::JSON::parse (text, root);
    if (parsed.failed() || ! root.isObject())
    {
        error = "The session is not valid JSON: " + parsed.getErrorMessage() + ".";
        return false;
    }

    const auto* tracks = root.getProperty ("tracks", {}).getArray();
    if (tracks == nullptr || tracks->isEmpty())
    {
        error = "The session names no tracks.";
        return false;
    }

    // First the session's shape and its files; then the files are opened at one rate; then the
    // regions are checked against what the files hold.
    struct PlannedRegion
    {
        int track, index;
        size_t file;
        RegionSpec region;
    };
    std::vector<PlannedRegion> planned;
    std::vector<juce::File> files;
    std::map<juce::String, size_t> fileIndex;

    // A field that is given must be a finite number; the name of the first that is not is kept.
    juce::String notANumber;
    auto number = [&notANumber] (const juce::var& v, const char* name, double fallback)
    {
        if (v.isVoid())
            return fallback;
        if (! (v.isDouble() || v.isInt() || v.isInt64()) || ! std::isfinite ((double) v))
        {
            if (notANumber.isEmpty())
                notANumber = name;
            return fallback;
        }
        return (double) v;
    };

    for (int t = 0; t < tracks->size(); ++t)
    {
        const auto& trackVar = tracks->getReference (t);
        if (! trackVar.isObject())
        {
            error = "Track " + juce::String (t + 1) + " of the session is not an object.";
            return false;
        }

        TrackSpec track;
        if (trackVar.hasProperty ("name") && trackVar["name"].toString().trim().isNotEmpty())
            track.name = trackVar["name"].toString().trim().toStdString();
        if (trackVar["id"].isString() && trackVar["id"].toString().isNotEmpty())
            track.identity = trackVar["id"].toString().toStdString();

        const auto* regions = trackVar.getProperty ("regions", {}).getArray();
        if (regions == nullptr || regions->isEmpty())
        {
            error = "Track " + juce::String (t + 1) + " of the session has no regions.";
            return false;
        }

        for (int r = 0; r < regions->size(); ++r)
        {
            const auto& regionVar = regions->getReference (r);
            const auto where = "Region " + juce::String (r + 1) + " of track " + juce::String (t + 1);
            if (! regionVar.isObject() || ! regionVar["file"].isString() || regionVar["file"].toString().isEmpty())
            {
                error = where + " names no file.";
                return false;
            }

            const auto path = regionVar["file"].toString();
            const auto known = fileIndex.find (path);
            const auto file = known != fileIndex.end() ? known->second : files.size();
            if (known == fileIndex.end())
            {
                fileIndex[path] = file;
                files.push_back (folder.getChildFile (path));
            }

            RegionSpec region;
            notANumber = {};
            region.start = number (regionVar["start"], "start", 0.0);
            region.offset = number (regionVar["offset"], "offset", 0.0);
            region.duration = number (regionVar["duration"], "duration", -1.0);
            if (regionVar.hasProperty ("name"))
                region.name = regionVar["name"].toString().toStdString();
            if (notANumber.isNotEmpty())
            {
                error = where + " has a " + notANumber + " that is not a number of seconds.";
                return false;
            }
            planned.push_back ({ t, r, file, std::move (region) });
        }
        session.tracks.push_back (std::move (track));
    }

    std::vector<std::shared_ptr<AudioFile>> opened;
    if (! openAll (files, how, session, opened, error))
        return false;

    for (auto& [t, r, file, region] : planned)
    {
        const auto where = "Region " + juce::String (r + 1) + " of track " + juce::String (t + 1);
        const auto& audio = opened[file];
        region.audio = audio;
        {
            constexpr double day = 24.0 * 3600.0;
            const double length = (double) audio->numSamples / audio->sampleRate;
            if (region.offset < 0.0 || region.offset >= length)
            {
                error = where + " has an offset of " + juce::String (region.offset) + " s, outside its file of "
                        + juce::String (length, 2) + " s.";
                return false;
            }
            if (region.duration > length - region.offset)
            {
                session.warnings.push_back ((where + " lasts " + juce::String (region.duration) + " s, but its file holds only "
                                             + juce::String (length - region.offset, 2) + " s from the offset; it ends with the file.").toStdString());
                region.duration = length - region.offset;
            }
            const double end = region.start + (region.duration >= 0.0 ? region.duration : length - region.offset);
            if (std::abs (region.start) > day || end > day)
            {
                error = where + " ends " + juce::String (end, 1) + " s into the session; Parlo mixes sessions of up to 24 hours.";
                return false;
            }
        }
        session.tracks[(size_t) t].regions.push_back (std::move (region));
    }
    return true;
}

//==============================================================================
SessionHost::SessionHost (HostOptions o)
    : options (std::move (o)), hostClock (juce::Time::getMillisecondCounter())
{
    aramodel::HostInterfaces interfaces;
    interfaces.audioAccess = this;
    interfaces.playbackController = this;
    auto engine = options.engine;
    engine.ownTimer = false;
    if (options.ownClock)
        engine.clock = &hostClock;
    documentController = std::make_unique<liltara::LiltDocumentController> (interfaces, engine);
}

SessionHost::~SessionHost()
{
    // As a workstation closes a project: plug-ins first, then the model, then the document.
    for (auto& track : tracks)
    {
        if (track.processor != nullptr)
            track.processor->releaseResources();
        track.processor.reset();
    }

    auto& dc = *documentController;
    dc.beginEditing();
    for (auto* source : dc.getDocument().getAudioSources())
        dc.destroyAudioSource (source);
    for (auto* sequence : dc.getDocument().getRegionSequences())
        dc.destroyRegionSequence (sequence);
    dc.endEditing();
    documentController.reset();
}

void SessionHost::open (const Session& session)
{
    currentSession = session;
    auto& dc = *documentController;

    dc.beginEditing();
    int order = 0;
    for (const auto& trackSpec : session.tracks)
    {
        Track track;
        track.sequence = dc.createRegionSequence ({ trackSpec.name, order++, trackSpec.identity });

        int channels = 1;
        for (const auto& regionSpec : trackSpec.regions)
        {
            auto& audio = *regionSpec.audio;
            auto*& source = sources[&audio];
            if (source == nullptr)
            {
                audios.push_back (regionSpec.audio);
                source = dc.createAudioSource ({ audio.name, audio.numSamples, audio.sampleRate, audio.numChannels },
                                               const_cast<SessionAudio*> (&audio));
                dc.createAudioModification (source, audio.name);
            }
            channels = std::max (channels, std::min (2, audio.numChannels));

            const double length = (double) audio.numSamples / audio.sampleRate;
            const double duration = regionSpec.duration >= 0.0 ? regionSpec.duration : std::max (0.0, length - regionSpec.offset);

            aramodel::PlaybackRegion::Properties properties;
            properties.regionSequence = track.sequence;
            properties.startInPlaybackTime = regionSpec.start;
            properties.durationInPlaybackTime = duration;
            properties.startInModificationTime = regionSpec.offset;
            properties.durationInModificationTime = duration;
            properties.name = regionSpec.name;
            track.regions.push_back (dc.createPlaybackRegion (source->getAudioModifications().front(), properties));
        }
        track.channels = channels;
        tracks.push_back (std::move (track));
    }
    dc.endEditing();

    for (auto& [audio, source] : sources)
        dc.enableAudioSourceSamplesAccess (source, true);

    for (auto& track : tracks)
    {
        track.processor = std::make_unique<LiltProcessor> (options.editor);
        const auto set = track.channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (set);
        layout.outputBuses.add (set);
        track.processor->setBusesLayout (layout);
        track.processor->setPlayHead (track.playHead.get());

        track.processor->bindToARA (dc, options.roles);
        for (auto* region : track.regions)
        {
            if (auto* r = track.processor->getPlaybackRenderer())
                r->addPlaybackRegion (region);
            if (auto* r = track.processor->getEditorRenderer())
                r->addPlaybackRegion (region);
        }
    }
}

aramodel::AudioSource* SessionHost::sourceFor (const SessionAudio& audio)
{
    const auto found = sources.find (&audio);
    return found != sources.end() ? found->second : nullptr;
}

void SessionHost::edit (const std::function<void (aramodel::DocumentController&)>& change)
{
    documentController->beginEditing();
    change (*documentController);
    documentController->endEditing();
}

void SessionHost::tick()
{
    if (options.ownClock)
        hostClock.advance (100);
    documentController->tick();
}

bool SessionHost::analyse (const std::function<void (const Progress&)>& progress, juce::String& error)
{
    auto& dc = *documentController;

    uint32_t lastActivity = dc.snapshot().activity.total();
    int quietTicks = 0;
    while (quietTicks < 3)
    {
        tick();

        const auto unreadable = dc.unreadableSources();
        if (! unreadable.empty())
        {
            const auto& name = unreadable.front()->getName();
            error = "Reading '" + juce::String::fromUTF8 (name ? name->c_str() : "(unnamed)") + "' failed.";
            return false;
        }

        const auto snapshot = dc.snapshot();
        if (progress)
        {
            Progress p;
            p.tracks = snapshot.trackCount;
            p.analysed = snapshot.readyTrackCount;
            p.lilts = snapshot.lilts != nullptr;
            p.bleed = snapshot.bleed != nullptr;
            p.arrival = snapshot.hints != nullptr;
            progress (p);
        }

        const auto activity = snapshot.activity.total();
        const bool quiet = activity == lastActivity && dc.isSettled();
        quietTicks = quiet ? quietTicks + 1 : 0;
        lastActivity = activity;

        // In real time the scheduler runs every 100 ms; on the host's own clock it runs as fast
        // as the jobs finish.
        if (! quiet && ! options.ownClock)
            juce::Thread::sleep (100);
        else if (! quiet && ! dc.areJobsIdle())
            juce::Thread::sleep (2);
    }
    return true;
}

void SessionHost::prepare (double sampleRate, int blockSize, bool realtime)
{
    for (auto& track : tracks)
    {
        auto& p = *track.processor;
        p.setNonRealtime (! realtime);
        p.setRateAndBufferSizeDetails (sampleRate, blockSize);
        p.prepareToPlay (sampleRate, blockSize);
    }
}

void SessionHost::renderBlock (int track, juce::AudioBuffer<float>& buffer, int64_t position, bool playing)
{
    auto& t = tracks[(size_t) track];
    auto& info = t.playHead->info;
    info = {};
    info.setTimeInSamples (position);
    info.setTimeInSeconds ((double) position / t.processor->getSampleRate());
    info.setIsPlaying (playing);
    t.midi.clear();
    t.processor->processBlock (buffer, t.midi);
}

juce::MemoryBlock SessionHost::storeArchive()
{
    aramodel::MemoryArchive archive;
    if (! documentController->storeObjectsToArchive (archive))
        return {};
    return archive.data;
}

bool SessionHost::restoreArchive (const juce::MemoryBlock& data)
{
    aramodel::MemoryArchive archive (data);
    documentController->beginEditing();
    const bool ok = documentController->restoreObjectsFromArchive (archive);
    documentController->endEditing();
    return ok;
}

std::unique_ptr<aramodel::HostAudioReader> SessionHost::createAudioReaderForSource (const aramodel::AudioSource& source)
{
    if (auto* audio = static_cast<const SessionAudio*> (source.getHostRef()))
        return audio->createReader();
    return nullptr;
}
} // namespace parlohost
