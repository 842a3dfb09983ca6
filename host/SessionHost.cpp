/*
 * Turns a list of audio files or a JSON session into a Session of tracks and regions, then acts as
 * the ARA host that plays it through LiltProcessor instances. Input is checked in stages: the text
 * first, then the shape of the session, then the audio files, then each region against its opened
 * file. SessionHost::open mirrors the result in the plug-in's ARA document and binds a processor
 * to each track; analyse, prepare and renderBlock work on that document afterwards. Regions that
 * play the same file share one SessionAudio object, and its address is what ties a region, an ARA
 * source and the plug-in's readers together. Changes to the model go between beginEditing and
 * endEditing, and teardown runs in the reverse order of setup.
 */
#include "host/SessionHost.h"

#include "base/Utf8.h"
#include "engine/LiltDocumentController.h"
#include "host/AudioFile.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace parlohost
{
//==============================================================================
namespace
{
/** Opens every file at one session rate: the one asked for, else the highest of the files'. */
bool openAll (const std::vector<juce::File>& files, const SessionOpening& how, Session& session,
              std::vector<std::shared_ptr<AudioFile>>& opened, juce::String& error)
{
    // With no rate asked for, files of 44100 Hz and 48000 Hz give 48000. Every file is probed even
    // when a rate is given, so one that cannot be probed is refused before the first is opened.
    // With no files and no rate, the value stays at or below 0 and is refused below.
    double rate = how.rate;
    for (const auto& file : files)
    {
        AudioFileInfo info;
        if (! probeAudioFile (file, info, error))
            return false;
        if (how.rate <= 0.0)
            rate = std::max (rate, info.sampleRate);
    }
    // Written as a negated range so that a NaN rate is refused too: each comparison with NaN is
    // false.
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
        // The callback holds the loop's file and how by reference, so it is good only for the call
        // of openAudioFile in this round.
        auto progress = how.progress ? std::function<void (double)> ([&] (double f) { how.progress (file.getFileName(), f); })
                                     : std::function<void (double)>();
        auto audio = openAudioFile (file, rate, warnings, error, progress);
        if (audio == nullptr)
            return false;
        for (const auto& w : warnings)
            session.warnings.push_back (w.toStdString());
        // Files are appended in the order of the list, because both callers find a file's audio by
        // its index in that list.
        opened.push_back (std::move (audio));
    }
    return true;
}
} // namespace

// Makes one track per path, with one region that plays the whole file from the session's start. A
// path given twice is opened twice and becomes two separate sources, unlike in a session file.
// When a file fails, the session has no tracks.
bool Session::fromFiles (const juce::StringArray& paths, Session& session, juce::String& error, const SessionOpening& how)
{
    session = {};
    std::vector<juce::File> files;
    // Relative paths are resolved against the working directory; an absolute path is taken as it
    // is.
    for (const auto& path : paths)
        files.push_back (juce::File::getCurrentWorkingDirectory().getChildFile (path));

    std::vector<std::shared_ptr<AudioFile>> opened;
    if (! openAll (files, how, session, opened, error))
        return false;
    for (size_t i = 0; i < files.size(); ++i)
    {
        TrackSpec track;
        track.name = files[i].getFileNameWithoutExtension().toStdString();
        // The full path tells apart two files of the same name in different folders, which the
        // track's name alone would not.
        track.identity = files[i].getFullPathName().toStdString();
        // The duration of -1 means "to the end of the file"; placeRegion turns it into seconds.
        track.regions.push_back ({ opened[i], 0.0, 0.0, -1.0, {} });
        session.tracks.push_back (std::move (track));
    }
    return true;
}

// Checks what the path is before reading from it, so that each kind of wrong path gets its own
// message. The session is left untouched until parse is called.
bool Session::fromSessionFile (const juce::File& file, Session& session, juce::String& error, const SessionOpening& how)
{
    const auto path = file.getFullPathName();
    std::error_code ec;
    // The overload with an error code reports a failure instead of throwing. status follows
    // symbolic links, so a link to a regular file is accepted.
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
    // Opening a pipe can block until something writes to it, and a device may have no end, so both
    // are turned away before the stream below is made.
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
    // One byte more than the limit is asked for, so a file that grew after the size check above is
    // still noticed. A file of exactly 16 MiB passes both checks.
    if (! in.openedOk() || in.readIntoMemoryBlock (bytes, largest + 1) > (size_t) largest)
    {
        error = in.openedOk() ? "The session file '" + path + "' is larger than 16 MiB, too large to be a session."
                              : "The session file '" + path + "' cannot be read (" + in.getStatus().getErrorMessage() + ").";
        return false;
    }
    // Relative file paths in the session are resolved against the folder that holds it, not
    // against the working directory.
    return parse (bytes.getData(), bytes.getSize(), file.getParentDirectory(), session, error, how);
}

// Takes the raw bytes of a session, which need no terminator, and hands them on as a juce::String
// once their encoding has been checked.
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
    // fromUTF8 takes its length as an int, so a larger size has to be refused before the cast
    // below.
    if (size > (size_t) std::numeric_limits<int>::max() || ! lilt::isStrictUtf8 (text, size))
    {
        // The overload that resets the session is not reached on this path, so the tracks are
        // emptied here.
        session.tracks.clear();
        error = "The session is not UTF-8 text.";
        return false;
    }
    return parse (juce::String::fromUTF8 (text, (int) size), folder, session, error, how);
}

namespace
{
/** The value of the four hex digits from q on, or -1 when they are not four hex digits. */
int hexEscapeValue (juce::String::CharPointerType q)
{
    int value = 0;
    for (int i = 0; i < 4; ++i, ++q)
    {
        // isEmpty is true at the text's terminator, so an escape cut short by the end of the text
        // gives -1 and nothing after the end is read.
        const int digit = q.isEmpty() ? -1 : juce::CharacterFunctions::getHexDigitValue (*q);
        if (digit < 0)
            return -1;
        // For "00e9" the value goes 0, 0, 14, and then 14 * 16 + 9 = 233.
        value = value * 16 + digit;
    }
    return value;
}

/** The text with every \u escape of a UTF-16 surrogate pair written as the one character it
    stands for, and a surrogate escape without its partner as U+FFFD. JUCE's reader would turn
    each half into a code point of its own, which no UTF-8 text may hold (an emoji in a name
    became bytes that are not UTF-8 in every text made from it). */
juce::String joinSurrogateEscapes (const juce::String& text)
{
    if (! text.contains ("\\u"))
        return text;
    auto isHigh = [] (int v) { return v >= 0xd800 && v <= 0xdbff; };
    auto isLow = [] (int v) { return v >= 0xdc00 && v <= 0xdfff; };
    std::u32string out;
    out.reserve ((size_t) text.length());
    bool inString = false, escaped = false;
    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = *p;
        if (inString && escaped && c == 'u')
        {
            escaped = false;
            const int first = hexEscapeValue (p + 1);
            if (first >= 0 && (isHigh (first) || isLow (first)))
            {
                // Four digits were found, so stepping over the u and the digits stays within the
                // text.
                const auto next = p + 5;
                // The tests run from left to right and stop at the first that fails, so the
                // character after next is looked at only when next is a backslash. A lone low
                // surrogate leaves second at -1 and takes the U+FFFD branch.
                const int second = isHigh (first) && *next == '\\' && *(next + 1) == 'u' ? hexEscapeValue (next + 2) : -1;
                // It was copied in the round before, when it was not yet known what it would
                // introduce.
                out.pop_back(); // the backslash
                if (isLow (second))
                {
                    out.push_back ((char32_t) (0x10000 + ((first - 0xd800) << 10) + (second - 0xdc00)));
                    // Skips the whole second escape: a backslash, the u and four digits.
                    p = next + 6;
                }
                else
                {
                    out.push_back ((char32_t) 0xfffd);
                    p = next;
                }
                continue;
            }
        }
        else if (inString && escaped)
            escaped = false;
        else if (inString && c == '\\')
            escaped = true;
        else if (c == '"')
            inString = ! inString;
        out.push_back ((char32_t) c);
        ++p;
    }
    // c_str ends in a zero, which is how the UTF-32 pointer finds the end of the text.
    return juce::String (juce::CharPointer_UTF32 (reinterpret_cast<const juce::CharPointer_UTF32::CharType*> (out.c_str())));
}

