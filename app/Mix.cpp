#include "app/Mix.h"

#include "app/Commands.h"
#include "app/Denoiser.h"
#include "app/FileChecks.h"
#include "app/Loudness.h"
#include "app/MixChannels.h"
#include "app/OutputTransaction.h"
#include "app/OutputWriter.h"
#include "app/PassTracks.h"
#include "app/Progress.h"
#include "app/Picture.h"
#include "app/TalkTurns.h"
#include "app/TrackFileName.h"
#include "app/WrittenFiles.h"
#include "dsp/RumbleFilter.h"
#include "host/AudioFile.h"
#include "base/Numbers.h"
#include "base/SettingsLimits.h"
#include "engine/LiltDocumentController.h"
#include "engine/Pieces.h"
#include "host/SessionHost.h"
#include "plugin/AutoSettings.h"
#include "plugin/PluginContext.h"
#include "plugin/PluginProcessor.h"

#include <barrier>
#include <chrono>
#include <functional>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <limits>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace parloapp
{
const char* const mixHelp =
    "Usage: parlo mix [options] FILE... --out DIR\n"
    "       parlo mix [options] --session SESSION.json --out DIR\n"
    "\n"
    "Mixes one mic file per person the way the Parlo plug-in plays them in a workstation:\n"
    "every track is rendered by its own instance, turned down while others talk.\n"
    "Writes DIR/NAME.wav for every track (NAME is the file's name without extension) and\n"
    "DIR/mix.wav, the sum of all tracks. Reads WAV, AIFF, FLAC, MP3, M4A/AAC, Ogg and\n"
    "whatever else ffmpeg decodes; files at another sample rate than the session's are\n"
    "resampled.\n"
    "\n"
    "Options (they apply to this run; your saved defaults stay as they are):\n"
    "  --out DIR           the folder to write to (required; created if missing)\n"
    "  --range DB          Turn down others: how far the other mics go down while someone\n"
    "                      talks, 3 to 24 dB\n"
    "  --between DB        Between talkers: where the other mics sit in pauses, -24 to 0 dB\n"
    "  --threshold DB      Speech starts at: how far above its own noise a mic must be to\n"
    "                      count as talking, 4 to 24 dB\n"
    "  --fade MS           Fade time when the talker changes, 100 to 2000 ms\n"
    "  --remove-bleed      subtract each voice's measured bleed from the other mics\n"
    "  --lead NAME         mark a lead mic, which wins close calls (repeatable; NAME is a\n"
    "                      track's name)\n"
    "  --auto              choose the threshold and turn-down from the recordings; the\n"
    "                      settings you give yourself are kept\n"
    "  --loudness LUFS     bring the mix to this integrated loudness (EBU R128): -16 for\n"
    "                      stereo podcasts, -19 for mono, -23 for broadcast; 'podcast' takes\n"
    "                      -16 or -19 by the mix's channels; every track gets the same gain,\n"
    "                      so the tracks still add up to the mix\n"
    "  --music FILE        a music track (a bed, a jingle): never taken for a talker, at unity\n"
    "                      while nobody talks, ducked under speech (repeatable; in a session\n"
    "                      file, a track of \"kind\": \"music\")\n"
    "  --duck DB           how far music goes down under speech, 0 to 40 dB (default 12)\n"
    "  --labels FILE       who talks when as an Audacity label track (start, end, talker)\n"
    "  --rttm FILE         the same as RTTM, for diarisation tools\n"
    "  --cues FILE         the same as WebVTT cues with the talker's name per turn\n"
    "  --highpass HZ       a rumble filter on every mic (24 dB per octave), 20 to 300 Hz;\n"
    "                      80 takes off rumble and handling noise and leaves voices\n"
    "  --denoise           take steady noise (hiss, fans, air conditioning) out of every mic\n"
    "                      before anything else hears it\n"
    "  --channels C        mono or stereo: the mix's channels (default: stereo when any input\n"
    "                      is); in a mono mix stereo tracks are folded to mono\n"
    "  --true-peak DBTP    the true-peak ceiling with --loudness or --level-voices, kept by a\n"
    "                      look-ahead limiter, -20 to 0 (default -1)\n"
    "  --level-voices      bring every talker to the same speech loudness, measured where\n"
    "                      each one talks alone\n"
    "  --format F          sample format of the written files: 16 (dithered), 24 (default),\n"
    "                      float, or flac (24-bit FLAC)\n"
    "  --mix-mp3 FILE.mp3  also write the mix as an MP3 at a constant bit rate\n"
    "  --bitrate KBPS      the MP3's bit rate (default 128 for a mono mix, 192 for stereo)\n"
    "  --title TEXT, --artist TEXT (the show or host), --album TEXT, --episode N,\n"
    "  --date YYYY-MM-DD, --comment TEXT\n"
    "                      tags for the MP3 (ID3v2.4) and a FLAC mix (Vorbis comments); a\n"
    "                      session file's \"episode\" object gives them too\n"
    "  --artwork FILE      cover art, a PNG or JPEG image\n"
    "  --chapters FILE     chapter marks, one a line: HH:MM:SS[.mmm] Title\n"
    "  --state FILE        read the document's settings and lead marks from FILE before the\n"
    "                      run (when it exists) and store them there afterwards; only a\n"
    "                      Parlo state (at most 1 MiB) is read or written over\n"
    "  --rate HZ           the session's sample rate (default: the highest among the files)\n"
    "  --picture FILE.png  also write a picture of the first track's window\n"
    "  --dark              draw the picture in the dark theme\n"
    "  --realtime          render through the real-time path, as a live host would\n"
    "  --live              mix live instead: one unbound instance per track, linked as in a\n"
    "                      workstation without ARA, fed block by block (latency compensated)\n"
    "  --block SAMPLES     the block size the instances are called with, 16 to 16384\n"
    "                      (default 4096, or 512 with --live)\n"
    "  --quiet             no progress on standard error\n"
    "  --help              this text\n"
    "  --                  everything after it is a file, even a name that starts with '-'\n";

namespace
{
bool parseNumber (const std::string& text, float& value)
{
    const auto number = lilt::parseNumber (juce::String (text));
    value = (float) number.value_or (0.0);
    return number.has_value() && std::isfinite (value);
}

/** A writer's sentence, ended with the promise every failure keeps. */
juce::String nothingWritten (std::string sentence)
{
    while (! sentence.empty() && (sentence.back() == '.' || sentence.back() == ' '))
        sentence.pop_back();
    return juce::String (sentence) + "; nothing was written.";
}

std::string oneDecimal (float v)
{
    std::ostringstream s;
    s << std::fixed << std::setprecision (1) << v;
    return s.str();
}

std::string seconds (double s)
{
    std::ostringstream out;
    out << std::fixed << std::setprecision (s < 10.0 ? 2 : 1) << s << " s";
    return out.str();
}

std::string clockTime (double s)
{
    const auto total = (int64_t) std::llround (s);
    char text[32];
    if (total >= 3600)
        std::snprintf (text, sizeof text, "%d:%02d:%02d", (int) (total / 3600), (int) (total / 60 % 60), (int) (total % 60));
    else
        std::snprintf (text, sizeof text, "%d:%02d", (int) (total / 60), (int) (total % 60));
    return text;
}

using Clock = std::chrono::steady_clock;

double since (Clock::time_point t)
{
    return std::chrono::duration<double> (Clock::now() - t).count();
}

} // namespace

bool parseMixOptions (const std::vector<std::string>& args, MixOptions& o, std::string& error)
{
    auto needValue = [&] (size_t& i, std::string& value) -> bool
    {
        if (i + 1 >= args.size())
        {
            error = "The option " + args[i] + " needs a value.";
            return false;
        }
        value = args[++i];
        return true;
    };

    // A file option given twice would silently lose one of the two.
    auto needOnce = [&] (size_t& i, std::string& value) -> bool
    {
        if (! value.empty())
        {
            error = "The option " + args[i] + " is given twice; give it once.";
            return false;
        }
        return needValue (i, value);
    };
    bool truePeakGiven = false;

    // The settings' options, with the limits every setting from a file is checked against too.
    const std::pair<const char*, std::optional<float>*> settingOptions[] = {
        { "--range", &o.range }, { "--between", &o.between }, { "--threshold", &o.threshold }, { "--fade", &o.fade }
    };

    // The episode's tags, each taken as it is given.
    const std::pair<const char*, std::string*> tagOptions[] = {
        { "--title", &o.tags.title }, { "--artist", &o.tags.artist }, { "--album", &o.tags.album }, { "--episode", &o.tags.episode },
        { "--date", &o.tags.date },   { "--comment", &o.tags.comment }, { "--artwork", &o.tags.artwork }, { "--chapters", &o.tags.chapters },
        { "--labels", &o.labels },    { "--rttm", &o.rttm },          { "--cues", &o.cues }
    };

    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i)
    {
        const auto& a = args[i];
        std::string value;

        if (optionsEnded)
        {
            o.files.push_back (a);
            continue;
        }
        if (a == "--")
        {
            optionsEnded = true; // everything after is a file, even a name that starts with '-'
            continue;
        }
        if (a == "--help" || a == "-h")
        {
            o.help = true;
            return true;
        }

        const auto limit = std::find_if (lilt::settingLimits().begin(), lilt::settingLimits().end(),
                                         [&] (const lilt::SettingLimit& l) { return a == l.option; });
        const auto tag = std::find_if (std::begin (tagOptions), std::end (tagOptions), [&] (const auto& t) { return a == t.first; });
        if (tag != std::end (tagOptions))
        {
            if (! needValue (i, *tag->second))
                return false;
        }
        else if (limit != lilt::settingLimits().end())
        {
            float v = 0.0f;
            if (! needValue (i, value))
                return false;
            if (! parseNumber (value, v) || ! lilt::withinLimit (*limit, v))
            {
                error = std::string ("The option ") + limit->option + " takes a number from " + juce::String (limit->lo).toStdString()
                        + " to " + juce::String (limit->hi).toStdString() + " " + limit->unit + ", not '" + value + "'.";
                return false;
            }
            for (const auto& [option, target] : settingOptions)
                if (a == option)
                    *target = v;
        }
        else if (a == "--out")
        {
            if (! needOnce (i, o.outDir))
                return false;
        }
        else if (a == "--session")
        {
            if (! needOnce (i, o.sessionFile))
                return false;
        }
        else if (a == "--state")
        {
            if (! needOnce (i, o.stateFile))
                return false;
        }
        else if (a == "--picture")
        {
            if (! needOnce (i, o.picture))
                return false;
        }
        else if (a == "--lead")
        {
            if (! needValue (i, value))
                return false;
            o.leads.push_back (value);
        }
        else if (a == "--format")
        {
            if (! needValue (i, value) || ! parseSampleFormat (value, o.format, error))
                return false;
        }
        else if (a == "--loudness")
        {
            float lufs = 0.0f;
            if (! needValue (i, value) || (value != "podcast" && ! parseLoudnessTarget (value, lufs, error)))
                return false;
            o.loudness = lufs; // for "podcast", set once the mix's width is known
            o.podcastLoudness = value == "podcast";
        }
        else if (a == "--music")
        {
            if (! needValue (i, value))
                return false;
            o.music.push_back (value);
        }
        else if (a == "--duck")
        {
            if (! needValue (i, value) || ! parseNumber (value, o.duckDb) || o.duckDb < 0.0f || o.duckDb > 40.0f)
            {
                error = "The option --duck takes a number from 0 to 40 dB, not '" + value + "'.";
                return false;
            }
        }
        else if (a == "--highpass")
        {
            if (! needValue (i, value) || ! parseNumber (value, o.highpassHz) || o.highpassHz < 20.0f || o.highpassHz > 300.0f)
            {
                error = "The option --highpass takes a corner from 20 to 300 Hz (80 takes off rumble and handling noise), not '" + value + "'.";
                return false;
            }
        }
        else if (a == "--channels")
        {
            if (! needValue (i, value) || ! parseMixChannels (value, o.channels, error))
                return false;
        }
        else if (a == "--true-peak")
        {
            if (! needValue (i, value) || ! parseTruePeakCeiling (value, o.truePeak, error))
                return false;
            truePeakGiven = true;
        }
        else if (a == "--bitrate")
        {
            if (! needValue (i, value) || ! parseMp3Bitrate (value, o.bitrate, error))
                return false;
        }
        else if (a == "--mix-mp3")
        {
            if (! needOnce (i, o.mixMp3))
                return false;
            if (! juce::File::createFileWithoutCheckingPath (o.mixMp3).hasFileExtension ("mp3"))
            {
                error = "The option --mix-mp3 takes a file name that ends in .mp3, not '" + o.mixMp3 + "'.";
                return false;
            }
        }
        else if (a == "--level-voices")
            o.levelVoices = true;
        else if (a == "--denoise")
            o.denoise = true;
        else if (a == "--rate")
        {
            if (! needValue (i, value))
                return false;
            float v = 0.0f;
            if (! parseNumber (value, v) || v < 8000.0f || v > 384000.0f)
            {
                error = "The option --rate takes a sample rate from 8000 to 384000 Hz, not '" + value + "'.";
                return false;
            }
            o.rate = v;
        }
        else if (a == "--remove-bleed")
            o.removeBleed = true;
        else if (a == "--auto")
            o.autoSettings = true;
        else if (a == "--dark")
            o.dark = true;
        else if (a == "--realtime")
            o.realtime = true;
        else if (a == "--live")
            o.live = true;
        else if (a == "--block")
        {
            float v = 0.0f;
            if (! needValue (i, value))
                return false;
            if (! parseNumber (value, v) || v < 16.0f || v > 16384.0f || v != std::floor (v))
            {
                error = "The option --block takes a whole number of samples from 16 to 16384, not '" + value + "'.";
                return false;
            }
            o.blockSize = (int) v;
        }
        else if (a == "--quiet")
            o.quiet = true;
        else if (a.size() > 1 && a[0] == '-' && a != "-")
        {
            error = "Unknown option '" + a + "'; run 'parlo mix --help' for the options.";
            return false;
        }
        else
            o.files.push_back (a);
    }

    if (o.outDir.empty())
        error = "Say where to write the mix with --out DIR.";
    else if (! o.sessionFile.empty() && ! o.files.empty())
        error = "Give either mic files or --session, not both.";
    else if (o.sessionFile.empty() && o.files.empty())
        error = "Give the mic files to mix, one per person.";
    else if (o.bitrate > 0 && o.mixMp3.empty())
        error = "The option --bitrate sets the bit rate of the MP3; give --mix-mp3 FILE.mp3 too.";
    else if (truePeakGiven && ! o.loudness.has_value() && ! o.levelVoices)
        error = "The option --true-peak sets the ceiling of --loudness or --level-voices; give one of them too.";
    return error.empty();
}

