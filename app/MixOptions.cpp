/*
 * Turns the command line of a mix into MixOptions, and gives the help text and the refusals that
 * go with it. One table drives it all: each entry holds an option's names, its help and a function
 * that checks a value and stores it. parseMixOptions splits each argument into name and value,
 * finds the entry and calls its function; makeHelp prints the same entries, and nearestMixOption
 * searches them for a likely spelling. Checks that involve several options run last, once every
 * argument has been read. The table is built once and then only read.
 */
#include "app/MixOptions.h"

#include "app/Loudness.h"
#include "app/MixChannels.h"
#include "base/Numbers.h"
#include "base/SettingsLimits.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <sstream>

namespace parloapp
{
namespace
{
// The finite check looks at the value after it is narrowed to float, so a number that becomes
// infinite there is refused. On failure value is still overwritten, so callers must go by the
// result.
bool parseNumber (const std::string& text, float& value)
{
    const auto number = lilt::parseNumber (juce::String (text));
    value = (float) number.value_or (0.0);
    return number.has_value() && std::isfinite (value);
}

std::string number (float v)
{
    return juce::String (v).toStdString();
}

using Take = std::function<bool (MixOptions&, const std::string&, std::string&)>;

// An empty value text is what marks an option as taking no value; the parser and the help both go
// by it. Any option that needs a value must therefore give a placeholder such as DIR.
MixOption option (std::string name, char shortName, std::string value, std::string help, Take take, bool repeats = false)
{
    return { std::move (name), shortName, std::move (value), repeats, std::move (help), std::move (take) };
}

// The value is ignored here because parseMixOptions refuses a value joined to a flag before it
// calls this function.
MixOption flag (std::string name, char shortName, std::string help, bool MixOptions::*field)
{
    return option (std::move (name), shortName, {}, std::move (help), [field] (MixOptions& o, const std::string&, std::string&)
    {
        o.*field = true;
        return true;
    });
}

// The text is stored as it came, with no check of its own. An empty one does not get this far,
// since the parser refuses it first.
MixOption text (std::string name, std::string value, std::string help, std::string MixOptions::*field)
{
    return option (std::move (name), 0, std::move (value), std::move (help), [field] (MixOptions& o, const std::string& v, std::string&)
    {
        o.*field = v;
        return true;
    });
}

MixOption tag (std::string name, std::string value, std::string help, std::string TagOptions::*field)
{
    return option (std::move (name), 0, std::move (value), std::move (help), [field] (MixOptions& o, const std::string& v, std::string&)
    {
        o.tags.*field = v;
        return true;
    });
}

/** A number from lo to hi; whole, only decimal digits (no sign, point, exponent or spaces). The
    refusal is "The option NAME takes <what>, not 'VALUE'." */
MixOption ranged (std::string name, std::string value, std::string help, float lo, float hi, std::string what,
                  std::function<void (MixOptions&, float)> store, bool whole = false)
{
    // Copied before name is moved into the option below; the refusal still needs it each time the
    // function runs.
    const auto optionName = name;
    return option (std::move (name), 0, std::move (value), std::move (help),
                   [=] (MixOptions& o, const std::string& v, std::string& error)
    {
        float x = 0.0f;
        // The order matters: parseNumber fills x, so it must run before the range tests, and it
        // turns away NaN, which would pass both comparisons. Both limits are allowed values. The
        // empty text is tested by itself because containsOnly holds for it. For a whole number,
        // "48000" passes while "48000.0" and "4.8e4" are refused.
        if ((whole && (v.empty() || ! juce::String (v).containsOnly ("0123456789"))) || ! parseNumber (v, x) || x < lo || x > hi)
        {
            error = "The option " + optionName + " takes " + what + ", not '" + v + "'.";
            return false;
        }
        // Reached only when every check has passed, so a refused value leaves the options as they
        // were.
        store (o, x);
        return true;
    });
}

// Builds the option from one limit entry, so the help, the refusal and the accepted range use the
// same numbers. The field is an optional: it stays empty unless the option is given, which lets
// applyGivenSettings leave that setting alone.
MixOption setting (const lilt::SettingLimit& limit, std::optional<float> MixOptions::*field)
{
    auto meaning = juce::String (limit.name);
    meaning = meaning.substring (0, 1).toUpperCase() + meaning.substring (1);
    const auto range = number (limit.lo) + " to " + number (limit.hi) + " " + limit.unit;
    // The unit in capitals doubles as the value's placeholder, so a limit needs a unit that is not
    // empty; without one the option would be parsed as a flag.
    return ranged (limit.option, juce::String (limit.unit).toUpperCase().toStdString(),
                   meaning.toStdString() + ": " + limit.meaning + ", " + range, limit.lo, limit.hi, "a number from " + range,
                   [field] (MixOptions& o, float v) { o.*field = v; });
}

const lilt::SettingLimit& limitOf (float lilt::Settings::*field)
{
    return lilt::settingLimit (field);
}

// The order of the entries is the order of the help, and also decides which name wins when two are
// equally near a misspelt one. Every name must start with two dashes, because nearestMixOption
// compares from the third character on.
std::vector<MixOption> makeTable()
{
    // A default-made MixOptions, so that the help quotes the default that really applies, as for
    // --duck.
    const MixOptions defaults;
    std::vector<MixOption> t;
    t.push_back (text ("--out", "DIR", "the folder to write to (required; created if missing)", &MixOptions::outDir));
    // text() makes options without a short name, so the one for --out is set afterwards.
    t.back().shortName = 'o';
    t.push_back (text ("--session", "SESSION.json", "the session file that places the mic files on a timeline", &MixOptions::sessionFile));
    t.push_back (setting (limitOf (&lilt::Settings::range2), &MixOptions::range));
    t.push_back (setting (limitOf (&lilt::Settings::idle2), &MixOptions::between));
    t.push_back (setting (limitOf (&lilt::Settings::threshold), &MixOptions::threshold));
    t.push_back (setting (limitOf (&lilt::Settings::release2), &MixOptions::fade));
    t.push_back (flag ("--remove-bleed", 0, "subtract each voice's measured bleed from the other mics", &MixOptions::removeBleed));
    // The last argument lets the option repeat: each use adds a name to the list, where a second
    // use of most other options is refused.
    t.push_back (option ("--lead", 0, "NAME", "mark a lead mic, which wins close calls (repeatable; NAME is a track's name)",
                         [] (MixOptions& o, const std::string& v, std::string&) { o.leads.push_back (v); return true; }, true));
    t.push_back (flag ("--auto", 0, "choose the threshold and turn-down from the recordings; the settings you give yourself are kept",
                       &MixOptions::autoSettings));
    t.push_back (option ("--loudness", 0, "LUFS",
                         "bring the mix to this integrated loudness (EBU R128): -16 for stereo podcasts, -19 for mono, -23 for broadcast;"
                         " 'podcast' takes -16 or -19 by the mix's channels; every track gets the same gain, so the tracks still add up to the mix",
                         [] (MixOptions& o, const std::string& v, std::string& error)
    {
        float lufs = 0.0f;
        // For "podcast" the parse is skipped and lufs stays 0 as a placeholder, with
        // podcastLoudness telling that the real target is still to come. The optional is set all
        // the same, so checkTogether accepts --true-peak beside it.
        if (v != "podcast" && ! parseLoudnessTarget (v, lufs, error))
            return false;
        o.loudness = lufs; // for "podcast", set once the mix's width is known
        o.podcastLoudness = v == "podcast";
        return true;
    }));
    t.push_back (option ("--music", 0, "FILE",
                         "a music track (a bed, a jingle): never taken for a talker, at unity while nobody talks, ducked under speech"
                         " (repeatable; in a session file, a track of \"kind\": \"music\")",
                         [] (MixOptions& o, const std::string& v, std::string&) { o.music.push_back (v); return true; }, true));
    t.push_back (ranged ("--duck", "DB", "how far music goes down under speech, 0 to 40 dB (default " + number (defaults.duckDb) + ")", 0.0f, 40.0f,
                         "a number from 0 to 40 dB", [] (MixOptions& o, float v) { o.duckDb = v; }));
    t.push_back (text ("--labels", "FILE", "who talks when as an Audacity label track (start, end, talker)", &MixOptions::labels));
    t.push_back (text ("--rttm", "FILE", "the same as RTTM, for diarisation tools", &MixOptions::rttm));
    t.push_back (text ("--cues", "FILE", "the same as WebVTT cues with the talker's name per turn", &MixOptions::cues));
    t.push_back (ranged ("--highpass", "HZ", "a rumble filter on every mic (24 dB per octave), 20 to 300 Hz; 80 takes off rumble and handling noise and leaves voices",
                         20.0f, 300.0f, "a corner from 20 to 300 Hz (80 takes off rumble and handling noise)", [] (MixOptions& o, float v) { o.highpassHz = v; }));
    t.push_back (flag ("--denoise", 0, "take steady noise (hiss, fans, air conditioning) out of every mic before anything else hears it", &MixOptions::denoise));
    t.push_back (option ("--channels", 0, "C", "mono or stereo: the mix's channels (default: stereo when any input is); in a mono mix stereo tracks are folded to mono",
                         [] (MixOptions& o, const std::string& v, std::string& error) { return parseMixChannels (v, o.channels, error); }));
    t.push_back (option ("--true-peak", 0, "DBTP",
                         "the true-peak ceiling with --loudness or --level-voices, kept by a look-ahead limiter, -20 to 0 (default "
                             + number (defaultTruePeakDbtp) + ")",
                         [] (MixOptions& o, const std::string& v, std::string& error) { return parseTruePeakCeiling (v, o.truePeak, error); }));
    t.push_back (flag ("--level-voices", 0, "bring every talker to the same speech loudness, measured where each one talks alone", &MixOptions::levelVoices));
    t.push_back (option ("--format", 0, "F", "sample format of the written files: 16 (dithered), 24 (default), float, or flac (24-bit FLAC)",
                         [] (MixOptions& o, const std::string& v, std::string& error) { return parseSampleFormat (v, o.format, error); }));
    t.push_back (option ("--mix-mp3", 0, "FILE.mp3", "also write the mix as an MP3 at a constant bit rate",
                         [] (MixOptions& o, const std::string& v, std::string& error)
    {
        // Looks at the name alone, without touching the disk, and ignores case: "show.MP3" is
        // accepted, "show.wav" is not.
        if (! juce::File::createFileWithoutCheckingPath (v).hasFileExtension ("mp3"))
            return error = "The option --mix-mp3 takes a file name that ends in .mp3, not '" + v + "'.", false;
        o.mixMp3 = v;
        return true;
    }));
    t.push_back (option ("--bitrate", 0, "KBPS", "the MP3's bit rate (default 128 for a mono mix, 192 for stereo)",
                         [] (MixOptions& o, const std::string& v, std::string& error) { return parseMp3Bitrate (v, o.bitrate, error); }));
    const std::string asTitle = ", a tag as --title is";
    t.push_back (tag ("--title", "TEXT",
                      "the episode's title, a tag written into the MP3 (ID3v2.4) and a FLAC mix (Vorbis comments); a session file's"
                      " \"episode\" object gives the tags too",
                      &TagOptions::title));
    t.push_back (tag ("--artist", "TEXT", "the show or host" + asTitle, &TagOptions::artist));
    t.push_back (tag ("--album", "TEXT", "the show's name" + asTitle, &TagOptions::album));
    t.push_back (tag ("--episode", "N", "the episode's number" + asTitle, &TagOptions::episode));
    t.push_back (tag ("--date", "YYYY-MM-DD", "the episode's date" + asTitle, &TagOptions::date));
    t.push_back (tag ("--comment", "TEXT", "a comment" + asTitle, &TagOptions::comment));
    t.push_back (tag ("--artwork", "FILE", "cover art, a PNG or JPEG image", &TagOptions::artwork));
    t.push_back (tag ("--chapters", "FILE", "chapter marks, one a line: HH:MM:SS[.mmm] Title", &TagOptions::chapters));
    t.push_back (text ("--state", "FILE",
                       "read the document's settings and lead marks from FILE before the run (when it exists) and store them there"
                       " afterwards; only a Parlo state (at most 1 MiB) is read or written over",
                       &MixOptions::stateFile));
    // The number travels as a float, which holds every whole number up to 16777216 exactly, so no
    // rate in this range is rounded.
    t.push_back (ranged ("--rate", "HZ", "the session's sample rate, a whole number from 8000 to 384000 (default: the highest among the files)",
                         8000.0f, 384000.0f, "a sample rate from 8000 to 384000 Hz in whole hertz", [] (MixOptions& o, float v) { o.rate = v; }, true));
    t.push_back (text ("--picture", "FILE.png", "also write a picture of the first track's window", &MixOptions::picture));
    t.push_back (flag ("--dark", 0, "draw the picture in the dark theme", &MixOptions::dark));
    t.push_back (flag ("--realtime", 0, "render through the real-time path, as a live host would", &MixOptions::realtime));
    t.push_back (flag ("--live", 0,
                       "mix live instead: one unbound instance per track, linked as in a workstation without ARA, fed block by block"
                       " (latency compensated)",
                       &MixOptions::live));
    // Only whole numbers get through, so the cast to int drops nothing.
    t.push_back (ranged ("--block", "SAMPLES", "the block size the instances are called with, 16 to 16384 (default 4096, or 512 with --live)",
                         16.0f, 16384.0f, "a whole number of samples from 16 to 16384", [] (MixOptions& o, float v) { o.blockSize = (int) v; }, true));
    t.push_back (flag ("--quiet", 'q', "no progress on standard error", &MixOptions::quiet));
    t.push_back (flag ("--help", 'h', "this text", &MixOptions::help));
    return t;
}

/** Levenshtein distance. */
size_t editDistance (const std::string& a, const std::string& b)
{
    // One row of the distance table is enough: before each pass row[j] is the distance from the
    // part of a read so far to the first j characters of b. For "ab" and "b" the row goes from 0 1
    // to 1 1 and then 2 1, so the distance is 1.
    std::vector<size_t> row (b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i)
    {
        // Keeps the cell up and to the left, which the next assignment overwrites in the row.
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j)
        {
            const size_t above = row[j];
            // The cheapest of dropping a character of a, adding one of b, or replacing one, which
            // costs nothing when the two are equal. row[j] still holds the previous row here,
            // while row[j - 1] is already the new one.
            row[j] = std::min ({ row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1) });
            diagonal = above;
        }
    }
    return row[b.size()];
}