/** Refuses what JUCE's JSON parser cannot take safely: nesting deep enough to exhaust the stack,
    integer parts too long for its 64-bit arithmetic, exponents too long for its int, and a minus
    sign without a digit right after it, whose next character it reads as a digit. A session
    never needs any of them; fractions of any length are fine. */
bool saneJson (const juce::String& text, juce::String& error)
{
    // The part of a number the current digits belong to. Digits are counted for each part on its
    // own: 12.5e-3 counts 2 in the integer, 1 in the fraction and 1 in the exponent.
    enum class Run { none, integer, fraction, exponent };
    int depth = 0, digits = 0;
    Run run = Run::none;
    // closed becomes true when the outermost bracket closes; after that only whitespace may
    // follow.
    bool inString = false, escaped = false, closed = false;
    juce::juce_wchar previous = 0;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (closed && ! inString && ! juce::CharacterFunctions::isWhitespace (c))
        {
            // The JSON reader stops at the end of the first value and would drop the rest unseen.
            error = "The session has text after its closing bracket.";
            return false;
        }
        if (inString)
        {
            if (escaped && c == 'u' && hexEscapeValue (p + 1) == 0)
            {
                // JUCE's reader ends the string there and reports it unfinished.
                error = "The session has a text with a NUL character (\\u0000) in it.";
                return false;
            }
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            // Kept up to date inside strings as well, so after a string that ends in a minus the
            // previous character is the closing quote and the check below stays quiet.
            previous = c;
            continue;
        }

        if (previous == '-' && ! juce::CharacterFunctions::isDigit (c))
        {
            // Not JSON; JUCE's reader takes whatever follows the sign for a digit: -.5 came out as
            // 15 and -x as -72.
            error = "The session is not valid JSON: a minus sign needs a digit right after it (-0.5, not -.5).";
            return false;
        }
        if (juce::CharacterFunctions::isDigit (c))
        {
            // The point itself ends the integer run, so a digit right after it has to look back to
            // learn that it starts a fraction.
            if (run == Run::none)
                run = previous == '.' ? Run::fraction : Run::integer;
            ++digits;
            // Fifteen digits fit in 64 bits and are also exact in a double; a sixteenth is
            // refused. The exponent may have four digits, leading zeros included, and a fraction
            // is not limited.
            if ((run == Run::integer && digits > 15) || (run == Run::exponent && digits > 4))
            {
                error = "The session has a number too long to be a time.";
                return false;
            }
        }
        else if ((c == 'e' || c == 'E') && (run != Run::none || previous == '.'))
        {
            // In 1.e5 the point has already reset the run, which is why an e right after a point
            // counts as an exponent too. The e in true follows a letter outside any run and ends
            // up in the reset below.
            run = Run::exponent;
            digits = 0;
        }
        else if (! ((c == '+' || c == '-') && run == Run::exponent && digits == 0))
        {
            // Anything that cannot continue a number ends the run. A sign directly after the e is
            // the exception, so the 3 in 2e-3 still counts towards the exponent.
            run = Run::none;
            digits = 0;
        }

        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
            ++depth;
        else if (c == ']' || c == '}')
            closed = --depth == 0;
        // Sixteen levels pass and the seventeenth is refused. The tracks and regions use five: the
        // session object, its track list, a track, its region list and a region.
        if (depth > 16)
        {
            error = "The session is nested too deeply to be a session.";
            return false;
        }
        previous = c;
    }
    return true;
}

/** The session's JSON object, read only once the text is known safe for JUCE's reader. */
bool readJson (const juce::String& text, juce::var& root, juce::String& error)
{
    if (! saneJson (text, error))
        return false;
    const auto parsed = juce::JSON::parse (joinSurrogateEscapes (text), root);
    // A text whose outermost value is an array parses well but is refused as well, since the
    // session's fields are looked up by name.
    if (parsed.failed() || ! root.isObject())
    {
        error = "The session is not valid JSON: " + parsed.getErrorMessage() + ".";
        return false;
    }
    return true;
}

/** How a refusal names a region, counting from 1 as a person reading the file does. */
juce::String regionName (int track, int region)
{
    return "Region " + juce::String (region + 1) + " of track " + juce::String (track + 1);
}

/** The session's shape before any file is opened: its regions in the order written, and each
    file once however many regions play it, so that it is opened (and decoded) once. */
struct SessionPlan
{
    struct Region
    {
        // Both are positions counted from 0: the track in the session and the region in its track.
        int track, index;
        // Index into SessionPlan::files, which is also the index into the list that openAll fills.
        size_t file;
        RegionSpec region;
    };
    std::vector<Region> regions;
    std::vector<juce::File> files;
    // Keyed by the path as it is written, so a.wav and ./a.wav count as two files and are opened
    // separately.
    std::map<juce::String, size_t> fileIndex;
};

/** The index in plan.files of the file at path, which is added on its first use. */
size_t planFile (SessionPlan& plan, const juce::File& folder, const juce::String& path)
{
    if (const auto known = plan.fileIndex.find (path); known != plan.fileIndex.end())
        return known->second;
    // The size before the push is the index the new file is about to get, so this line has to come
    // before push_back.
    plan.fileIndex[path] = plan.files.size();
    plan.files.push_back (folder.getChildFile (path));
    return plan.files.size() - 1;
}

/** The field in seconds, or fallback when it is left out. A field that is given (null too) must
    be a finite number; the name of the first that is not is kept in notANumber. */
double secondsField (const juce::var& object, const char* name, double fallback, juce::String& notANumber)
{
    if (! object.hasProperty (name))
        return fallback;
    const auto& v = object[name];
    // Strings and booleans are refused even where they could be converted, so "3" is not 3
    // seconds. The test for finite values is needed because saneJson lets exponents of four digits
    // through, and 1e9999 is beyond a double.
    if (! (v.isDouble() || v.isInt() || v.isInt64()) || ! std::isfinite ((double) v))
    {
        // Only the first bad field is kept, so one message can name it after all the fields have
        // been read.
        if (notANumber.isEmpty())
            notANumber = name;
        return fallback;
    }
    return (double) v;
}

/** One region's fields as written, and the path of its file. What they mean against the file
    (its length, its rate) can only be checked once it is open. */