namespace
{
//==============================================================================
// Step 1: the session, its checks and the files it will write. Nothing is written until every
// check passes.
struct MixPlan
{
    parlohost::Session session;
    std::vector<juce::File> inputs;
    double rate = 0.0;
    juce::File outDir;
    std::vector<juce::File> targets;   // one per track, then the mix
    juce::File stateFile, picture, mp3;
    int mixChannels = 1;               // the widest track's (one or two), or as asked
    std::string stereoInput;           // the first stereo input, which makes the mix stereo
    EpisodeTags tags;                  // checked, artwork and chapters read
    std::vector<MusicTrack> music;     // the tracks after the mics' (targets in this order too)
    std::vector<std::pair<juce::File, std::string>> turnFiles; // who talks when: the file, its kind
    int64_t totalSamples = 0;
    std::vector<std::string> warnings; // for the person, before the mix starts
    std::vector<std::string> resampled; // "NAME from N Hz", each file converted to the session's rate
    bool passInMemory = false;          // with two passes: the tracks between them fit in memory
};

bool planMix (const MixOptions& o, MixPlan& plan, Progress& progress, juce::String& error)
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
    int musicTracks = 0;
    if (std::string why; ! gatherMusic (o.music, session, musicTracks, why))
        return error = why, false;
    plan.warnings = session.warnings;
    plan.rate = session.sampleRate;