/** One row of the help: the option on the left, its text wrapped in a column of its own. */
std::string wrapped (const std::string& left, const std::string& text)
{
    constexpr size_t indent = 22, width = 90;
    std::string out = "  " + left;
    const std::string newLine = "\n" + std::string (indent, ' ');
    // At least one space must stand between the option and its text. "-o, --out DIR" makes 15
    // characters with the margin and is padded with 7; "--session SESSION.json" makes 24, so its
    // text starts on the next line.
    out += out.size() + 1 > indent ? newLine : std::string (indent - out.size(), ' ');
    size_t column = indent;
    bool lineEmpty = true;
    std::istringstream words (text);
    for (std::string word; words >> word;)
    {
        // The 1 is the space before the word. At column 85 a word of 4 characters ends at 90 and
        // stays, while one of 5 goes to the next line. A word too long for the column is not
        // split: on an empty line it is written whole.
        if (! lineEmpty && column + 1 + word.size() > width)
        {
            out += newLine;
            column = indent;
            lineEmpty = true;
        }
        if (! lineEmpty)
        {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        lineEmpty = false;
    }
    return out + "\n";
}

std::string makeHelp()
{
    std::string help =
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
        "Options (they apply to this run; your saved defaults stay as they are; a value may also\n"
        "be joined to its option with '=', as in --out=DIR):\n";
    // Going through the table itself means that a new entry shows up in the help without further
    // work.
    for (const auto& o : mixOptions())
    {
        auto left = (o.shortName != 0 ? std::string ("-") + o.shortName + ", " : std::string()) + o.name;
        if (! o.value.empty())
            left += " " + o.value;
        help += wrapped (left, o.help);
    }
    // The parser handles "--" itself and the table has no entry for it, so its row is added by
    // hand.
    help += wrapped ("--", "everything after it is a file, even a name that starts with '-'");
    return help;
}

// Takes a full long name or a dash with one letter; beginnings of names do not match here. The
// pointer leads into the static table, so it stays valid after the call. Null means there is no
// such option.
const MixOption* findOption (const std::string& name)
{
    // The test for 0 keeps entries without a short name from being matched by their letter.
    for (const auto& o : mixOptions())
        if (o.name == name || (name.size() == 2 && name[0] == '-' && o.shortName != 0 && name[1] == o.shortName))
            return &o;
    return nullptr;
}

std::string unknownOption (const std::string& given)
{
    // The suggestion is looked up from the text as given, but only named, not applied: the run
    // still stops.
    if (const auto near = nearestMixOption (given); ! near.empty())
        return "Unknown option '" + given + "'; did you mean '" + near + "'?";
    return "Unknown option '" + given + "'; run 'parlo mix --help' for the options.";
}

/** The checks that need every option. */
bool checkTogether (const MixOptions& o, bool truePeakGiven, std::string& error)
{
    // Only the first problem in this order is reported. truePeakGiven comes from the parser
    // because the ceiling has a default, so its value cannot tell whether the option was used. A
    // bit rate of 0 counts as not given.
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
    // The result is read from the text itself, so error must be empty when parsing starts.
    return error.empty();
}
} // namespace