bool readRegion (const juce::var& regionVar, const juce::String& where, RegionSpec& region, juce::String& path,
                 juce::String& error)
{
    // A missing field reads as a void value, which is not a string, so a region without a file is
    // caught by the same test.
    if (! regionVar.isObject() || ! regionVar["file"].isString() || regionVar["file"].toString().isEmpty())
    {
        error = where + " names no file.";
        return false;
    }
    path = regionVar["file"].toString();

    juce::String notANumber;
    region.start = secondsField (regionVar, "start", 0.0, notANumber);
    region.offset = secondsField (regionVar, "offset", 0.0, notANumber);
    // Left out, the duration is -1, which stands for the rest of the file from the offset.
    region.duration = secondsField (regionVar, "duration", -1.0, notANumber);
    // A name that is left out stays unset, and the plug-in is then given a null name for the
    // region.
    if (regionVar.hasProperty ("name"))
        region.name = regionVar["name"].toString().toStdString();
    if (notANumber.isNotEmpty())
    {
        error = where + " has a " + notANumber + " that is not a number of seconds.";
        return false;
    }
    // Asks whether the field was written, because the -1 of a field left out is valid while a
    // written -1 is not. Without the distinction a negative duration in the file would silently
    // play to the end.
    if (regionVar.hasProperty ("duration") && ! (region.duration > 0.0))
    {
        error = where + " has a duration of 0 s or less; leave it out to play the file to its end.";
        return false;
    }
    return true;
}

/** Track t's fields into track, and its regions with their files into plan; the regions join
    the track once their files are open. */
bool readTrack (const juce::var& trackVar, int t, const juce::File& folder, SessionPlan& plan, TrackSpec& track,
                juce::String& error)
{
    if (! trackVar.isObject())
    {
        error = "Track " + juce::String (t + 1) + " of the session is not an object.";
        return false;
    }
    // A track without a kind keeps the one TrackSpec starts with. Upper and lower case differ, so
    // "Music" is refused.
    if (const auto kind = trackVar["kind"]; ! kind.isVoid())
    {
        if (kind.toString() != "mic" && kind.toString() != "music")
        {
            error = "Track " + juce::String (t + 1) + " of the session is of the kind '" + kind.toString()
                    + "'; a track is a \"mic\" or \"music\".";
            return false;
        }
        track.kind = kind.toString() == "music" ? TrackKind::music : TrackKind::mic;
    }
    // A name made of spaces alone counts as none.
    if (trackVar.hasProperty ("name") && trackVar["name"].toString().trim().isNotEmpty())
        track.name = trackVar["name"].toString().trim().toStdString();
    if (trackVar["id"].isString() && trackVar["id"].toString().isNotEmpty())
        track.identity = trackVar["id"].toString().toStdString();

    // getArray gives null for a missing field and for one that is not an array, so both end in the
    // refusal below.
    const auto* regions = trackVar.getProperty ("regions", {}).getArray();
    if (regions == nullptr || regions->isEmpty())
    {
        error = "Track " + juce::String (t + 1) + " of the session has no regions.";
        return false;
    }
    for (int r = 0; r < regions->size(); ++r)
    {
        RegionSpec region;
        juce::String path;
        if (! readRegion (regions->getReference (r), regionName (t, r), region, path, error))
            return false;
        // A file enters the plan only once its region has been read without an error.
        plan.regions.push_back ({ t, r, planFile (plan, folder, path), std::move (region) });
    }
    return true;
}

/** Checks the region against its opened file, and cuts a duration that runs past the file's end
    back to it with a sentence in warnings. */
bool fitRegion (const SessionAudio& audio, const juce::String& where, RegionSpec& region,
                std::vector<std::string>& warnings, juce::String& error)
{
    constexpr double day = 24.0 * 3600.0;
    const double length = (double) audio.numSamples / audio.sampleRate;
    // An offset in the file's last half sample is its end, in the whole samples it is played in.
    if (region.offset < 0.0 || std::llround (region.offset * audio.sampleRate) >= audio.numSamples)
    {
        error = where + " has an offset of " + juce::String (region.offset) + " s, outside its file of "
                + juce::String (length, 2) + " s.";
        return false;
    }
    // The tracks are cut in whole samples: a shorter region would play nothing.
    if (region.duration > 0.0 && std::llround (region.duration * audio.sampleRate) < 1)
    {
        error = where + " has a duration of " + juce::String (region.duration) + " s, too short for one sample at "
                + juce::String (audio.sampleRate) + " Hz; leave it out to play the file to its end.";
        return false;
    }
    // In a file of 10 s with an offset of 4 s, a duration of 8 s is cut to 6 s. The -1 never comes
    // here, because the offset check leaves a positive rest of the file.
    if (region.duration > length - region.offset)
    {
        warnings.push_back ((where + " lasts " + juce::String (region.duration) + " s, but its file holds only "
                             + juce::String (length - region.offset, 2) + " s from the offset; it ends with the file.").toStdString());
        region.duration = length - region.offset;
    }
    const double end = region.start + (region.duration >= 0.0 ? region.duration : length - region.offset);
    // The start may be negative, by up to a day. A region that starts at 86395 s and lasts 10 s
    // ends at 86405 s, past the 86400 s of a day, and is refused.
    if (std::abs (region.start) > day || end > day)
    {
        error = where + " ends " + juce::String (end, 1) + " s into the session; Parlo mixes sessions of up to 24 hours.";
        return false;
    }
    return true;
}
} // namespace

// Resets the session first and fills it as it goes, so after a false return it may already hold
// tracks, a rate or warnings; it is complete only when true is returned.
bool Session::parse (const juce::String& text, const juce::File& folder, Session& session, juce::String& error,
                     const SessionOpening& how)
{
    session = {};
    juce::var root;
    if (! readJson (text, root, error))
        return false;

    // Kept as it was parsed; no field in it is checked here.
    session.episode = root["episode"];
    session.folder = folder;
    const auto* tracks = root.getProperty ("tracks", {}).getArray();
    if (tracks == nullptr || tracks->isEmpty())
    {
        error = "The session names no tracks.";
        return false;
    }

    // First the session's shape and its files; then the files are opened at one rate; then the
    // regions are checked against what the files hold.
    SessionPlan plan;
    for (int t = 0; t < tracks->size(); ++t)
    {
        TrackSpec track;
        if (! readTrack (tracks->getReference (t), t, folder, plan, track, error))
            return false;
        // Added without regions but in the order written, so that the track number kept in the
        // plan is its index in session.tracks.
        session.tracks.push_back (std::move (track));
    }

    std::vector<std::shared_ptr<AudioFile>> opened;
    if (! openAll (plan.files, how, session, opened, error))
        return false;
    // Bound by reference, so the region can be completed in place and then moved out. The plan
    // keeps the written order, and so does each track's list of regions.
    for (auto& [t, r, file, region] : plan.regions)
    {
        // Regions of one file get the same shared object. createTrack relies on this: it compares
        // addresses to decide whether a source already exists.
        region.audio = opened[file];
        if (! fitRegion (*opened[file], regionName (t, r), region, session.warnings, error))
            return false;
        session.tracks[(size_t) t].regions.push_back (std::move (region));
    }
    return true;
}

//==============================================================================
namespace
{
// ARA's assertions from either side of the API (validating builds), counted for the hosts of
// this process and printed.
std::atomic<int> validationFailures { 0 };

// The count is atomic because an assertion may come from any thread. The handler only counts and
// prints, and the call that broke the rule goes on.
void ARA_CALL onAraAssert (ARA::ARAAssertCategory category, const void* problem, const char* diagnosis)
{
    ++validationFailures;
    std::fprintf (stderr, "ARA API violation (%d, %p): %s\n", (int) category, problem, diagnosis != nullptr ? diagnosis : "");
}

// ARA is given the address of this variable, not the function itself, so the variable has to live
// as long as the factory is in use.
ARA::ARAAssertFunction assertFunction = &onAraAssert;

/** The plug-in's ARA factory, initialised while any host of this process uses it. */
class FactoryUse
{
public:
    // Each call needs one matching release: SessionHost calls this in its constructor and release
    // in its destructor. The lock keeps a second host from using the factory while the first is
    // still initialising it.
    static const ARA::ARAFactory* acquire()
    {
        const std::lock_guard<std::mutex> guard (lock());
        auto* factory = liltara::LiltDocumentController::factory();
        if (users()++ == 0)
        {
            // Takes the newest API generation known to both sides: the lower of the plug-in's
            // highest and the host's own.
            const ARA::SizedStruct<ARA_STRUCT_MEMBER (ARAInterfaceConfiguration, assertFunctionAddress)> configuration {
                std::min<ARA::ARAAPIGeneration> (factory->highestSupportedApiGeneration, ARA::kARAAPIGeneration_2_X_Draft), &assertFunction };
            factory->initializeARAWithConfiguration (&configuration);
        }
        return factory;
    }