    if (session.tracks.size() - (size_t) musicTracks < 2)
    {
        error = "Parlo mixes two or more mics, one file per person; it was given one.";
        return false;
    }

    // Every input, by identity: an output, the state or the picture is compared with them by what
    // the path leads to, not by how it is spelt (links, "..", another spelling of one folder).
    std::vector<std::pair<FileIdentity, juce::File>> inputs;
    std::set<const parlohost::SessionAudio*> distinct;
    for (const auto& track : session.tracks)
    {
        for (const auto& region : track.regions)
        {
            if (! distinct.insert (region.audio.get()).second)
                continue;
            if (const auto* file = dynamic_cast<const parlohost::AudioFile*> (region.audio.get()))
            {
                plan.inputs.push_back (file->file);
                if (const auto id = identityOf (file->file))
                    inputs.emplace_back (*id, file->file);
                if (file->resampled)
                    plan.resampled.push_back (region.audio->name + " from " + juce::String (file->fileSampleRate).toStdString() + " Hz");
            }
            plan.mixChannels = std::max (plan.mixChannels, std::min (2, region.audio->numChannels));
            if (region.audio->numChannels >= 2 && plan.stereoInput.empty())
                plan.stereoInput = region.audio->name;
            if (region.audio->numChannels > 2)
                plan.warnings.push_back ("'" + region.audio->name + "' has " + std::to_string (region.audio->numChannels)
                                         + " channels; its track plays the first two.");
        }
    }
    if (o.channels != 0)
        plan.mixChannels = o.channels;
    // One recording reached by two paths (a link, another spelling) would be mixed as two mics.
    for (size_t i = 0; o.sessionFile.empty() && i < inputs.size(); ++i)
        for (size_t j = i + 1; j < inputs.size(); ++j)
            if (inputs[i].first == inputs[j].first)
            {
                error = "'" + inputs[i].second.getFullPathName() + "' and '" + inputs[j].second.getFullPathName()
                        + "' are the same recording; give each mic once.";
                return false;
            }

    auto inputAt = [&inputs] (const juce::File& file) -> const juce::File*
    {
        if (const auto id = identityOf (file))
            for (const auto& [inputId, input] : inputs)
                if (inputId == *id)
                    return &input;
        return nullptr;
    };

    plan.outDir = cwd.getChildFile (o.outDir);
    if (const auto* input = inputAt (plan.outDir))
    {
        error = "The output folder '" + plan.outDir.getFullPathName() + "' is the input file '" + input->getFullPathName() + "'.";
        return false;
    }
    if (const auto kind = kindOf (plan.outDir); kind == PathKind::regularFile || kind == PathKind::other)
    {
        error = "The output folder '" + plan.outDir.getFullPathName() + "' is a file.";
        return false;
    }