const std::vector<MixOption>& mixOptions()
{
    // Built at the first call and not at a fixed point of start-up, so makeHelp can use it while
    // mixHelp is being initialised.
    static const auto table = makeTable();
    return table;
}

const std::string mixHelp = makeHelp();

std::string nearestMixOption (const std::string& unknown)
{
    const auto given = unknown.substr (0, unknown.find ('='));
    // With nothing but dashes the search finds no position; the min turns that into the length,
    // which gives an empty text where substr would otherwise throw.
    const auto bare = given.substr (std::min (given.size(), given.find_first_not_of ('-')));
    // The start of one option's name: "--loud" for "--loudness"; a long name with one dash.
    std::string best;
    // Needs at least three characters, so that a letter or two does not pick an option.
    for (const auto& o : mixOptions())
        if (bare.size() >= 3 && o.name.compare (2, bare.size(), bare) == 0)
        {
            // A second match makes the beginning ambiguous, as "--cha" is for --channels and
            // --chapters. Neither is suggested on that ground, and the edit distance below
            // decides.
            if (! best.empty())
            {
                best.clear();
                break;
            }
            best = o.name;
        }
    // A single match by its beginning goes first, since it can be many edits away: "--loud" is
    // four from "--loudness", beyond the limit below.
    if (! best.empty())
        return best;
    size_t bestDistance = 3; // at most two edits away
    // The two dashes are put back, so a missing dash costs no edit. The comparison is strict, so
    // of two equally near names the earlier one in the table is kept. If none is near enough, the
    // result is empty.
    for (const auto& o : mixOptions())
        if (const auto distance = editDistance ("--" + bare, o.name); distance < bestDistance)
        {
            bestDistance = distance;
            best = o.name;
        }
    return best;
}