    static void release()
    {
        const std::lock_guard<std::mutex> guard (lock());
        // Only the last user shuts the factory down; one host of two going away leaves it
        // initialised.
        if (--users() == 0)
            liltara::LiltDocumentController::factory()->uninitializeARA();
    }

private:
    static std::mutex& lock() { static std::mutex m; return m; }
    static int& users() { static int n = 0; return n; }
};

// The thread that renders a block, and whether in real time: ARA lets the plug-in read the host's
// audio on any thread but a real-time render.
thread_local bool renderingInRealtime = false;

/** Reads the host's audio as 64-bit samples for a plug-in that asks for them. */
class DoubleReader final
{
public:
    explicit DoubleReader (std::unique_ptr<HostAudioReader> r, int channels) : reader (std::move (r)), scratch ((size_t) channels) {}

    // Reads floats into scratch and widens them into the caller's buffers, which must be as many
    // as the channels given at construction and hold count doubles each. scratch is shared by all
    // reads of this object, so two threads must not read through it at once.
    bool read (int64_t position, int64_t count, void* const buffers[])
    {
        std::vector<float*> pointers;
        for (auto& channel : scratch)
        {
            // The vectors stay between reads, so their memory is allocated again only when a read
            // is longer than those before.
            channel.resize ((size_t) count);
            pointers.push_back (channel.data());
        }
        if (! reader->readAudioSamples (position, count, pointers.data()))
        {
            // A failed read leaves silence in the caller's buffers rather than what they held
            // before.
            for (size_t c = 0; c < scratch.size(); ++c)
                std::fill_n (static_cast<double*> (buffers[c]), count, 0.0);
            return false;
        }
        for (size_t c = 0; c < scratch.size(); ++c)
            std::copy (scratch[c].begin(), scratch[c].end(), static_cast<double*> (buffers[c]));
        return true;
    }

private:
    std::unique_ptr<HostAudioReader> reader;
    std::vector<std::vector<float>> scratch;
};

// What the plug-in's reader reference points to. Exactly one of floats and doubles is set, chosen
// by the sample format asked for when the reader was made.
struct AudioReaderEntry
{
    std::unique_ptr<HostAudioReader> floats;
    std::unique_ptr<DoubleReader> doubles;
    int channels = 0;
};

/** An archive held in memory, as a workstation keeps one in its project. */
struct MemoryArchive
{
    juce::MemoryBlock data;
    // Writes that would end beyond this many bytes are refused; the default sets no limit of its
    // own.
    size_t largest = std::numeric_limits<size_t>::max();
};
} // namespace

/** The host's side of the ARA interfaces: audio access, archives, model updates, playback. */
class SessionHost::Interfaces final : public ARA::Host::AudioAccessControllerInterface,
                                      public ARA::Host::ArchivingControllerInterface,
                                      public ARA::Host::ContentAccessControllerInterface,
                                      public ARA::Host::ModelUpdateControllerInterface,
                                      public ARA::Host::PlaybackControllerInterface
{
public:
    // The thread that constructs this object is taken as the model thread, and checkModelThread
    // compares later calls with it.
    Interfaces (SessionHost& h, const ARA::ARAFactory& f)
        : host (h), factory (f), modelThread (std::this_thread::get_id()),
          instance (this, this, this, this, this)
    {
    }

    // Points into this object, so the document controller created with it has to be gone before
    // this object is; the destructor of SessionHost keeps that order.
    const ARA::ARADocumentControllerHostInstance* hostInstance() const { return &instance; }

    // Audio access. ARA: readers are made and destroyed on the model thread; reading may happen
    // on any thread but a real-time render.
    ARA::ARAAudioReaderHostRef createAudioReaderForSource (ARA::ARAAudioSourceHostRef sourceRef, bool use64BitSamples) noexcept override
    {
        checkModelThread();
        // The reference is the SessionAudio address that describeSource handed to
        // createAudioSource.
        auto* audio = reinterpret_cast<const SessionAudio*> (sourceRef);
        auto reader = audio->createReader();
        if (reader == nullptr)
            return nullptr;
        // Ownership goes out with the reference and comes back in destroyAudioReader, which
        // deletes the entry. Until then the plug-in holds the only pointer to it.
        auto* entry = new AudioReaderEntry();
        entry->channels = audio->numChannels;
        if (use64BitSamples)
            entry->doubles = std::make_unique<DoubleReader> (std::move (reader), audio->numChannels);
        else
            entry->floats = std::move (reader);
        ++*host.liveReaders;
        return reinterpret_cast<ARA::ARAAudioReaderHostRef> (entry);
    }

    bool readAudioSamples (ARA::ARAAudioReaderHostRef readerRef, ARA::ARASamplePosition position, ARA::ARASampleCount count,
                           void* const buffers[]) noexcept override
    {
        // The read is counted and still carried out, so a violation shows in violations() without
        // changing the sound.
        if (renderingInRealtime)
            ++readsInRealtimeRender;
        auto* entry = reinterpret_cast<AudioReaderEntry*> (readerRef);
        if (entry == nullptr || count < 0)
            return false;
        if (entry->doubles != nullptr)
            return entry->doubles->read (position, count, buffers);
        // A reader made without 64-bit samples gets float buffers, so the cast matches the format
        // chosen at its creation.
        return entry->floats->readAudioSamples (position, count, reinterpret_cast<float* const*> (buffers));
    }

    void destroyAudioReader (ARA::ARAAudioReaderHostRef readerRef) noexcept override
    {
        checkModelThread();
        delete reinterpret_cast<AudioReaderEntry*> (readerRef);
        --*host.liveReaders;
    }

    // Archives.
    ARA::ARASize getArchiveSize (ARA::ARAArchiveReaderHostRef archiveRef) noexcept override
    {
        return (ARA::ARASize) reinterpret_cast<MemoryArchive*> (archiveRef)->data.getSize();
    }

    bool readBytesFromArchive (ARA::ARAArchiveReaderHostRef archiveRef, ARA::ARASize position, ARA::ARASize length, ARA::ARAByte buffer[]) noexcept override
    {
        const auto& data = reinterpret_cast<MemoryArchive*> (archiveRef)->data;
        // The length is compared with what is left after position, so no sum can overflow. With
        // 100 bytes held, 20 from position 90 are refused because only 10 are left.
        if (position > data.getSize() || length > data.getSize() - position)
            return false;
        std::memcpy (buffer, static_cast<const char*> (data.getData()) + position, length);
        return true;
    }

    // Lets the plug-in write in any order and over earlier bytes; the archive grows to the
    // furthest byte written.
    bool writeBytesToArchive (ARA::ARAArchiveWriterHostRef archiveRef, ARA::ARASize position, ARA::ARASize length, const ARA::ARAByte buffer[]) noexcept override
    {
        auto& archive = *reinterpret_cast<MemoryArchive*> (archiveRef);
        auto& data = archive.data;
        if (position > archive.largest || length > archive.largest - position)
            return false;
        // New bytes are cleared, so a gap left by a write further on reads as zeros.
        if (position + length > data.getSize())
            data.setSize (position + length, true);
        data.copyFrom (buffer, (int) position, length);
        return true;
    }

    void notifyDocumentArchivingProgress (float) noexcept override {}
    void notifyDocumentUnarchivingProgress (float) noexcept override {}

    ARA::ARAPersistentID getDocumentArchiveID (ARA::ARAArchiveReaderHostRef) noexcept override
    {
        // Every archive this host keeps was written by this plug-in.
        return factory.documentArchiveID;
    }

    // Content: the host offers none (no tempo map, no notes).
    bool isMusicalContextContentAvailable (ARA::ARAMusicalContextHostRef, ARA::ARAContentType) noexcept override { return false; }
    ARA::ARAContentGrade getMusicalContextContentGrade (ARA::ARAMusicalContextHostRef, ARA::ARAContentType) noexcept override { return ARA::kARAContentGradeInitial; }
    ARA::ARAContentReaderHostRef createMusicalContextContentReader (ARA::ARAMusicalContextHostRef, ARA::ARAContentType, const ARA::ARAContentTimeRange*) noexcept override { return nullptr; }
    bool isAudioSourceContentAvailable (ARA::ARAAudioSourceHostRef, ARA::ARAContentType) noexcept override { return false; }
    ARA::ARAContentGrade getAudioSourceContentGrade (ARA::ARAAudioSourceHostRef, ARA::ARAContentType) noexcept override { return ARA::kARAContentGradeInitial; }
    ARA::ARAContentReaderHostRef createAudioSourceContentReader (ARA::ARAAudioSourceHostRef, ARA::ARAContentType, const ARA::ARAContentTimeRange*) noexcept override { return nullptr; }
    ARA::ARAInt32 getContentReaderEventCount (ARA::ARAContentReaderHostRef) noexcept override { return 0; }
    const void* getContentReaderDataForEvent (ARA::ARAContentReaderHostRef, ARA::ARAInt32) noexcept override { return nullptr; }
    void destroyContentReader (ARA::ARAContentReaderHostRef) noexcept override {}

    // Model updates: the plug-in reports no content, nothing to show.
    void notifyAudioSourceAnalysisProgress (ARA::ARAAudioSourceHostRef, ARA::ARAAnalysisProgressState, float) noexcept override {}
    void notifyAudioSourceContentChanged (ARA::ARAAudioSourceHostRef, const ARA::ARAContentTimeRange*, ARA::ContentUpdateScopes) noexcept override {}
    void notifyAudioModificationContentChanged (ARA::ARAAudioModificationHostRef, const ARA::ARAContentTimeRange*, ARA::ContentUpdateScopes) noexcept override {}
    void notifyPlaybackRegionContentChanged (ARA::ARAPlaybackRegionHostRef, const ARA::ARAContentTimeRange*, ARA::ContentUpdateScopes) noexcept override {}

    // Playback: the host's transport takes the plug-in's requests where it has one (parlo view).
    void requestStartPlayback() noexcept override {}
    void requestStopPlayback() noexcept override {}
    // The request is only noted; nothing here moves a play head.
    void requestSetPlaybackPosition (ARA::ARATimePosition position) noexcept override { host.requestedPosition = position; }
    void requestSetCycleRange (ARA::ARATimePosition, ARA::ARATimeDuration) noexcept override {}
    void requestEnableCycle (bool) noexcept override {}

    // Atomic, because both can be raised from whatever thread the plug-in calls on; violations()
    // reports them.
    std::atomic<int> readersOffModelThread { 0 }, readsInRealtimeRender { 0 };

private:
    // Counts a call from the wrong thread but lets it go on.
    void checkModelThread()
    {
        if (std::this_thread::get_id() != modelThread)
            ++readersOffModelThread;
    }

    SessionHost& host;
    const ARA::ARAFactory& factory;
    const std::thread::id modelThread;
    ARA::Host::DocumentControllerHostInstance instance;
};

