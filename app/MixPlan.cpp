/*
 * Turns the options of a mix into a MixPlan, or refuses with one sentence, before any output is
 * opened. planMix runs the steps in a fixed order, and each reads what earlier ones left in the
 * plan: session and rate first, then the input identities and the mix's width, the track targets,
 * the length, the remaining outputs, the tags and the room on the disk. One InputFiles, filled
 * while the regions are walked, is what the output checks compare against. A step that returns
 * false ends the planning and leaves the plan partly filled, so a plan is fit for use only after
 * true.
 */
#include "app/MixPlan.h"

#include "app/Denoiser.h"
#include "app/FileChecks.h"
#include "app/MixChannels.h"
#include "app/PassTracks.h"
#include "app/TrackFileName.h"
#include "engine/Pieces.h"
#include "host/AudioFile.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace parloapp
{
namespace
{
/** Every input, by identity: an output, the state or the picture is compared with them by what
    the path leads to, not by how it is spelt (links, "..", another spelling of one folder). */
class InputFiles
{
public:
    /** A file track t plays. */
    void add (const juce::File& file, size_t track)
    {
        // A file without an identity is not kept, so at() and checkDistinct() compare only files
        // that could be identified.
        if (const auto id = identityOf (file))
            files.push_back ({ *id, file, track });
    }

    /** The input file leads to, or nullptr. */
    const juce::File* at (const juce::File& file) const
    {
        // The identity of the asked path is taken once and compared with the stored ones; a path
        // that has none leads to no input. The pointer points into files, so it holds only until
        // the next add().
        if (const auto id = identityOf (file))
            for (const auto& input : files)
                if (input.id == *id)
                    return &input.file;
        return nullptr;
    }

    /** One recording in two tracks (the same name, a link, another spelling) would be mixed as
        two mics. A session's track may play it in several regions; the refusal names the tracks
        of a session, the files of a command line. */
    bool checkDistinct (const parlohost::Session& session, bool sessionFile, juce::String& error) const
    {
        // Starting j at i + 1 visits each pair once and never compares an entry with itself. The
        // first clash found is the one reported.
        for (size_t i = 0; i < files.size(); ++i)
            for (size_t j = i + 1; j < files.size(); ++j)
            {
                const auto &a = files[i], &b = files[j];
                // Equal identities within one track are allowed: that is one track playing the
                // recording through more than one path.
                if (a.id != b.id || a.track == b.track)
                    continue;
                const auto path = [] (const Input& input) { return "'" + input.file.getFullPathName() + "'"; };
                if (! sessionFile)
                    error = path (a) + " and " + path (b) + " are the same recording; give each mic once.";
                else
                    error = "The tracks " + numberAndName (session, a.track) + " and " + numberAndName (session, b.track)
                            + (a.file == b.file ? " both play " + path (a) : " play " + path (a) + " and " + path (b) + ", the same recording")
                            + "; give each recording one track.";
                return false;
            }
        return true;
    }

private:
    // The identity is kept beside the file so that lookups need not ask for it again; the file
    // gives the spelling for the messages, and track is an index into session.tracks.
    struct Input
    {
        FileIdentity id;
        juce::File file;
        size_t track;
    };

    /** "2 ('Guest')", or "2" for a track without a name. */
    static juce::String numberAndName (const parlohost::Session& session, size_t t)
    {
        // t counts from 0 and the message from 1, so index 1 reads as track 2.
        const auto& name = session.tracks[t].name;
        return juce::String ((int) t + 1) + (name.has_value() ? " ('" + juce::String::fromUTF8 (name->c_str()) + "')" : juce::String());
    }

    std::vector<Input> files;
};

// Equal paths are enough, which also covers two outputs that do not exist yet. Otherwise both must
// have an identity: without the has_value() test two files lacking one would compare as equal,
// since two empty optionals are equal.
bool sameFile (const juce::File& a, const juce::File& b)
{
    return a == b || (identityOf (a).has_value() && identityOf (a) == identityOf (b));
}

// Fills plan.session from the session file or from the listed files, adds the music to it and
// reports through musicTracks how many tracks that made. Those tracks stay in the session through
// the following steps, so they get targets and are checked as inputs like the mics.
bool openSession (const MixOptions& o, MixPlan& plan, Progress& progress, int& musicTracks, juce::String& error)
{
    auto& session = plan.session;
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    parlohost::SessionOpening how;
    how.rate = o.rate;
    how.progress = [&] (const juce::String& fileName, double fraction)
    {
        progress.fraction ("decoding " + fileName.toStdString(), fraction);
    };
    if (! o.sessionFile.empty())
    {
        if (! parlohost::Session::fromSessionFile (cwd.getChildFile (o.sessionFile), session, error, how))
            return false;
    }
    else
    {
        juce::StringArray paths;
        for (const auto& f : o.files)
            paths.add (f);
        if (! parlohost::Session::fromFiles (paths, session, error, how))
            return false;
    }
    // The comma expression stores the sentence in error and then returns false; the same form is
    // used further down.
    if (std::string why; ! gatherMusic (o.music, session, musicTracks, why))
        return error = why, false;
    // This assignment replaces the whole list, so it has to come before gatherInputs, which
    // appends its own warnings.
    plan.warnings = session.warnings;
    // The rate is taken from the opened session, not from the option, because the option may be 0.
    // Lengths, tags and the MP3's bitrate check all use this value.
    plan.rate = session.sampleRate;

    // Music does not count as a mic: two mics and one music track give 3 - 1 = 2 and pass, one mic
    // and one music track give 1 and are refused.
    if (session.tracks.size() - (size_t) musicTracks < 2)
    {
        error = "Parlo mixes two or more mics, one file per person; it was given one.";
        return false;
    }
    return true;
}

/** The input files, the mix's width and what the person should hear about the inputs. */
bool gatherInputs (const MixOptions& o, MixPlan& plan, InputFiles& inputs, juce::String& error)
{
    // Audio may be shared by several regions or tracks. This set makes the notes on resampling and
    // channels appear once per audio, while the one below lets a file count once for each track
    // that plays it, which checkDistinct needs to see a recording used in two tracks.
    std::set<const parlohost::SessionAudio*> distinct;
    std::set<std::pair<size_t, const parlohost::SessionAudio*>> played; // by track
    for (size_t t = 0; t < plan.session.tracks.size(); ++t)
    {
        for (const auto& region : plan.session.tracks[t].regions)
        {
            // Null when the region's audio is not an AudioFile; it then has no path to compare
            // with, but still counts for the width of the mix.
            const auto* file = dynamic_cast<const parlohost::AudioFile*> (region.audio.get());
            if (file != nullptr && played.emplace (t, file).second)
                inputs.add (file->file, t);
            if (! distinct.insert (region.audio.get()).second)
                continue;
            if (file != nullptr && file->resampled)
                plan.resampled.push_back (region.audio->name + " from " + juce::String (file->fileSampleRate).toStdString() + " Hz");
            // The width only grows, from 1 up to at most 2: a mono and a six-channel input give
            // max(1, min(2, 6)) = 2.
            plan.mixChannels = std::max (plan.mixChannels, std::min (2, region.audio->numChannels));
            if (region.audio->numChannels >= 2 && plan.stereoInput.empty())
                plan.stereoInput = region.audio->name;
            if (region.audio->numChannels > 2)
                plan.warnings.push_back ("'" + region.audio->name + "' has " + std::to_string (region.audio->numChannels)
                                         + " channels; its track plays the first two.");
        }
    }
    // An asked width replaces the one found, in either direction, so this must follow the loop.
    // stereoInput keeps its name even when the mix is asked to be mono.
    if (o.channels != 0)
        plan.mixChannels = o.channels;
    return inputs.checkDistinct (plan.session, ! o.sessionFile.empty(), error);
}

/** The output folder and one file in it per track, then the mix. */
bool planTargets (const MixOptions& o, MixPlan& plan, const InputFiles& inputs, juce::String& error)
{
    // getChildFile resolves a relative folder against the working directory and takes an absolute
    // one as it is.
    plan.outDir = juce::File::getCurrentWorkingDirectory().getChildFile (o.outDir);
    if (const auto* input = inputs.at (plan.outDir))
    {
        error = "The output folder '" + plan.outDir.getFullPathName() + "' is the input file '" + input->getFullPathName() + "'.";
        return false;
    }
    if (const auto kind = kindOf (plan.outDir); kind == PathKind::regularFile || kind == PathKind::other)
    {
        error = "The output folder '" + plan.outDir.getFullPathName() + "' is a file.";
        return false;
    }

    // Holds names in lower case, so that 'Anna' and 'anna' clash here even where the disk would
    // keep them apart; on a disk that ignores case one would replace the other.
    std::set<juce::String> names;
    for (size_t t = 0; t < plan.session.tracks.size(); ++t)
    {
        auto name = trackFileName (plan.session.tracks[t].name.value_or (""), names);
        if (name.isEmpty())
            name = "track " + juce::String ((int) t + 1);
        // The name is reserved for the sum of all tracks, in any mixture of upper and lower case.
        if (name.equalsIgnoreCase ("mix"))
        {
            error = "The track '" + name + "' would be written to mix" + fileExtension (o.format) + ", where the sum of all tracks goes; rename the input"
                    " or name the track in a session file.";
            return false;
        }
        if (! names.insert (name.toLowerCase()).second)
        {
            error = "Two tracks would be written to the same file '" + name + fileExtension (o.format) + "'; rename one of the inputs.";
            return false;
        }
        plan.targets.push_back (plan.outDir.getChildFile (name + fileExtension (o.format)));
    }
    // The mix goes last, so targets[t] belongs to track t and the final entry is the mix. Code
    // that walks the tracks by index relies on this order.
    plan.targets.push_back (plan.outDir.getChildFile (juce::String ("mix") + fileExtension (o.format)));
    for (const auto& target : plan.targets)
    {
        if (const auto* input = inputs.at (target))
        {
            error = "Writing '" + target.getFullPathName() + "' would overwrite the input '" + input->getFullPathName()
                    + "'; choose another --out folder.";
            return false;
        }
        if (kindOf (target) == PathKind::folder)
        {
            error = "'" + target.getFullPathName() + "' is a folder, so the track cannot be written there.";
            return false;
        }
    }
    return true;
}

/** Lead marks name tracks; a name that matches none is a slip worth a word, not silence. */
bool checkLeads (const MixOptions& o, const parlohost::Session& session, juce::String& error)
{
    for (const auto& lead : o.leads)
    {
        // The track's name is cleaned before it is compared, the lead is taken as it stands. A
        // track without a name can never match.
        const bool known = std::any_of (session.tracks.begin(), session.tracks.end(), [&lead] (const parlohost::TrackSpec& t)
        {
            return t.name.has_value() && liltara::cleanName (*t.name) == lead;
        });
        if (! known)
        {
            juce::StringArray trackNames;
            for (const auto& t : session.tracks)
                if (t.name.has_value())
                    trackNames.add ("'" + juce::String::fromUTF8 (t.name->c_str()) + "'");
            error = "There is no track called '" + juce::String::fromUTF8 (lead.c_str()) + "' to mark as a lead; the tracks are "
                    + trackNames.joinIntoString (", ") + ".";
            return false;
        }
    }
    return true;
}

// The end of the last region in samples at the given rate, or 0 without regions. The end is
// rounded up so that a region stopping between two samples keeps its tail.
int64_t sessionSamples (const parlohost::Session& session, double rate)
{
    int64_t total = 0;
    for (const auto& track : session.tracks)
        for (const auto& region : track.regions)
        {
            const double length = (double) region.audio->numSamples / region.audio->sampleRate;
            // A negative duration means up to the end of the audio. With 10 s of audio, offset 1
            // and start 2, the region lasts 9 s and ends at 11 s, which is 528000 samples at 48000
            // Hz.
            const double duration = region.duration >= 0.0 ? region.duration : std::max (0.0, length - region.offset);
            total = std::max (total, (int64_t) std::ceil ((region.start + duration) * rate));
        }
    return total;
}

/** The state, the picture, the who-talks-when files and the MP3: none of them an input, a
    track, a folder or another of them. */
bool planOwnFiles (const MixOptions& o, MixPlan& plan, const InputFiles& inputs, juce::String& error)
{
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    // Compares one file with the inputs and with plan.targets, so planTargets must have run. A
    // regular file already at the path is accepted, which the state file needs because it is also
    // read.
    auto checkOwnFile = [&] (const juce::File& file, const juce::String& what) -> bool
    {
        const auto path = file.getFullPathName();
        if (const auto* input = inputs.at (file))
        {
            error = what + " '" + path + "' is the input '" + input->getFullPathName() + "'; choose another file.";
            return false;
        }
        for (const auto& target : plan.targets)
            if (sameFile (file, target))
            {
                error = what + " '" + path + "' is one of the mixed tracks; choose another file.";
                return false;
            }
        switch (kindOf (file))
        {
            case PathKind::folder: error = "'" + path + "' is a folder; " + what.toLowerCase() + " must be a file."; return false;
            case PathKind::other: error = "'" + path + "' is not a regular file (a device or a pipe); " + what.toLowerCase() + " must be one."; return false;
            default: return true;
        }
    };
    if (! o.stateFile.empty())
    {
        plan.stateFile = cwd.getChildFile (o.stateFile);
        if (! checkOwnFile (plan.stateFile, "The state file"))
            return false;
    }
    if (! o.picture.empty())
    {
        plan.picture = cwd.getChildFile (o.picture);
        if (! checkOwnFile (plan.picture, "The picture"))
            return false;
        if (sameFile (plan.picture, plan.stateFile))
        {
            error = "The picture and the state file are the same file '" + plan.picture.getFullPathName() + "'.";
            return false;
        }
    }
    for (const auto& [name, kind] : { std::pair (o.labels, "labels"), std::pair (o.rttm, "rttm"), std::pair (o.cues, "cues") })
    {
        if (name.empty())
            continue;
        const auto file = cwd.getChildFile (juce::String::fromUTF8 (name.c_str()));
        if (! checkOwnFile (file, "The " + juce::String (kind) + " file"))
            return false;
        // The MP3's path is worked out from the option here because plan.mp3 is set only after
        // this loop.
        for (const auto& other : std::vector<juce::File> { plan.stateFile, plan.picture, cwd.getChildFile (o.mixMp3) })
            if (sameFile (file, other))
                return error = "The " + juce::String (kind) + " file '" + file.getFullPathName() + "' is also given for another output.", false;
        // turnFiles holds the files accepted in earlier rounds, so the RTTM is compared with the
        // labels and the cues with both.
        for (const auto& [taken, _] : plan.turnFiles)
            if (file == taken)
                return error = "The labels, RTTM and cue files must be three files; '" + file.getFullPathName() + "' is given twice.", false;
        plan.turnFiles.emplace_back (file, kind);
    }
    if (! o.mixMp3.empty())
    {
        plan.mp3 = cwd.getChildFile (o.mixMp3);
        if (! checkOwnFile (plan.mp3, "The MP3"))
            return false;
        // An empty juce::File stands for an output that was not asked for, and is skipped.
        for (const auto& other : { plan.stateFile, plan.picture })
            if (other != juce::File() && sameFile (plan.mp3, other))
            {
                error = "The MP3 '" + plan.mp3.getFullPathName() + "' is also given as the state file or the picture.";
                return false;
            }
        // Needs the session's rate and the final width of the mix, both settled by the earlier
        // steps.
        if (const auto why = mp3BitrateError (o.bitrate, plan.rate, plan.mixChannels); ! why.empty())
        {
            error = why;
            return false;
        }
    }
    return true;
}

} // namespace

// Adds up the bytes of the track files and the mix, then those of the kept copies that do not fit
// in memory, and compares the sum with the free space. Two tracks written as mono and a mono mix,
// one hour at 48000 Hz in 24 bits, take 3 * 172800000 * 3 = 1555200000 bytes.
bool checkDiskRoom (const MixOptions& o, MixPlan& plan, int64_t memory, int64_t diskFree, juce::String& error)
{
    // FLAC is counted as 24-bit: speech rarely packs below two thirds of it, silence much smaller.
    const int bytesPerSample = o.format == SampleFormat::pcm16 ? 2 : o.format == SampleFormat::float32 ? 4 : 3;
    int64_t channels = 0;
    for (const auto& track : plan.session.tracks)
    {
        // Starts at 1, so a track without regions still counts as one channel; wider audio counts
        // as two.
        int c = 1;
        for (const auto& region : track.regions)
            c = std::max (c, std::min (2, region.audio->numChannels));
        channels += writtenChannels (c, plan.mixChannels);
    }
    // Kept before the mix's channels are added, because only the tracks are held between two
    // passes.
    const auto trackChannels = channels;
    channels += plan.mixChannels;
    auto needed = channels * plan.totalSamples * bytesPerSample;

    // What is kept as float on the way, in the order it is made: the mics cleaned by --denoise,
    // then the tracks between two passes. Each is held in memory when it fits, else on this disk.
    std::vector<int64_t> kept;
    if (o.denoise)
        for (const auto& audio : audiosToClean (plan.session))
            kept.push_back (cleanedBytes (*audio));
    // Marks where the cleaned mics end in kept; the entry for the tracks between passes, if there
    // is one, comes after them and is the last.
    const auto cleaned = kept.size();
    // Four bytes per sample whatever the output format, as these tracks are kept as float.
    if (plan.twoPasses (o))
        kept.push_back (trackChannels * plan.totalSamples * 4);
    const auto inMemory = keptInMemory (kept, memory);
    plan.cleanedInMemory.assign (inMemory.begin(), inMemory.begin() + (std::ptrdiff_t) cleaned);
    // back() is read only with two passes, when kept has at least the entry just added; without
    // them the list may be empty.
    plan.passInMemory = plan.twoPasses (o) && inMemory.back();
    int64_t cleanedOnDisk = 0;
    for (size_t i = 0; i < kept.size(); ++i)
        if (! inMemory[i])
        {
            // Every copy left out of memory adds to the need, but only the cleaned mics go into
            // cleanedOnDisk, which serves the message alone.
            needed += kept[i];
            cleanedOnDisk += i < cleaned ? kept[i] : 0;
        }

    // An exact fit passes.
    if (diskFree > 0 && needed > diskFree)
    {
        const auto size = [] (int64_t bytes) { return juce::File::descriptionOfSizeInBytes (bytes); };
        error = "The tracks and the mix need about " + size (needed)
                + (cleanedOnDisk > 0 ? " (" + size (cleanedOnDisk) + " of it the mics cleaned by --denoise, too large for memory)" : juce::String())
                + ", but the disk of '" + plan.outDir.getFullPathName() + "' has " + size (diskFree) + " free.";
        return false;
    }
    return true;
}

// The calls are joined by ||, so the first failure stops the rest and its sentence stays in error.
// The order matters: planTargets needs the inputs that gatherInputs collects, and both need the
// opened session.
bool planMix (const MixOptions& o, MixPlan& plan, Progress& progress, juce::String& error)
{
    int musicTracks = 0;
    InputFiles inputs;
    if (! openSession (o, plan, progress, musicTracks, error) || ! gatherInputs (o, plan, inputs, error)
        || ! planTargets (o, plan, inputs, error) || ! checkLeads (o, plan.session, error))
        return false;
    // Must come before the tags, which are given the length in seconds, and before the disk check,
    // which multiplies by it.
    plan.totalSamples = sessionSamples (plan.session, plan.rate);
    if (! planOwnFiles (o, plan, inputs, error))
        return false;

    std::string why;
    if (! resolveTags (o.tags, plan.session.episode, plan.session.folder, (double) plan.totalSamples / plan.rate, plan.tags, why))
        return error = why, false;
    // plan.mp3 is known only after planOwnFiles; an empty one means that no MP3 was asked for.
    if (plan.tags.any() && plan.mp3 == juce::File() && o.format != SampleFormat::flac24)
        return error = "Tags go into the MP3 and into a FLAC mix; give --mix-mp3 FILE.mp3 or --format flac.", false;
    // The split waits until the targets are planned, so that every music track already has its
    // file among them.
    plan.music = splitMusic (plan.session, musicTracks); // planned as tracks; played by parlo, not the plug-in
    return checkDiskRoom (o, plan, memoryAvailable(), bytesFreeFor (plan.outDir), error);
}
} // namespace parloapp
