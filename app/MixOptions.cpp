#include "app/MixOptions.h"

#include "app/Loudness.h"
#include "app/MixChannels.h"
#include "base/Numbers.h"
#include "base/SettingsLimits.h"

#include <algorithm>
#include <cmath>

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
} // namespace parloapp