//==============================================================================
SessionHost::SessionHost (HostOptions o)
    : options (std::move (o)), hostClock (juce::Time::getMillisecondCounter())
{
    // Comes before every other use of the factory, since a document controller may be created only
    // once ARA is initialised.
    auto* factory = FactoryUse::acquire();
    interfaces = std::make_unique<Interfaces> (*this, *factory);
    // The count belongs to the process, so its value now is subtracted in violations() to leave
    // out what was reported earlier.
    validationFailuresBefore = validationFailures.load();

    auto engine = options.engine;
    // The engine gets no timer of its own; tick() drives its updates instead.
    engine.ownTimer = false;
    // The clock then moves only in tick(), so the engine's time no longer depends on how long the
    // work really takes.
    if (options.ownClock)
        engine.clock = &hostClock;

    const ARA::SizedStruct<ARA_STRUCT_MEMBER (ARADocumentProperties, name)> properties { "parlo session" };
    const ARA::ARADocumentControllerInstance* instance = nullptr;
    {
        // Lives for this block only, so the controller has to be created inside it to get these
        // engine settings. With pluginContext set, none is given.
        std::optional<liltara::LiltDocumentController::ScopedContext> given;
        if (! options.pluginContext)
            given.emplace (engine);
        instance = factory->createDocumentControllerWithDocument (interfaces->hostInstance(), &properties);
    }
    jassert (instance != nullptr);
    dc = std::make_unique<ARA::Host::DocumentController> (instance);
    // The same controller seen from two sides: dc makes the ARA calls a workstation would make,
    // while this pointer reaches what ARA has no call for, such as snapshots and track identities.
    documentController = liltara::LiltDocumentController::fromRef (instance->documentControllerRef);

    // ARA accepts changes to the model only within an edit, even for the one object created here.
    beginEditing();
    const ARA::SizedStruct<ARA_STRUCT_MEMBER (ARAMusicalContextProperties, color)> context { "session", 0, nullptr };
    musicalContext = dc->createMusicalContext (reinterpret_cast<ARA::ARAMusicalContextHostRef> (this), &context);
    endEditing();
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

    beginEditing();
    // Objects go before those they refer to: regions, then modifications, then their sources, then
    // region sequences and the musical context. References that are null were already destroyed by
    // removeSource or destroyRegionStillAssigned.
    for (auto& track : tracks)
        for (auto* region : track.regionRefs)
            if (region != nullptr)
                dc->destroyPlaybackRegion (region);
    for (auto& source : sources)
    {
        if (source.modification != nullptr)
            dc->destroyAudioModification (source.modification);
        if (source.ref != nullptr)
            dc->destroyAudioSource (source.ref);
    }
    for (auto& track : tracks)
        dc->destroyRegionSequence (track.sequenceRef);
    dc->destroyMusicalContext (musicalContext);
    endEditing();

    dc->destroyDocumentController();
    dc.reset();
    // The controller could still call these interfaces until it was destroyed above, so they go
    // after it, and the factory is released last.
    interfaces.reset();
    FactoryUse::release();
}

// Edits nest, and only the outermost pair reaches ARA. With updateRegion called inside edit() the
// depth goes 1, 2, 1, 0, and the plug-in sees one edit. Every call needs its endEditing.
void SessionHost::beginEditing()
{
    if (editDepth++ == 0)
        dc->beginEditing();
}

void SessionHost::endEditing()
{
    if (--editDepth == 0)
        dc->endEditing();
}