    std::set<juce::String> names;
    for (size_t t = 0; t < session.tracks.size(); ++t)
    {
        auto name = trackFileName (session.tracks[t].name.value_or (""), names);
        if (name.isEmpty())
            name = "track " + juce::String ((int) t + 1);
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
    plan.targets.push_back (plan.outDir.getChildFile (juce::String ("mix") + fileExtension (o.format)));
    for (const auto& target : plan.targets)
    {
        if (const auto* input = inputAt (target))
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

    // Lead marks name tracks; a name that matches none is a slip worth a word, not silence.
    for (const auto& lead : o.leads)
    {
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

    for (const auto& track : session.tracks)
        for (const auto& region : track.regions)
        {
            const double length = (double) region.audio->numSamples / region.audio->sampleRate;
            const double duration = region.duration >= 0.0 ? region.duration : std::max (0.0, length - region.offset);
            plan.totalSamples = std::max (plan.totalSamples, (int64_t) std::ceil ((region.start + duration) * plan.rate));
        }

    auto checkOwnFile = [&] (const juce::File& file, const juce::String& what) -> bool
    {
        const auto path = file.getFullPathName();
        if (const auto* input = inputAt (file))
        {
            error = what + " '" + path + "' is the input '" + input->getFullPathName() + "'; choose another file.";
            return false;
        }
        for (const auto& target : plan.targets)
            if (identityOf (file).has_value() ? identityOf (file) == identityOf (target) : file == target)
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
        if (plan.picture == plan.stateFile || (identityOf (plan.picture).has_value() && identityOf (plan.picture) == identityOf (plan.stateFile)))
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
        for (const auto& other : std::vector<juce::File> { plan.stateFile, plan.picture, cwd.getChildFile (o.mixMp3) })
            if (file == other || (identityOf (file).has_value() && identityOf (file) == identityOf (other)))
                return error = "The " + juce::String (kind) + " file '" + file.getFullPathName() + "' is also given for another output.", false;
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
        for (const auto& other : { plan.stateFile, plan.picture })
            if (other != juce::File() && (plan.mp3 == other || (identityOf (plan.mp3).has_value() && identityOf (plan.mp3) == identityOf (other))))
            {
                error = "The MP3 '" + plan.mp3.getFullPathName() + "' is also given as the state file or the picture.";
                return false;
            }
        if (const auto why = mp3BitrateError (o.bitrate, plan.rate, plan.mixChannels); ! why.empty())
        {
            error = why;
            return false;
        }
    }

    std::string why;
    if (! resolveTags (o.tags, session.episode, session.folder, (double) plan.totalSamples / plan.rate, plan.tags, why))
        return error = why, false;
    if (plan.tags.any() && plan.mp3 == juce::File() && o.format != SampleFormat::flac24)
        return error = "Tags go into the MP3 and into a FLAC mix; give --mix-mp3 FILE.mp3 or --format flac.", false;
    plan.music = splitMusic (session, musicTracks); // planned as tracks; played by parlo, not the plug-in

    // Room on the disk for every output, before hours of work are done for nothing.
    // FLAC is counted as 24-bit: speech rarely packs below two thirds of it, silence much smaller.
    const int bytesPerSample = o.format == SampleFormat::pcm16 ? 2 : o.format == SampleFormat::float32 ? 4 : 3;
    int64_t channels = 0;
    for (const auto& track : session.tracks)
    {
        int c = 1;
        for (const auto& region : track.regions)
            c = std::max (c, std::min (2, region.audio->numChannels));
        channels += writtenChannels (c, plan.mixChannels);
    }
    const auto trackChannels = channels;
    channels += plan.mixChannels;
    auto needed = channels * plan.totalSamples * bytesPerSample;
    if (o.loudness.has_value() || o.levelVoices)
    {
        // The tracks as float between the passes: in memory when they fit, else on this disk.
        const auto between = trackChannels * plan.totalSamples * 4;
        plan.passInMemory = passTracksFitInMemory (between);
        if (! plan.passInMemory)
            needed += between;
    }
    const auto available = bytesFreeFor (plan.outDir);
    if (available > 0 && needed > available)
    {
        error = "The tracks and the mix need about " + juce::File::descriptionOfSizeInBytes (needed) + ", but the disk of '"
                + plan.outDir.getFullPathName() + "' has " + juce::File::descriptionOfSizeInBytes (available) + " free.";
        return false;
    }
    return true;
}

//==============================================================================
// Step 2: what the command line asks of the document, over what a state file brought.
void applyOptions (const MixOptions& o, liltara::LiltDocumentController& dc)
{
    auto s = dc.getSettings();
    if (o.range) s.range2 = *o.range;
    if (o.between) s.idle2 = *o.between;
    if (o.threshold) s.threshold = *o.threshold;
    if (o.fade) s.release2 = *o.fade;
    if (o.removeBleed) s.bleedOn = true;
    dc.setSettings (s);
    for (const auto& lead : o.leads)
        dc.setLead (lead, true);
}

//==============================================================================
// Step 4: every track rendered block by block, as a workstation bounces a project, on a fixed
// set of workers; after each chunk of blocks the tracks and their sum are written. With a
// loudness target or levelled voices the tracks are kept as float first (pass 1, PassTracks.h),
// the gains follow from what was measured, and a second pass writes the files (Loudness.h).
struct Outputs
{
    std::vector<std::unique_ptr<OutputWriter>> tracks; // the files, in the asked format
    std::unique_ptr<OutputWriter> mix, mp3;
    std::vector<std::unique_ptr<PassTrack>> pass1;     // the tracks as float, when a second pass follows

    bool twoPasses() const { return ! pass1.empty(); }

    /** One sentence when any output failed. */
    std::string firstError() const
    {
        for (const auto& t : pass1)
            if (! t->ok())
                return t->error();
        for (const auto& w : tracks)
            if (! w->ok())
                return w->error();
        for (auto* w : { mix.get(), mp3.get() })
            if (w != nullptr && ! w->ok())
                return w->error();
        return {};
    }
};

/** What pass 1 measures besides writing: the mix's loudness, each voice where it talks alone. */
struct Measures
{
    std::unique_ptr<LoudnessMeter> mix;
    std::vector<SoloSpeechMeter> voices;
};

struct RenderOutcome
{
    float mixPeak = 0.0f;
    double seconds = 0.0;
    // Loudness and voices, when asked for.
    std::vector<double> speechLufs;
    std::vector<float> voiceGainsDb;
    double lufsBefore = std::numeric_limits<double>::quiet_NaN(), lufsAfter = std::numeric_limits<double>::quiet_NaN(), rangeLu = 0.0;
    float maxReductionDb = 0.0f;
    bool silent = false;
    int liveLatency = -1; // samples, when mixed live
    int blockSize = 0;
    std::vector<std::pair<std::string, WrittenLoudness>> written; // the mix (and MP3) as read back
    Mp3CeilingOutcome mp3Ceiling;
    double checkingSeconds = -1.0; // reading the mix and the MP3 back; -1: not done
};

/** The files the tracks and the mix are written to, under temporary names: made before the long
    work starts, so a folder that cannot take them is known at once. */
bool openOutputs (const TrackSource& host, const MixPlan& plan, const MixOptions& o, Outputs& outputs, juce::String& error)
{
    const OutputFormat format { o.format, 0 };
    for (int t = 0; t < host.numTracks(); ++t)
        outputs.tracks.push_back (std::make_unique<OutputWriter> (plan.targets[(size_t) t], plan.rate, writtenChannels (host.channelsOf (t), plan.mixChannels), format));
    outputs.mix = std::make_unique<OutputWriter> (plan.targets.back(), plan.rate, plan.mixChannels, format);
    if (plan.mp3 != juce::File())
        outputs.mp3 = std::make_unique<OutputWriter> (plan.mp3, plan.rate, plan.mixChannels, OutputFormat { SampleFormat::mp3, o.bitrate });
    if (o.loudness.has_value() || o.levelVoices)
        for (int t = 0; t < host.numTracks(); ++t)
        {
            const auto name = plan.targets[(size_t) t].getFileNameWithoutExtension().toStdString();
            std::unique_ptr<PassTrack> track;
            if (plan.passInMemory)
                track = passTrackInMemory (writtenChannels (host.channelsOf (t), plan.mixChannels), plan.totalSamples, name);
            if (track == nullptr || ! track->ok())
                track = passTrackOnDisk (plan.outDir, writtenChannels (host.channelsOf (t), plan.mixChannels), plan.totalSamples, name);
            outputs.pass1.push_back (std::move (track));
        }
    error = outputs.firstError();
    return error.isEmpty();
}

/** Which steps each track's person talks alone, from the lanes of the track's sequence. */
std::vector<std::vector<char>> soloStepsOf (parlohost::SessionHost& host, const lilt::Lilts& lilts)
{
    std::vector<const lilt::Lane*> lanes;
    for (int t = 0; t < host.numTracks(); ++t)
    {
        const lilt::Lane* found = nullptr;
        for (const auto& lane : lilts.lanes)
            if (lane.key == host.sequence (t))
                found = &lane;
        if (found == nullptr && (size_t) t < lilts.lanes.size() && lilts.lanes.size() == (size_t) host.numTracks())
            found = &lilts.lanes[(size_t) t];
        lanes.push_back (found);
    }
    size_t steps = 0;
    for (const auto* lane : lanes)
        if (lane != nullptr)
            steps = std::max (steps, lane->speaking.size());
    std::vector<std::vector<char>> solo (lanes.size(), std::vector<char> (steps, 0));
    for (size_t j = 0; j < steps; ++j)
    {
        int talking = 0, who = -1;
        for (size_t t = 0; t < lanes.size(); ++t)
            if (lanes[t] != nullptr && j < lanes[t]->speaking.size() && lanes[t]->speaking[j] != 0)
            {
                ++talking;
                who = (int) t;
            }
        if (talking == 1)
            solo[(size_t) who][j] = 1;
    }
    return solo;
}

/** The tracks mixed live: each track's audio as it lies on the timeline (its instance in the
    host bypassed) fed to an unbound instance of its own, all of them in one room of this run,
    block by block in turn as a live host calls them. Their output is late by the latency they
    report; it is written from that many samples on, so the files line up with the inputs. */
class LiveTracks
{
public:
    LiveTracks (parlohost::SessionHost& hostToUse, const MixOptions& o, const lilt::Settings& settings, double rate, int blockSize)
        : host (hostToUse)
    {
        static std::atomic<int> runs { 0 };
        const auto scope = "parlo-mix-" + std::to_string ((long) getpid()) + "-" + std::to_string (runs++);
        for (int t = 0; t < host.numTracks(); ++t)
        {
            host.processor (t).setBypassed (true);
            auto p = std::make_unique<LiltProcessor>();
            p->useRooms (scope, liltlive::Reach::process);
            const auto& track = host.session().tracks[(size_t) t];
            const auto name = track.name.value_or ("track " + std::to_string (t + 1));
            p->updateTrackProperties ({ juce::String::fromUTF8 (name.c_str()), {} });
            *p->leadParameter() = std::find (o.leads.begin(), o.leads.end(), liltara::cleanName (name)) != o.leads.end();
            const auto layout = host.channelsOf (t) == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
            p->setBusesLayout ({ { layout }, { layout } });
            p->setNonRealtime (true);
            p->setPlayHead (&playHead);
            p->prepareToPlay (rate, blockSize);
            p->liveMixer().setSettings (settings);
            processors.push_back (std::move (p));
        }
        latency = processors.empty() ? 0 : processors.front()->getLatencySamples();
    }

    ~LiveTracks()
    {
        for (auto& p : processors)
            p->releaseResources();
        for (int t = 0; t < host.numTracks(); ++t)
            host.processor (t).setBypassed (false);
    }

    int latencySamples() const { return latency; }

    /** Plays every track's instance over the first latency samples of the timeline. */
    void preroll (int blockSize)
    {
        std::vector<juce::AudioBuffer<float>> discard;
        for (int t = 0; t < host.numTracks(); ++t)
            discard.emplace_back (host.channelsOf (t), blockSize);
        for (int64_t at = 0; at < latency; at += blockSize)
            for (int t = 0; t < host.numTracks(); ++t)
            {
                juce::AudioBuffer<float> block (discard[(size_t) t].getArrayOfWritePointers(), host.channelsOf (t),
                                                (int) std::min<int64_t> (blockSize, latency - at));
                render (t, block, at - latency);
            }
    }

    /** The track's output for the written position: its instance plays the timeline latency
        samples further on. */
    void render (int track, juce::AudioBuffer<float>& block, int64_t position)
    {
        const int64_t timeline = position + latency;
        block.clear();
        host.renderBlock (track, block, timeline);
        playHead.info.setTimeInSamples (timeline);
        playHead.info.setIsPlaying (true);
        juce::MidiBuffer midi;
        processors[(size_t) track]->processBlock (block, midi);
    }

private:
    struct PlayHead final : public juce::AudioPlayHead
    {
        juce::Optional<PositionInfo> getPosition() const override { return info; }
        PositionInfo info;
    };

    parlohost::SessionHost& host;
    PlayHead playHead;
    std::vector<std::unique_ptr<LiltProcessor>> processors;
    int latency = 0;
};

bool renderAll (parlohost::SessionHost& host, TrackSource& tracks, const MixPlan& plan, const MixOptions& o, Outputs& outputs,
                Measures& measures, Progress& progress, RenderOutcome& outcome, juce::String& error)
{
    const auto started = Clock::now();
    // A live host calls every instance with one block size; 512 is a common one.
    const int blockSize = o.blockSize > 0 ? o.blockSize : o.live ? 512 : 4096;
    host.prepare (plan.rate, blockSize, o.realtime);
    outcome.blockSize = blockSize;
    std::unique_ptr<LiveTracks> live;
    if (o.live)
    {
        live = std::make_unique<LiveTracks> (host, o, host.controller().getSettings(), plan.rate, blockSize);
        live->preroll (blockSize);
        outcome.liveLatency = live->latencySamples();
    }

    const int numTracks = tracks.numTracks();
    const int mixChannels = plan.mixChannels;

    const int chunkSamples = blockSize * 16;
    std::vector<juce::AudioBuffer<float>> chunks;
    std::vector<const float*> sidechain; // every track's channels, for the loudness forecast
    for (int t = 0; t < numTracks; ++t)
        chunks.emplace_back (tracks.channelsOf (t), chunkSamples);
    for (auto& chunk : chunks)
        for (int c = 0; c < writtenChannels (chunk.getNumChannels(), mixChannels); ++c)
            sidechain.push_back (chunk.getReadPointer (c));
    juce::AudioBuffer<float> mixChunk (mixChannels, chunkSamples);
    // --highpass: every mic's rumble filter, run by the worker that renders the mic.
    std::vector<lilt::RumbleFilter> highpass ((size_t) numTracks);
    for (int t = 0; t < numTracks; ++t)
        highpass[(size_t) t].prepare (plan.rate, tracks.channelsOf (t), o.highpassHz);

    int64_t position = 0;
    int length = (int) std::min<int64_t> (chunkSamples, plan.totalSamples);
    bool failed = false;

    // Runs on one worker while the others wait: writes the chunk every worker has rendered.
    auto writeChunk = [&]() noexcept
    {
        for (int t = 0; t < numTracks; ++t)
        {
            if (! outputs.twoPasses())
                outputs.tracks[(size_t) t]->write (chunks[(size_t) t], length);
            if ((size_t) t < measures.voices.size())
                measures.voices[(size_t) t].add (chunks[(size_t) t].getArrayOfReadPointers(), length);
        }
        mixChunk.clear();
        for (int t = 0; t < numTracks; ++t)
            for (int c = 0; c < mixChannels; ++c)
                mixChunk.addFrom (c, 0, chunks[(size_t) t], std::min (c, tracks.channelsOf (t) - 1), 0, length);
        outcome.mixPeak = std::max (outcome.mixPeak, mixChunk.getMagnitude (0, length));
        if (measures.mix != nullptr)
            measures.mix->add (mixChunk.getArrayOfReadPointers(), length, sidechain.data());
        if (! outputs.twoPasses())
        {
            outputs.mix->write (mixChunk, length);
            if (outputs.mp3 != nullptr)
                outputs.mp3->write (mixChunk, length);
        }

        if (! failed)
            if (const auto why = outputs.firstError(); ! why.empty())
            {
                error = nothingWritten (why);
                failed = true;
            }

        progress.fraction ("rendering", (double) (position + length) / (double) std::max<int64_t> (1, plan.totalSamples));
        position += length;
        length = (int) std::min<int64_t> (chunkSamples, plan.totalSamples - position);
        if (failed)
            position = plan.totalSamples;
    };

    // Each track's processor renders on one worker only, block by block. Live instances read
    // each other, so one worker plays them all in turn, block by block.
    const int workers = live != nullptr ? 1 : std::clamp ((int) std::thread::hardware_concurrency(), 1, std::max (1, std::min (numTracks, 4)));
    std::barrier sync (workers, writeChunk);
    auto work = [&] (int worker)
    {
        juce::AudioBuffer<float> block;
        while (position < plan.totalSamples)
        {
            for (int done = 0; live != nullptr && done < length; done += blockSize)
                for (int t = 0; t < numTracks; ++t)
                {
                    auto& chunk = chunks[(size_t) t];
                    block.setDataToReferTo (chunk.getArrayOfWritePointers(), chunk.getNumChannels(), done, std::min (blockSize, length - done));
                    if (tracks.isMusic (t))
                        tracks.renderBlock (t, block, position + done);
                    else
                        live->render (t, block, position + done);
                }
            for (int t = worker; live == nullptr && t < numTracks; t += workers)
            {
                auto& chunk = chunks[(size_t) t];
                for (int done = 0; done < length; done += blockSize)
                {
                    const int n = std::min (blockSize, length - done);
                    block.setDataToReferTo (chunk.getArrayOfWritePointers(), chunk.getNumChannels(), done, n);
                    block.clear();
                    tracks.renderBlock (t, block, position + done);
                }
            }
            for (int t = worker; o.highpassHz > 0.0f && t < numTracks; t += workers)
                if (! tracks.isMusic (t))
                    highpass[(size_t) t].process (chunks[(size_t) t].getArrayOfWritePointers(), chunks[(size_t) t].getNumChannels(), length);
            for (int t = worker; t < numTracks; t += workers)
                foldForMix (chunks[(size_t) t], length, writtenChannels (tracks.channelsOf (t), mixChannels));
            // Held for the second pass by the worker that rendered them, all at once.
            for (int t = worker; outputs.twoPasses() && t < numTracks; t += workers)
                outputs.pass1[(size_t) t]->write (chunks[(size_t) t].getArrayOfReadPointers(), length);
            sync.arrive_and_wait();
        }
    };

    if (plan.totalSamples > 0)
    {
        std::vector<std::thread> helpers;
        for (int w = 1; w < workers; ++w)
            helpers.emplace_back (work, w);
        work (0);
        for (auto& h : helpers)
            h.join();
    }
    progress.finish();
    if (failed)
        return false;
    outcome.seconds = since (started);
    if (! outputs.twoPasses())
        return true;

    // Between the passes: the voices' gains, then the one gain that lands the mix on the target.
    for (auto& track : outputs.pass1)
        if (! track->finish())
        {
            error = nothingWritten (track->error());
            return false;
        }
    LoudnessPass pass;
    pass.sampleRate = plan.rate;
    pass.ceilingDbtp = o.truePeak;
    pass.mixChannels = mixChannels;
    for (int t = 0; t < numTracks; ++t)
    {
        pass.tracks.push_back (outputs.pass1[(size_t) t].get());
        pass.trackOutputs.push_back (outputs.tracks[(size_t) t].get());
    }
    pass.mixOutputs.push_back (outputs.mix.get());
    if (outputs.mp3 != nullptr)
        pass.mixOutputs.push_back (outputs.mp3.get());
    if (o.levelVoices)
    {
        for (auto& voice : measures.voices)
            outcome.speechLufs.push_back (voice.speechLufs());
        outcome.voiceGainsDb = voiceGainsDb (outcome.speechLufs);
        pass.trackGainsDb = outcome.voiceGainsDb;
    }
    std::string why;
    std::unique_ptr<LoudnessMeter> levelled;
    if (o.loudness.has_value())
    {
        // The mix pass 1 measured is the mix before the voices' gains; with them it is measured again.
        auto* measured = measures.mix.get();
        if (o.levelVoices)
        {
            progress.note ("measuring the levelled mix");
            levelled = std::make_unique<LoudnessMeter> (plan.rate, mixChannels, LoudnessMeter::Options { false, false, (int) sidechain.size() });
            if (! measurePassInput (pass, *levelled, why))
            {
                error = why;
                return false;
            }
            measured = levelled.get();
        }
        outcome.lufsBefore = measured->integratedLufs();
        outcome.rangeLu = measured->loudnessRangeLu();
        const auto gain = measured->gainForTargetDb (*o.loudness, { 0.0f, o.truePeak });
        outcome.silent = ! gain.has_value();
        pass.gainDb = gain.value_or (0.0f);
        pass.meter = measured;
    }
    LoudnessOutcome limited;
    pass.releaseTracks = true; // nothing reads them after this pass
    pass.progress = [&] (double f) { progress.fraction (o.loudness.has_value() ? "loudness" : "levelling voices", f); };
    const bool limitedAll = renderLoudnessPass (pass, limited, why);
    progress.finish();
    if (! limitedAll)
    {
        error = nothingWritten (why);
        return false;
    }
    if (o.loudness.has_value())
        outcome.lufsAfter = outcome.silent ? outcome.lufsBefore : limited.estimatedLufs;
    outcome.maxReductionDb = limited.maxReductionDb;
    outcome.seconds = since (started);
    return true;
}

/** The mix and its MP3 as written, read back and measured; an MP3 over the ceiling is encoded
    again under it. Only where a ceiling or an MP3 was asked for: a plain mix is not read again. */
bool checkWrittenMix (const MixOptions& o, const MixPlan& plan, Outputs& outputs, RenderOutcome& rendered, juce::String& error)
{
    const bool ceiling = o.loudness.has_value() || o.levelVoices;
    if (! ceiling && outputs.mp3 == nullptr)
        return true;
    const auto started = Clock::now();
    std::string why;
    WrittenLoudness mix;
    if (! measureWrittenFile (outputs.mix->temporary(), mix, why))
        return error = why, false;
    rendered.written.emplace_back (plan.targets.back().getFileName().toStdString(), mix);
    if (outputs.mp3 != nullptr)
    {
        if (ceiling && ! rendered.silent)
        {
            if (! keepMp3UnderCeiling (outputs.mix->temporary(), plan.rate, o.truePeak, outputs.mp3, o.bitrate, rendered.mp3Ceiling, why))
                return error = why, false;
        }
        else if (! measureWrittenFile (outputs.mp3->temporary(), rendered.mp3Ceiling.mp3, why))
            return error = why, false;
        rendered.written.emplace_back (plan.mp3.getFileName().toStdString(), rendered.mp3Ceiling.mp3);
    }
    if (o.loudness.has_value() && ! rendered.silent)
        rendered.lufsAfter = mix.lufs;
    rendered.checkingSeconds = since (started);
    return true;
}

/** The episode's tags into the finished MP3 and a FLAC mix, before they are put in place. */
bool tagWrittenMix (const MixPlan& plan, const MixOptions& o, Outputs& outputs, juce::String& error)
{
    std::string why;
    const double seconds = (double) plan.totalSamples / plan.rate;
    if (plan.tags.any() && outputs.mp3 != nullptr && ! writeMp3Tags (outputs.mp3->temporary(), plan.mp3, plan.tags, seconds, why))
        return error = why, false;
    if (plan.tags.any() && o.format == SampleFormat::flac24 && ! writeFlacTags (outputs.mix->temporary(), plan.targets.back(), plan.tags, why))
        return error = why, false;
    return true;
}

//==============================================================================
// Step 5: what was done, for the person who ran it.
std::string signedDb (float v)
{
    std::string text = v >= 0.0f ? "+" : "";
    text += oneDecimal (v);
    return text + " dB";
}

void summarise (std::ostream& out, const MixPlan& plan, const MixOptions& o, const lilt::Lilts& lilts, const lilt::BleedPlan* bleed,
                const std::string& autoSentence, const RenderOutcome& rendered, double readingSeconds, double analysingSeconds)
{
    if (! autoSentence.empty())
        out << autoSentence << "\n";

    const auto& s = lilts.settings;
    out << "mixed " << plan.session.tracks.size() << " mics, " << clockTime ((double) plan.totalSamples / plan.rate) << " at "
        << juce::String (plan.rate).toStdString() << " Hz\n";
    for (const auto& file : plan.resampled)
        out << "  resampled: " << file << "\n";
    if (const auto width = channelsSentence (plan.mixChannels, o.channels, plan.stereoInput); ! width.empty())
        out << width << "\n";
    size_t nameWidth = 4;
    for (const auto& lane : lilts.lanes)
        nameWidth = std::max (nameWidth, lane.name.size());
    for (size_t i = 0; i < lilts.lanes.size(); ++i)
    {
        const auto& lane = lilts.lanes[i];
        int64_t heard = 0, talking = 0;
        for (size_t j = 0; j < lane.levels.size(); ++j)
        {
            if (lane.levels[j] > -199.0f)
            {
                ++heard;
                talking += j < lane.speaking.size() && lane.speaking[j] != 0 ? 1 : 0;
            }
        }
        out << "  " << std::left << std::setw ((int) nameWidth) << lane.name << "  talks "
            << std::right << std::setw (3) << (heard > 0 ? (int) std::lround (100.0 * (double) talking / (double) heard) : 0) << "%"
            << (lane.lead ? "  (lead)" : "") << "\n";
    }
    for (const auto& m : plan.music)
        out << "  " << std::left << std::setw ((int) nameWidth) << m.name << "  music, " << oneDecimal (o.duckDb) << " dB down under speech\n";
    out << "settings: turn down others " << oneDecimal (s.range2) << " dB, between talkers " << oneDecimal (s.idle2)
        << " dB, speech starts at " << oneDecimal (s.threshold) << " dB, fade " << (int) std::lround (s.release2)
        << " ms, bleed removal " << (s.bleedOn ? "on" : "off") << "\n";
    if (rendered.liveLatency >= 0)
        out << "mixed live: one linked instance per track in blocks of " << rendered.blockSize << " samples, look-ahead "
            << (int) std::lround (rendered.liveLatency * 1000.0 / plan.rate) << " ms (" << rendered.liveLatency << " samples, compensated)\n";
    if (bleed != nullptr && ! bleed->links.empty())
    {
        out << "bleed paths:\n";
        for (const auto& link : bleed->links)
            out << "  " << link.from << " in " << link.to << ": " << oneDecimal (link.leakDb) << " dB, "
                << juce::String ((double) link.delayMs, 2).toStdString() << " ms\n";
    }
    else if (bleed != nullptr)
    {
        out << "bleed paths: none found\n";
    }
    if (o.levelVoices)
    {
        out << "voices (speech loudness where each one talks alone):\n";
        for (size_t t = 0; t < rendered.voiceGainsDb.size() && t < plan.session.tracks.size(); ++t)
        {
            const auto name = plan.targets[t].getFileNameWithoutExtension().toStdString();
            out << "  " << std::left << std::setw ((int) nameWidth) << name << "  ";
            if (std::isfinite (rendered.speechLufs[t]))
                out << oneDecimal ((float) rendered.speechLufs[t]) << " LUFS, gain " << signedDb (rendered.voiceGainsDb[t]) << "\n";
            else
                out << "too little talk alone to measure; gain " << signedDb (rendered.voiceGainsDb[t]) << "\n";
        }
    }
    if (o.loudness.has_value())
    {
        if (rendered.silent)
            out << "loudness: the mix is silent, so it was left as it is\n";
        else
            out << "loudness: " << oneDecimal ((float) rendered.lufsBefore) << " LUFS before, " << oneDecimal ((float) rendered.lufsAfter)
                << " LUFS after (target " << oneDecimal (*o.loudness) << "), true peak at most " << oneDecimal (o.truePeak) << " dBTP\n";
        if (! rendered.silent && rendered.lufsAfter < *o.loudness - 0.5)
            out << "note: the target was not reached: under a " << oneDecimal (o.truePeak) << " dBTP ceiling the peaks of this mix leave"
                << " no more room without crushing them; a lower target or a higher --true-peak gets there\n";
    }
    if (! rendered.written.empty())
        out << "as written (read back and measured):\n";
    for (const auto& [name, w] : rendered.written)
    {
        out << "  " << std::left << std::setw ((int) nameWidth + 4) << name << "  ";
        if (std::isfinite (w.lufs))
            out << oneDecimal ((float) w.lufs) << " LUFS, true peak " << oneDecimal ((float) w.truePeakDbtp) << " dBTP, loudness range "
                << oneDecimal ((float) w.rangeLu) << " LU";
        else
            out << "silent";
        if (plan.mp3 != juce::File() && name == plan.mp3.getFileName().toStdString() && rendered.mp3Ceiling.encodings > 1)
            out << " (encoded " << rendered.mp3Ceiling.encodings << " times to stay under the ceiling: limiter at "
                << juce::String (rendered.mp3Ceiling.aimedDbtp, 2).toStdString() << " dBTP"
                << (rendered.mp3Ceiling.gainDb < 0.0f ? ", " + juce::String (rendered.mp3Ceiling.gainDb, 2).toStdString() + " dB" : std::string()) << ")";
        out << "\n";
    }
    if ((o.loudness.has_value() || o.levelVoices) && rendered.maxReductionDb < -0.05f)
        out << "limiter: at most " << oneDecimal (-rendered.maxReductionDb) << " dB of gain reduction on the loudest peaks\n";
    if (! o.loudness.has_value() && ! o.levelVoices && rendered.mixPeak > 1.0f)
        out << "note: the mix peaks at " << oneDecimal (20.0f * std::log10 (rendered.mixPeak))
            << " dBFS and clips; lower the tracks before summing, or give --loudness\n";
    out << "took: reading " << seconds (readingSeconds) << ", analysing " << seconds (analysingSeconds)
        << ", rendering " << seconds (rendered.seconds)
        << (rendered.checkingSeconds >= 0.0 ? ", checking the written mix " + seconds (rendered.checkingSeconds) : std::string()) << "\n";
    out << "wrote " << plan.targets.size() << " files to " << plan.outDir.getFullPathName() << "\n";
    if (plan.mp3 != juce::File())
        out << "wrote the MP3 " << plan.mp3.getFullPathName() << "\n";
    if (! plan.turnFiles.empty())
    {
        out << "who talks when (" << talkTurns (lilts, lilts.settings.hold / 1000.0).size() << " turns):";
        for (const auto& [file, kind] : plan.turnFiles)
            out << " " << file.getFullPathName() << (kind == "labels" ? " (Audacity labels)" : kind == "rttm" ? " (RTTM)" : " (WebVTT)");
        out << "\n";
    }
    if (plan.tags.any())
        out << "tagged " << (plan.mp3 != juce::File() ? "the MP3 (ID3v2.4)" : "") << (plan.mp3 != juce::File() && o.format == SampleFormat::flac24 ? " and " : "")
            << (o.format == SampleFormat::flac24 ? "the FLAC mix (Vorbis comments)" : "")
            << (plan.tags.chapters.empty() ? "" : ", " + std::to_string (plan.tags.chapters.size()) + " chapters")
            << (plan.tags.artwork.getSize() > 0 ? ", cover art " + std::to_string (plan.tags.artworkWidth) + "x" + std::to_string (plan.tags.artworkHeight) : "")
            << "\n";
}
} // namespace

int mix (const MixOptions& given, std::ostream& out, std::ostream& err)
{
    auto o = given; // --loudness podcast becomes a number once the mix's width is known
    Progress progress (err, Progress::modeForStderr (o.quiet));
    auto fail = [&] (const juce::String& sentence)
    {
        progress.finish();
        err << "parlo: " << sentence << "\n";
        return 1;
    };

    MixPlan plan;
    juce::String error;
    if (! planMix (o, plan, progress, error))
        return fail (error);
    if (o.podcastLoudness)
        o.loudness = podcastLufs (plan.mixChannels);
    progress.finish();
    auto warn = [&] (const std::string& sentence) { err << "parlo: warning: " << sentence << "\n"; };

    // A state file is read only if it is one; anything else is left as it is.
    juce::MemoryBlock archive;
    if (plan.stateFile != juce::File() && plan.stateFile.existsAsFile() && plan.stateFile.getSize() > 0
        && ! readSmallFile (plan.stateFile, 1048576, "The state file", archive, error))
        return fail (error);

    // Step 3: the document, analysed on the host's own clock (as fast as the jobs run).
    const auto started = Clock::now();
    std::vector<std::string> notes = plan.warnings;
    parlohost::HostOptions hostOptions;
    hostOptions.engine = liltplugin::userContext (&notes);
    hostOptions.engine.workers = (int) std::clamp (std::thread::hardware_concurrency(), 1u, 16u); // offline: every core
    hostOptions.ownClock = true;
    if (std::string why; o.denoise && ! denoiseSession (plan.session, plan.outDir.getParentDirectory(), [&] (const std::string& name, double f) { progress.fraction ("cleaning " + name, f); }, why))
        return fail (why);
    progress.finish();
    parlohost::SessionHost host (std::move (hostOptions));
    host.open (plan.session);
    auto& dc = host.controller();

    if (! archive.isEmpty())
    {
        if (! host.restoreArchive (archive))
            return fail ("The state file '" + plan.stateFile.getFullPathName()
                         + "' is not a Parlo state, or was written by a newer Parlo; it is left as it is.");
        for (const auto& note : dc.getRestoreNotes())
            notes.push_back (note + " (" + plan.stateFile.getFullPathName().toStdString() + ")");
    }
    applyOptions (o, dc);
    for (const auto& note : notes)
        warn (note);

    // Every output can be written before the long work starts: the folders of the state and the
    // picture take files, and the tracks and the mix are opened under temporary names.
    for (const auto& [file, what] : { std::pair (plan.stateFile, "state file"), std::pair (plan.picture, "picture") })
    {
        if (file == juce::File())
            continue;
        if (file.getParentDirectory() != plan.outDir && ! canWriteBeside (file)) // the output folder is made next
            return fail ("The " + juce::String (what) + " '" + file.getFullPathName() + "' cannot be written (its folder does not exist or takes no files).");
    }
    if (! plan.outDir.isDirectory() && ! plan.outDir.createDirectory())
        return fail ("The output folder '" + plan.outDir.getFullPathName() + "' cannot be created.");
    // Every output goes in place with one transaction; its folders are this run's from now on.
    OutputTransaction transaction;
    std::vector<juce::File> outputFolders { plan.outDir };
    for (const auto& file : { plan.stateFile, plan.picture, plan.mp3 })
        if (file != juce::File())
            outputFolders.push_back (file.getParentDirectory());
    for (const auto& turnFile : plan.turnFiles)
        outputFolders.push_back (turnFile.first.getParentDirectory());
    if (! transaction.lock (outputFolders, error))
        return fail (error);
    std::vector<std::unique_ptr<MusicPlayer>> music;
    for (const auto& m : plan.music)
        music.push_back (std::make_unique<MusicPlayer> (m, plan.rate, 16384));
    TrackSource tracks (host, music);
    Outputs outputs;
    if (! openOutputs (tracks, plan, o, outputs, error))
        return fail (error);
    // The kept tracks' memory is taken while the analysis leaves a core idle (joined, at the
    // latest, before the outputs go).
    std::jthread reserving ([&outputs]
    {
        for (const auto& track : outputs.pass1)
            track->reserve();
    });

    // Bleed paths that are only reported (not subtracted, not drawn) are measured while the
    // tracks render; nothing rendered depends on them.
    using Settling = liltara::LiltDocumentController::Settling;
    const auto until = ! dc.getSettings().bleedOn && plan.picture == juce::File() ? Settling::allButBleed : Settling::everything;
    double readingSeconds = -1.0;
    const bool analysed = host.analyse ([&] (const parlohost::SessionHost::Progress& p)
    {
        progress.count ("reading", p.analysed, p.tracks, "mics");
        if (readingSeconds < 0.0 && p.tracks > 0 && p.analysed == p.tracks)
        {
            readingSeconds = since (started);
            progress.note ("analysing: who talks when" + std::string (dc.getSettings().bleedOn ? ", bleed and arrival times" : " and arrival times"));
        }
    }, error, until);
    if (! analysed)
        return fail (error);
    if (readingSeconds < 0.0)
        readingSeconds = since (started);

    // Auto fills only what the person did not give, and leaves the saved defaults alone.
    std::string autoSentence;
    if (o.autoSettings)
    {
        const auto lilts = dc.getLilts();
        if (lilts == nullptr || lilts->lanes.empty())
            return fail ("No audio could be analysed in the given files.");
        auto choice = liltauto::choose (*lilts, dc.getSettings());
        if (o.range)
            choice.settings.range2 = *o.range;
        if (o.threshold)
            choice.settings.threshold = *o.threshold;
        if (o.between)
            choice.settings.idle2 = *o.between;
        if (o.fade)
            choice.settings.release2 = *o.fade;
        dc.setSettings (choice.settings);
        autoSentence = liltauto::sentence (choice, o.range.has_value(), o.threshold.has_value());
        if (! host.analyse ({}, error, until))
            return fail (error);
    }
    const double analysingSeconds = since (started) - readingSeconds;

    const auto snapshot = dc.snapshot();
    if (snapshot.lilts == nullptr || snapshot.lilts->lanes.empty())
        return fail ("No audio could be analysed in the given files.");
    if (snapshot.lilts->cut)
        warn ("the session is longer than 24 hours; beyond 24:00:00 every mic plays at unity gain.");

    if (plan.picture != juce::File())
    {
        juce::MemoryBlock png;
        if (! drawEditorPicture (host.processor (0), o.dark, png, error) || ! transaction.addBytes (plan.picture, png, "The picture", error))
            return fail (error);
    }

    // What pass 1 measures: the mix for its loudness, every voice where it talks alone.
    Measures measures;
    int trackChannels = 0;
    for (int t = 0; t < host.numTracks(); ++t)
        trackChannels += writtenChannels (host.channelsOf (t), plan.mixChannels);
    for (int t = host.numTracks(); t < tracks.numTracks(); ++t)
        trackChannels += writtenChannels (tracks.channelsOf (t), plan.mixChannels);
    // Music goes down under anyone's speech, by the decisions the mics were mixed with.
    const int stepSamples = std::max (1, (int) std::lround (plan.rate * snapshot.lilts->stepSeconds));
    for (auto& player : music)
        player->prepare (lilt::duckingGainsDb (anyoneTalks (*snapshot.lilts), snapshot.lilts->stepSeconds, { o.duckDb }), stepSamples);
    if (o.loudness.has_value() && ! o.levelVoices)
        measures.mix = std::make_unique<LoudnessMeter> (plan.rate, plan.mixChannels, LoudnessMeter::Options { false, true, trackChannels });
    if (o.levelVoices)
    {
        const auto solo = soloStepsOf (host, *snapshot.lilts);
        for (int t = 0; t < host.numTracks(); ++t)
            measures.voices.emplace_back (plan.rate, writtenChannels (host.channelsOf (t), plan.mixChannels), stepSamples, solo[(size_t) t],
                                          writtenChannels (host.channelsOf (t), plan.mixChannels) == 1 && plan.mixChannels == 2);
    }

    RenderOutcome rendered;
    reserving.join();
    const bool renderedAll = renderAll (host, tracks, plan, o, outputs, measures, progress, rendered, error);
    if (! renderedAll)
        return fail (error);
    if (until != Settling::everything && ! host.analyse ({}, error))
        return fail (error);
    std::vector<OutputWriter*> finals;
    for (auto& w : outputs.tracks)
        finals.push_back (w.get());
    finals.push_back (outputs.mix.get());
    if (outputs.mp3 != nullptr)
        finals.push_back (outputs.mp3.get());
    for (auto* w : finals)
        if (! w->finish())
            return fail (nothingWritten (w->error()));
    if (! checkWrittenMix (o, plan, outputs, rendered, error) || ! tagWrittenMix (plan, o, outputs, error))
        return fail (nothingWritten (error.toStdString()));
    // The MP3 may have been encoded again to keep under the ceiling.
    finals.back() = outputs.mp3 != nullptr ? outputs.mp3.get() : finals.back();
    for (auto* w : finals)
        if (! transaction.add (*w, error))
            return fail (nothingWritten (error.toStdString()));

    // Who talks when, from the decisions the mix was made with, in place with the rest.
    const auto turns = talkTurns (*snapshot.lilts, snapshot.lilts->settings.hold / 1000.0);
    for (const auto& [file, kind] : plan.turnFiles)
    {
        const auto text = kind == "labels" ? audacityLabels (turns) : kind == "rttm" ? rttm (turns, plan.targets.back().getFileNameWithoutExtension().toStdString())
                                                                                      : webVttCues (turns);
        if (! transaction.addBytes (file, juce::MemoryBlock (text.data(), text.size()), "The " + juce::String (kind) + " file", error))
            return fail (nothingWritten (error.toStdString()));
    }

    // The state goes in place together with the tracks and the mix: all of them or none.
    if (plan.stateFile != juce::File())
    {
        const auto stored = host.storeArchive();
        if (stored.isEmpty())
            return fail ("The state file '" + plan.stateFile.getFullPathName() + "' cannot be written (the document could not be stored); nothing was written.");
        if (! transaction.addBytes (plan.stateFile, stored, "The state file", error))
            return fail (nothingWritten (error.toStdString()));
    }
    if (! transaction.commit (error))
        return fail (error);
    if (plan.picture != juce::File())
        progress.note ("picture: " + plan.picture.getFullPathName().toStdString());

    summarise (out, plan, o, *snapshot.lilts, dc.snapshot().bleed.get(), autoSentence, rendered, readingSeconds, analysingSeconds);
    return 0;
}

int runMix (const std::vector<std::string>& args)
{
    MixOptions options;
    std::string error;
    if (! parseMixOptions (args, options, error))
    {
        std::cerr << "parlo: " << error << "\n";
        return 2;
    }
    if (options.help)
    {
        std::cout << mixHelp;
        return 0;
    }
    return mix (options, std::cout, std::cerr);
}
} // namespace parloapp