// False leaves a sentence in error, and o may then already hold the options read before the
// failure. True with o.help set means that parsing stopped early and nothing was checked together,
// so the caller must look at help first.
bool parseMixOptions (const std::vector<std::string>& args, MixOptions& o, std::string& error)
{
    // Counts by long name, so "-o a --out b" is refused as given twice.
    std::map<std::string, int> given;
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i)
    {
        const auto& a = args[i];
        // A lone "-" counts as a file name. The size test also comes before the first character is
        // read, which covers an empty argument.
        if (optionsEnded || a.size() < 2 || a[0] != '-')
        {
            o.files.push_back (a);
            continue;
        }
        if (a == "--")
        {
            optionsEnded = true; // everything after is a file, even a name that starts with '-'
            continue;
        }

        // "--name=value", "--name value", "-x value", "-xvalue".
        std::string name = a;
        std::optional<std::string> value;
        if (a[1] == '-')
        {
            // Splits at the first equals sign only: "--title=a=b" gives the name "--title" and the
            // value "a=b".
            if (const auto equals = a.find ('='); equals != std::string::npos)
            {
                name = a.substr (0, equals);
                value = a.substr (equals + 1);
            }
        }
        else if (a.size() > 2)
        {
            // The first letter is the name and the rest its value: "-oDIR" becomes "-o" and "DIR".
            name = a.substr (0, 2);
            value = a.substr (2);
        }
        const auto* option = findOption (name);
        // "-out" is a slip for "--out", not -o with the value "ut".
        std::string asLong = "-";
        asLong.append (a, 0, a.find ('='));
        // One more dash in front makes "-out=mix" into "--out", a real option, so the match for -o
        // is dropped. The refusal then suggests "--out", and nothing is written to a folder named
        // "ut=mix".
        if (a[1] != '-' && findOption (asLong) != nullptr)
            option = nullptr;
        if (option == nullptr)
        {
            error = unknownOption (a[1] == '-' ? name : a);
            return false;
        }
        // Comes before the value checks and checkTogether, so --help works without files or --out.
        // A mistake in an earlier argument is still reported first.
        if (option->name == "--help")
        {
            o.help = true;
            return true;
        }
        if (option->value.empty() && value.has_value())
        {
            // For a short flag with more letters, as in "-qx", the whole argument is reported as
            // unknown, since it may be a misspelt long name.
            error = a[1] == '-' ? "The option " + option->name + " takes no value." : unknownOption (a);
            return false;
        }
        if (! option->value.empty() && ! value.has_value())
        {
            if (i + 1 >= args.size())
            {
                error = "The option " + a + " needs a value.";
                return false;
            }
            // The next argument is taken even if it starts with a dash, so that "--loudness -16"
            // works. Moving i on keeps it from being read again as an option.
            value = args[++i];
        }
        // Catches both "--out=" and an empty argument after "--out".
        if (! option->value.empty() && value->empty())
        {
            error = "The option " + option->name + " needs a value.";
            return false;
        }
        if (++given[option->name] > 1 && ! option->repeats)
        {
            error = "The option " + option->name + " is given twice; give it once.";
            return false;
        }
        // A flag has no value at this point and gets an empty text. The option's own function
        // writes the refusal.
        if (! option->take (o, value.value_or (""), error))
            return false;
    }
    return checkTogether (o, given.count ("--true-peak") > 0, error);
}
} // namespace parloapp