// Compares addresses, not contents, so the same file opened twice has two sources. Gives null for
// audio that no track was created with.
SessionHost::Source* SessionHost::find (const SessionAudio& audio)
{
    for (auto& source : sources)
        if (source.audio.get() == &audio)
            return &source;
    return nullptr;
}

// Creates the region or, with update, changes the one in ref. The source must already be in the
// list and an edit must be open.
void SessionHost::placeRegion (Track& track, int trackIndex, const RegionSpec& spec, ARA::ARAPlaybackRegionRef& ref, bool update)
{
    auto* source = find (*spec.audio);
    const double length = (double) spec.audio->numSamples / spec.audio->sampleRate;
    // A negative duration becomes the rest of the file: 10 s with an offset of 4 s gives 6 s.
    const double duration = spec.duration >= 0.0 ? spec.duration : std::max (0.0, length - spec.offset);

    // The same duration stands for the stretch of audio and for the time it takes in the session,
    // since the region is played without time stretching.
    const ARA::SizedStruct<ARA_STRUCT_MEMBER (ARAPlaybackRegionProperties, color)> properties {
        ARA::kARAPlaybackTransformationNoChanges, spec.offset, duration, spec.start, duration,
        musicalContext, track.sequenceRef, spec.name.has_value() ? spec.name->c_str() : nullptr, nullptr };
    // A new region's host reference is its track's number counted from 1, so the first track does
    // not give a null pointer.
    if (update)
        dc->updatePlaybackRegionProperties (ref, &properties);
    else
        ref = dc->createPlaybackRegion (source->modification, reinterpret_cast<ARA::ARAPlaybackRegionHostRef> ((intptr_t) (trackIndex + 1)), &properties);
}

// Adds the track's regions to the renderers its plug-in instance offers, or takes them away. Null
// references are skipped, so the call also works after some regions have been destroyed.
void SessionHost::assignRegions (Track& track, bool add)
{
    // A track has no extension until open() has bound its processor.
    if (track.extension == nullptr)
        return;
    if (track.extension->playbackRendererInterface != nullptr)
    {
        ARA::Host::PlaybackRenderer renderer (track.extension);
        for (auto* region : track.regionRefs)
            if (region != nullptr)
                add ? renderer.addPlaybackRegion (region) : renderer.removePlaybackRegion (region);
    }
    if (track.extension->editorRendererInterface != nullptr)
    {
        ARA::Host::EditorRenderer renderer (track.extension);
        for (auto* region : track.regionRefs)
            if (region != nullptr)
                add ? renderer.addPlaybackRegion (region) : renderer.removePlaybackRegion (region);
    }
}

// Builds the track's part of the ARA model: its region sequence, any sources not there yet, and
// its regions. An edit must be open, and the processor is made later by open().
void SessionHost::createTrack (const TrackSpec& trackSpec)
{
    Track track;
    const int order = (int) tracks.size();
    track.name = trackSpec.name.value_or ("");
    // The track's number counted from 1, which keeps the first from being null. renameTrack builds
    // the same value to reach the same track.
    const auto hostRef = reinterpret_cast<ARA::ARARegionSequenceHostRef> ((intptr_t) (order + 1));
    const ARA::SizedStruct<ARA_STRUCT_MEMBER (ARARegionSequenceProperties, color)> properties {
        trackSpec.name.has_value() ? trackSpec.name->c_str() : nullptr, order, musicalContext, nullptr };
    track.sequenceRef = dc->createRegionSequence (hostRef, &properties);
    if (trackSpec.identity.has_value())
        documentController->setTrackIdentity (hostRef, *trackSpec.identity);

    int channels = 1;
    for (const auto& regionSpec : trackSpec.regions)
    {
        auto& audio = *regionSpec.audio;
        // One source and one modification serve all the regions that play this audio, on other
        // tracks too.
        if (find (audio) == nullptr)
        {
            Source source;
            source.audio = regionSpec.audio;
            // Sources are numbered in order of creation: "audio 1", "audio 2". ARA matches
            // archived data to objects by persistent ID, so an archive finds its sources again
            // only if they are created in the same order.
            source.persistentID = "audio " + std::to_string (sources.size() + 1);
            // Sets source.ref, which the modification below is created from.
            describeSource (source, audio.numSamples, audio.sampleRate, audio.numChannels, false);
            const auto modificationID = source.persistentID + " as played";
            const ARA::SizedStruct<ARA_STRUCT_MEMBER (ARAAudioModificationProperties, persistentID)> modificationProperties {
                audio.name.c_str(), modificationID.c_str() };
            source.modification = dc->createAudioModification (source.ref, reinterpret_cast<ARA::ARAAudioModificationHostRef> (const_cast<SessionAudio*> (&audio)),
                                                               &modificationProperties);
            // Has to be in the list before placeRegion runs, since that looks the source up there.
            sources.push_back (std::move (source));
        }
        // One file with two or more channels makes the track stereo: files of 1 and 6 channels
        // give 2.
        channels = std::max (channels, std::min (2, audio.numChannels));

        ARA::ARAPlaybackRegionRef ref = nullptr;
        placeRegion (track, order, regionSpec, ref, false);
        // placed and regionRefs run in parallel, so one region index is good for both.
        track.placed.push_back (regionSpec);
        track.regionRefs.push_back (ref);
    }
    track.channels = channels;
    tracks.push_back (std::move (track));
}

// Extends the model and the kept session only. Sample access and the processor come from open(),
// which goes through all sources and all tracks still without a processor.
void SessionHost::addTrack (const TrackSpec& spec)
{
    beginEditing();
    createTrack (spec);
    endEditing();
    currentSession.tracks.push_back (spec);
}

// Works in three steps: the whole model in one edit, then access to the samples, then a processor
// for each track, which is bound to the document and given its regions.
void SessionHost::open (const Session& session)
{
    currentSession = session;

    beginEditing();
    for (const auto& trackSpec : session.tracks)
        createTrack (trackSpec);
    endEditing();

    // Comes after the edit has ended, when the plug-in knows all the sources it may now read.
    for (auto& source : sources)
        dc->enableAudioSourceSamplesAccess (source.ref, true);

    ARA::ARAPlugInInstanceRoleFlags roles = 0;
    if (options.roles.playbackRenderer)
        roles |= ARA::kARAPlaybackRendererRole;
    if (options.roles.editorRenderer)
        roles |= ARA::kARAEditorRendererRole;
    if (options.roles.editorView)
        roles |= ARA::kARAEditorViewRole;
    // Names every role this host knows of, apart from those it assigns, so the plug-in can tell a
    // role withheld on purpose from one the host has never heard of.
    const ARA::ARAPlugInInstanceRoleFlags knownRoles = ARA::kARAPlaybackRendererRole | ARA::kARAEditorRendererRole | ARA::kARAEditorViewRole;

    for (auto& track : tracks)
    {
        // A track that already has its processor keeps it and its assignments.
        if (track.processor != nullptr)
            continue;
        track.processor = std::make_unique<LiltProcessor> (options.editor);
        const auto set = track.channels == 1 ? juce::AudioChannelSet::mono() : juce::AudioChannelSet::stereo();
        juce::AudioProcessor::BusesLayout layout;
        layout.inputBuses.add (set);
        layout.outputBuses.add (set);
        // Input and output get the same layout, mono or stereo as createTrack worked out from the
        // files.
        track.processor->setBusesLayout (layout);
        track.processor->setPlayHead (track.playHead.get());

        track.extension = track.processor->bindToARA (dc->getRef(), knownRoles, roles);
        // Possible only after the binding above, which supplies the extension that holds the
        // renderers.
        assignRegions (track, true);
    }
}

// Gives null both for audio without a source and for a source that removeSource has taken out of
// the model.
liltara::LiltAudioSource* SessionHost::sourceFor (const SessionAudio& audio)
{
    auto* source = find (audio);
    return source != nullptr && source->ref != nullptr ? liltara::LiltDocumentController::sourceOf (source->ref) : nullptr;
}

// Puts several changes into one edit, so the plug-in sees them together; methods that open an edit
// themselves may be called from within changes.
void SessionHost::edit (const std::function<void()>& changes)
{
    beginEditing();
    changes();
    endEditing();
}

// The track and the region must exist; the indices are not checked.
void SessionHost::updateRegion (int t, int r, const RegionSpec& placement)
{
    auto& track = tracks[(size_t) t];
    auto spec = placement;
    // A placement without audio keeps the audio the region has now, whose length placeRegion
    // needs.
    if (spec.audio == nullptr)
        spec.audio = track.placed[(size_t) r].audio;
    beginEditing();
    placeRegion (track, t, spec, track.regionRefs[(size_t) r], true);
    endEditing();
    // Kept in step with the model, because removeSource searches placed to find the tracks that
    // play a source.
    track.placed[(size_t) r] = spec;
}

void SessionHost::renameTrack (int t, std::optional<std::string> name, std::optional<std::string> identity)
{
    auto& track = tracks[(size_t) t];
    track.name = name.value_or ("");
    beginEditing();
    const ARA::SizedStruct<ARA_STRUCT_MEMBER (ARARegionSequenceProperties, color)> properties {
        name.has_value() ? track.name.c_str() : nullptr, t, musicalContext, nullptr };
    dc->updateRegionSequenceProperties (track.sequenceRef, &properties);
    // The number has to be the one createTrack used, t + 1, or the identity would go to another
    // track.
    documentController->setTrackIdentity (reinterpret_cast<ARA::ARARegionSequenceHostRef> ((intptr_t) (t + 1)), identity.value_or (""));
    endEditing();
}

// Creates the source or, with update, tells the plug-in its new shape. Six channels give the
// speaker mask (1 << 6) - 1 = 63. 64 channels are handled apart because shifting a 64-bit value by
// 64 is undefined, and beyond 64 no arrangement is given.
void SessionHost::describeSource (Source& source, int64_t numSamples, double sampleRate, int numChannels, bool update)
{
    // More than two channels need an arrangement: here simply the first n VST3 speakers.
    source.speakers = numChannels > 2 && numChannels <= 64 ? (numChannels == 64 ? ~0ull : (1ull << numChannels) - 1) : 0;
    // Mono and stereo leave the mask at 0, so the arrangement is passed as undefined with a null
    // pointer. The false says the samples gain nothing from being read in 64 bits.
    const ARA::SizedStruct<ARA_STRUCT_MEMBER (ARAAudioSourceProperties, channelArrangement)> properties {
        source.audio->name.c_str(), source.persistentID.c_str(), numSamples, sampleRate, numChannels, ARA::kARAFalse,
        source.speakers != 0 ? ARA::kARAChannelArrangementVST3SpeakerArrangement : ARA::kARAChannelArrangementUndefined,
        source.speakers != 0 ? static_cast<const void*> (&source.speakers) : nullptr };
    if (update)
        dc->updateAudioSourceProperties (source.ref, &properties);
    else
        source.ref = dc->createAudioSource (reinterpret_cast<ARA::ARAAudioSourceHostRef> (source.audio.get()), &properties);
}

// Changes only what the plug-in is told; the SessionAudio itself stays as it is. The audio must
// have a source.
void SessionHost::updateSourceShape (const SessionAudio& audio, int64_t numSamples, double sampleRate, int numChannels)
{
    // ARA lets the host change a source's shape only while the plug-in cannot read it.
    auto* source = find (audio);
    dc->enableAudioSourceSamplesAccess (source->ref, false);
    beginEditing();
    describeSource (*source, numSamples, sampleRate, numChannels, true);
    endEditing();
    dc->enableAudioSourceSamplesAccess (source->ref, true);
}

void SessionHost::updateSourceContent (const SessionAudio& audio, ARA::ContentUpdateScopes scopes)
{
    beginEditing();
    // The null range stands for the whole source.
    dc->updateAudioSourceContent (find (audio)->ref, nullptr, scopes);
    endEditing();
}

void SessionHost::enableSampleAccess (const SessionAudio& audio, bool enable)
{
    dc->enableAudioSourceSamplesAccess (find (audio)->ref, enable);
}

// Takes the audio out of the model together with every region that plays it, while the other
// regions of those tracks go on. Does nothing when the source is unknown or already removed.
void SessionHost::removeSource (const SessionAudio& audio)
{
    auto* source = find (audio);
    if (source == nullptr || source->ref == nullptr)
        return;

    // Tracks that play it leave render state while their regions go (ARA assigns regions to
    // playback renderers only outside it).
    std::vector<int> affected;
    for (int t = 0; t < numTracks(); ++t)
        for (const auto& spec : tracks[(size_t) t].placed)
            if (spec.audio.get() == &audio && std::find (affected.begin(), affected.end(), t) == affected.end())
                affected.push_back (t);
    for (const int t : affected)
    {
        if (prepared && tracks[(size_t) t].processor != nullptr)
            tracks[(size_t) t].processor->releaseResources();
        // Unassigns all of the track's regions, including those that play other audio; the ones
        // that remain are assigned again at the end.
        assignRegions (tracks[(size_t) t], false);
    }

    beginEditing();
    for (const int t : affected)
    {
        auto& track = tracks[(size_t) t];
        for (size_t r = 0; r < track.placed.size(); ++r)
            if (track.placed[r].audio.get() == &audio && track.regionRefs[r] != nullptr)
            {
                dc->destroyPlaybackRegion (track.regionRefs[r]);
                // The slot stays, set to null, so the indices of the later regions do not shift.
                track.regionRefs[r] = nullptr;
            }
    }
    // Its regions are gone by now, and the source can go only after the modification made from it.
    dc->destroyAudioModification (source->modification);
    dc->destroyAudioSource (source->ref);
    // The entry stays in the list with null references. The destructor skips them, and the
    // numbering of persistent IDs does not reuse the number.
    source->modification = nullptr;
    source->ref = nullptr;
    endEditing();

    for (const int t : affected)
    {
        // Assigned before prepareToPlay puts the processor back into render state, with the rate
        // and block size last given to prepare.
        assignRegions (tracks[(size_t) t], true);
        if (prepared && tracks[(size_t) t].processor != nullptr)
        {
            auto& p = *tracks[(size_t) t].processor;
            p.prepareToPlay (preparedRate, preparedBlock);
        }
    }
}

// Destroys the region without first taking it from the renderers, unlike removeSource, and leaves
// its slot null.
void SessionHost::destroyRegionStillAssigned (int track, int region)
{
    auto& ref = tracks[(size_t) track].regionRefs[(size_t) region];
    beginEditing();
    dc->destroyPlaybackRegion (ref);
    endEditing();
    ref = nullptr;
}

// One step of the engine's schedule: on the host's own clock 100 ms pass with each call, however
// soon the next one comes.
void SessionHost::tick()
{
    if (options.ownClock)
        hostClock.advance (100);
    dc->notifyModelUpdates();
}

// Ticks the engine until it has settled as far as until asks, and reports progress on the calling
// thread. Returns false with an error as soon as a source turns out to be unreadable.
bool SessionHost::analyse (const std::function<void (const Progress&)>& progress, juce::String& error,
                           liltara::LiltDocumentController::Settling until)
{
    auto& c = *documentController;
    using Controller = liltara::LiltDocumentController;

    // The arrival and bleed jobs' words of how far they have got, kept as they are said: a short
    // job may run from its start to its end between two snapshots, and the progress passes
    // through its steps all the same. They are passed on here, on this thread.
    struct Words
    {
        std::mutex lock;
        std::vector<std::pair<Controller::Job, float>> said;
    } words;
    // Takes the listener away on every way out of this method. It is declared after words and so
    // destroyed before it, which matters because the listener refers to words.
    struct Listening
    {
        Controller& controller;
        ~Listening() { controller.setProgressListener ({}); }
    } listening { c };
    if (progress)
        c.setProgressListener ([&words] (Controller::Job job, float fraction)
        {
            const std::lock_guard<std::mutex> lock (words.lock);
            words.said.emplace_back (job, fraction);
        });

    // Weighs the two jobs by their expected cost: arrival grows with the number of mics, bleed
    // with its ordered pairs. Three mics count 3 times for arrival and 6 times for bleed. When
    // bleed is not waited for its weight is 0. It is called only with at least one track, as none
    // would leave nothing to divide by.
    const auto analysingOf = [until] (int trackCount, const Controller::Work& work)
    {
        const double mics = trackCount, arrival = arrivalPerMic * mics;
        const double bleed = until == Controller::Settling::everything ? bleedPerPair * mics * (mics - 1.0) : 0.0;
        return (arrival * work.arrival + bleed * work.bleed) / (arrival + bleed);
    };

    uint32_t lastActivity = c.snapshot().activity.total();
    int quietTicks = 0;
    // Three quiet ticks in a row are needed; a single busy one starts the count again.
    while (quietTicks < 3)
    {
        tick();

        const auto unreadable = c.unreadableSources();
        if (! unreadable.empty())
        {
            error = "Reading '" + unreadable.front()->nameText() + "' failed.";
            return false;
        }

        const auto snapshot = c.snapshot();
        if (progress)
        {
            // Taken after the snapshot: a job whose result it has adopted has said every word
            // by then, so none of them comes after the job's end.
            std::vector<std::pair<Controller::Job, float>> said;
            {
                const std::lock_guard<std::mutex> lock (words.lock);
                // Swapped out under the lock and reported after it is released, so a slow progress
                // callback does not hold up the jobs that are speaking.
                said.swap (words.said);
            }

            Progress p;
            p.tracks = snapshot.trackCount;
            p.analysed = snapshot.readyTrackCount;
            p.lilts = snapshot.lilts != nullptr;
            p.bleed = snapshot.bleed != nullptr;
            p.arrival = snapshot.hints != nullptr;
            p.reading = snapshot.work.reading;
            // The share of analysis done is worked out only once all the tracks are ready; before
            // that the report goes out without it.
            if (p.tracks > 0 && p.analysed == p.tracks)
            {
                // Every word said since the last time, each with the other job where the
                // snapshot has it, then the snapshot's, or the last word where that is further.
                auto now = snapshot.work;
                for (const auto& [job, fraction] : said)
                {
                    // A fresh copy for each word, with one job replaced. If the snapshot has
                    // arrival at 0.5 and bleed at 0.2, a bleed word of 0.4 is reported as 0.5 and
                    // 0.4.
                    auto work = snapshot.work;
                    auto& of = job == Controller::Job::arrival ? work.arrival : work.bleed;
                    of = fraction;
                    p.analysing = analysingOf (p.tracks, work);
                    progress (p);
                    auto& last = job == Controller::Job::arrival ? now.arrival : now.bleed;
                    // Keeps the furthest point of each job, so the closing report of this round
                    // does not fall behind a word already passed on.
                    last = std::max (last, (double) fraction);
                }
                p.analysing = analysingOf (p.tracks, now);
            }
            progress (p);
        }

        const auto activity = snapshot.activity.total();
        // Being settled is not enough: the activity count must also be the same as a tick ago, so
        // work that started and ended in between still counts as activity.
        const bool quiet = activity == lastActivity && c.isSettled (until);
        quietTicks = quiet ? quietTicks + 1 : 0;
        lastActivity = activity;

        // In real time the scheduler runs every 100 ms; on the host's own clock it runs as fast
        // as the jobs finish.
        if (! quiet && ! options.ownClock)
            juce::Thread::sleep (100);
        else if (! quiet && ! c.areJobsIdle())
            juce::Thread::sleep (2);
    }
    return true;
}

// Has to come after open() and before renderBlock. Tracks without a processor are passed over.
void SessionHost::prepare (double sampleRate, int blockSize, bool realtime)
{
    for (auto& track : tracks)
    {
        if (track.processor == nullptr)
            continue;
        auto& p = *track.processor;
        // Set before prepareToPlay, so the processor already knows while preparing whether it will
        // render in real time.
        p.setNonRealtime (! realtime);
        p.setRateAndBufferSizeDetails (sampleRate, blockSize);
        p.prepareToPlay (sampleRate, blockSize);
    }
    // Kept with the rate and block size so that removeSource can put the processors it interrupts
    // back into the same state.
    prepared = true;
    preparedRealtime = realtime;
    preparedRate = sampleRate;
    preparedBlock = blockSize;
}

// Renders one block of one track in place. prepare must have run, since the time in seconds is
// divided by the processor's sample rate.
void SessionHost::renderBlock (int track, juce::AudioBuffer<float>& buffer, int64_t position, bool playing)
{
    auto& t = tracks[(size_t) track];
    auto& info = t.playHead->info;
    // Cleared first, so nothing from the block before stays in the position given to the plug-in.
    info = {};
    info.setTimeInSamples (position);
    // Position 96000 at 48000 Hz is 2 s.
    info.setTimeInSeconds ((double) position / t.processor->getSampleRate());
    info.setIsPlaying (playing);
    t.midi.clear();
    // Raised for this call and on this thread only. Reads the plug-in makes meanwhile on its other
    // threads are allowed, and readAudioSamples does not count them.
    renderingInRealtime = ! t.processor->isNonRealtime();
    t.processor->processBlock (buffer, t.midi);
    renderingInRealtime = false;
}

// The plug-in writes through writeBytesToArchive, which refuses to go beyond largest. If storing
// fails, an empty block is returned rather than a partly written archive.
juce::MemoryBlock SessionHost::storeArchive (size_t largest)
{
    MemoryArchive archive;
    archive.largest = largest;
    // The null filter asks for all objects of the document.
    if (! dc->storeObjectsToArchive (reinterpret_cast<ARA::ARAArchiveWriterHostRef> (&archive), nullptr))
        return {};
    return archive.data;
}

// The objects to be restored have to exist in the model already, since ARA finds them by their
// persistent IDs.
bool SessionHost::restoreArchive (const juce::MemoryBlock& data)
{
    MemoryArchive archive { data };
    beginEditing();
    const bool ok = dc->restoreObjectsFromArchive (reinterpret_cast<ARA::ARAArchiveReaderHostRef> (&archive), nullptr);
    endEditing();
    return ok;
}

AraViolations SessionHost::violations() const
{
    AraViolations v;
    v.readersOffModelThread = interfaces->readersOffModelThread.load();
    v.readsInRealtimeRender = interfaces->readsInRealtimeRender.load();
    // Counts what was reported since this host was constructed, including failures caused by
    // another host alive in the same process.
    v.validation = validationFailures.load() - validationFailuresBefore;
    return v;
}
} // namespace parlohost
