/*
 * Turns what the user gave into checked tags and puts them into finished audio files. resolveTags
 * starts from the command line's fields, lets fromSession fill the empty ones, then checks each
 * given value and loads the artwork and chapters it names. A chapter list in the session and a
 * chapter file both go through parseChapters, so one set of rules holds for both. The two writers
 * check no values again: they rely on the order, ranges and sizes resolveTags has enforced, so it
 * has to succeed first. Failures come back as false with one sentence in error.
 */
#include "app/EpisodeTags.h"

#include <juce_graphics/juce_graphics.h>

#include <taglib/attachedpictureframe.h>
#include <taglib/chapterframe.h>
#include <taglib/commentsframe.h>
#include <taglib/flacfile.h>
#include <taglib/flacpicture.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>
#include <taglib/tableofcontentsframe.h>
#include <taglib/textidentificationframe.h>
#include <taglib/xiphcomment.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <regex>

namespace parloapp
{
namespace
{
// In bytes, compared with the file's size before it is loaded. It also keeps the artwork far below
// what the unsigned int sizes in the two writers can hold.
constexpr int64_t largestArtwork = 16 * 1024 * 1024;

// The encoding has to be named: TagLib reads a plain std::string as Latin-1, and "é" would end up
// as two wrong characters.
TagLib::String utf8 (const std::string& s)
{
    return TagLib::String (s, TagLib::String::UTF8);
}

std::string quoted (const juce::File& file)
{
    return "'" + file.getFullPathName().toStdString() + "'";
}

// fsync acts on the file and not on the descriptor, so opening it read-only is enough. A failed
// open counts as a failure too, and both writers then report that the tags could not be written.
bool syncFile (const juce::File& file)
{
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync (fd) == 0;
    ::close (fd);
    return ok;
}

// The whole text must match, and month and day need two digits: "2024-03" passes, "2024-3" does
// not. The day is held to 01 to 31 whatever the month. An empty date means not given and is not
// brought here.
bool checkDate (const std::string& date, std::string& error)
{
    // ID3v2.4's timestamps and Vorbis comments' DATE both take these.
    static const std::regex shape ("[0-9]{4}(-(0[1-9]|1[0-2])(-(0[1-9]|[12][0-9]|3[01]))?)?");
    if (std::regex_match (date, shape))
        return true;
    error = "The date takes the form YYYY-MM-DD (or YYYY-MM, or YYYY), not '" + date + "'.";
    return false;
}

// Leading zeros are dropped ("007" gives 7) and zero is refused, since 0 stands for no episode
// number in EpisodeTags. On failure episode keeps its value.
bool checkEpisode (const std::string& text, int& episode, std::string& error)
{
    static const std::regex digits ("[0-9]{1,6}");
    // The pattern comes first: stoi throws on text without digits and on numbers too large for an
    // int, and six digits at most rule out both.
    if (std::regex_match (text, digits) && std::stoi (text) > 0)
    {
        episode = std::stoi (text);
        return true;
    }
    error = "The episode number is a whole number from 1 to 999999, not '" + text + "'.";
    return false;
}

// Goes from the cheap checks to the dear ones (existence, size, signature, decoding) and touches
// tags only once all have passed, so a refused image leaves no half-filled artwork behind.
bool readArtwork (const juce::File& file, EpisodeTags& tags, std::string& error)
{
    if (! file.existsAsFile())
    {
        error = "The artwork " + quoted (file) + " does not exist or is not a file.";
        return false;
    }
    if (file.getSize() > largestArtwork)
    {
        error = "The artwork " + quoted (file) + " is larger than 16 MiB; podcast hosts take a few hundred KiB.";
        return false;
    }
    juce::MemoryBlock bytes;
    if (! file.loadFileAsData (bytes))
    {
        error = "The artwork " + quoted (file) + " cannot be read.";
        return false;
    }
    const auto* b = static_cast<const uint8_t*> (bytes.getData());
    // The size tests stand first so that no byte of an empty or tiny file is looked at. The
    // signatures also limit the formats: JUCE's loader would take a GIF as well, for which no MIME
    // type is set here.
    const bool png = bytes.getSize() > 8 && b[0] == 0x89 && b[1] == 'P' && b[2] == 'N' && b[3] == 'G';
    const bool jpeg = bytes.getSize() > 3 && b[0] == 0xff && b[1] == 0xd8 && b[2] == 0xff;
    // Decoding it is the proof: a PNG or JPEG header over anything else is no image.
    const auto image = png || jpeg ? juce::ImageFileFormat::loadFrom (bytes.getData(), bytes.getSize()) : juce::Image();
    if (! image.isValid())
    {
        error = "The artwork " + quoted (file) + " is not a PNG or JPEG image.";
        return false;
    }
    // The file's own bytes are kept, not the decoded pixels. They may be moved away here because
    // the image holds its pixels itself and still knows its width and height below.
    tags.artwork = std::move (bytes);
    tags.artworkMime = png ? "image/png" : "image/jpeg";
    tags.artworkWidth = image.getWidth();
    tags.artworkHeight = image.getHeight();
    return true;
}

/** The session file's "episode" object into given, where given leaves a field empty. */
bool fromSession (const juce::var& episode, const juce::File& episodeFolder, TagOptions& given, juce::File& folder, std::vector<Chapter>& listed,
                  std::string& error)
{
    // Without an episode object, folder stays as the caller set it and listed stays empty; that is
    // no error.
    if (episode.isVoid())
        return true;
    if (! episode.isObject())
    {
        error = "The session's \"episode\" is not an object of tags.";
        return false;
    }
    folder = episodeFolder;
    const std::pair<const char*, std::string*> fields[] = { { "title", &given.title },     { "artist", &given.artist }, { "album", &given.album },
                                                            { "episode", &given.episode }, { "date", &given.date },     { "comment", &given.comment },
                                                            { "artwork", &given.artwork } };
    // Each key is paired with the field it fills. A field the command line has already set is
    // passed over before its type is looked at, so a bad value there goes unreported.
    for (const auto& [key, target] : fields)
        if (episode.hasProperty (key) && target->empty())
        {
            const auto& v = episode[key];
            // Numbers are taken as their text, so an episode written as 12 without quotes works
            // like "12". Booleans, lists and objects are refused.
            if (! (v.isString() || (v.isInt() || v.isInt64() || v.isDouble())))
            {
                error = std::string ("The session's episode ") + key + " is neither text nor a number.";
                return false;
            }
            *target = v.toString().toStdString();
        }
    // A string names a chapter file, which resolveTags reads later; an array is the chapters
    // themselves. If the command line named a chapter file, none of the branches below applies.
    const auto chapters = episode["chapters"];
    if (chapters.isString() && given.chapters.empty())
        given.chapters = chapters.toString().toStdString();
    else if (const auto* list = chapters.getArray(); list != nullptr && given.chapters.empty())
    {
        std::string text;
        // The list is written out as the text of a chapter file, so that parseChapters can apply
        // its checks: start "00:05" and title "Intro" become the line "00:05 Intro".
        for (const auto& c : *list)
            text += c["start"].toString().toStdString() + " " + c["title"].toString().toStdString() + "\n";
        if (! parseChapters (text, listed, error))
        {
            error = "In the session's chapters: " + error;
            return false;
        }
        if (listed.empty())
            error = "The session's chapter list is empty.";
    }
    else if (! chapters.isVoid() && given.chapters.empty())
        error = "The session's episode chapters are neither a file name nor a list.";
    // The branches above that only set error count as failures through this line. For the same
    // reason error must be empty when the function is called.
    return error.empty();
}
} // namespace

// The artwork's type and dimensions are not asked about, as they are only set together with its
// bytes.
bool EpisodeTags::any() const
{
    return ! title.empty() || ! artist.empty() || ! album.empty() || ! date.empty() || ! comment.empty() || episode > 0 || artwork.getSize() > 0
           || ! chapters.empty();
}

// Rounds to whole milliseconds before splitting, so a carry reaches every field: 59.9996 s is
// 60000 ms and gives "00:01:00.000", not 60 seconds. Hours do not wrap at 24, and from 100 on they
// take a third digit.
std::string chapterTime (double seconds)
{
    const auto ms = (int64_t) std::llround (seconds * 1000.0);
    char text[40];
    std::snprintf (text, sizeof text, "%02d:%02d:%02d.%03d", (int) (ms / 3600000), (int) (ms / 60000 % 60), (int) (ms / 1000 % 60), (int) (ms % 1000));
    return text;
}

// Starts by emptying chapters. After a failure it still holds those read before the bad line, so
// use it only on true. A text with no chapter lines is a success with an empty list, which the
// callers check for.
bool parseChapters (const std::string& text, std::vector<Chapter>& chapters, std::string& error)
{
    // Groups: 1 hours (optional), 2 minutes, 3 seconds, 4 fraction (optional), 5 title. The title
    // starts at a non-blank and matches lazily, which leaves trailing blanks out of it.
    static const std::regex line ("\\s*(?:([0-9]+):)?([0-9]{1,2}):([0-9]{2})(?:\\.([0-9]{1,3}))?\\s+(\\S.*?)\\s*");
    chapters.clear();
    std::istringstream in (text);
    std::string l;
    for (int number = 1; std::getline (in, l); ++number)
    {
        // getline leaves the '\r' of a CRLF file in place. An empty line would then hold one
        // character that is neither space nor tab, and be refused instead of skipped.
        if (! l.empty() && l.back() == '\r')
            l.pop_back();
        const auto first = l.find_first_not_of (" \t");
        if (first == std::string::npos || l[first] == '#')
            continue;
        std::smatch m;
        // The groups may be converted only after a match, hence the order. Minutes stay under 60
        // even without hours: "90:00 Title" is refused and has to be "1:30:00 Title".
        if (! std::regex_match (l, m, line) || std::stoi (m[2].str()) >= 60 || std::stoi (m[3].str()) >= 60
            || (m[1].matched && m[1].length() > 3))
        {
            error = "Line " + std::to_string (number) + " of the chapters is not 'HH:MM:SS[.mmm] Title': '" + l + "'.";
            return false;
        }
        // Zeros are added on the right because the digits are a decimal fraction: "5" becomes
        // "500", half a second, and a missing fraction becomes "000".
        auto millis = m[4].str();
        millis.resize (3, '0');
        // "1:02:03.5" gives 3600 + 120 + 3 + 0.5 = 3723.5 s.
        const double start = (m[1].matched ? std::stod (m[1].str()) * 3600.0 : 0.0) + std::stod (m[2].str()) * 60.0 + std::stod (m[3].str())
                             + std::stod (millis) / 1000.0;
        // Equal times are refused as well, so no chapter ends where it starts. The end check in
        // resolveTags and the end times in writeMp3Tags build on this order.
        if (! chapters.empty() && start <= chapters.back().start)
        {
            error = "The chapters' times must rise: line " + std::to_string (number) + " starts at " + chapterTime (start) + ", not after "
                    + chapterTime (chapters.back().start) + ".";
            return false;
        }
        chapters.push_back ({ start, m[5].str() });
    }
    return true;
}

// Resets tags first and fills it step by step, so after false it may be partly filled and should
// not be written.
bool resolveTags (const TagOptions& options, const juce::var& episode, const juce::File& episodeFolder, double episodeSeconds, EpisodeTags& tags,
                  std::string& error)
{
    tags = {};
    TagOptions given = options;
    auto cwd = juce::File::getCurrentWorkingDirectory();
    auto sessionFolder = cwd;
    std::vector<Chapter> listed;
    // given gets the session's values mixed in below; this copy still tells which names came from
    // the command line.
    TagOptions fromCommandLine = options;
    if (! fromSession (episode, episodeFolder, given, sessionFolder, listed, error))
        return false;
    // A file named on the command line is found from the working folder, one in the session
    // file from the session's folder.
    auto fileOf = [&] (const std::string& name, const std::string& commandLine)
    {
        // Decided field by field: with the artwork named on the command line and the chapters in
        // the session file, each is looked up in its own folder. An absolute name is used as it
        // is.
        return (commandLine.empty() ? sessionFolder : cwd).getChildFile (juce::String::fromUTF8 (name.c_str()));
    };

    tags.title = given.title;
    tags.artist = given.artist;
    tags.album = given.album;
    tags.comment = given.comment;
    if (! given.date.empty() && ! checkDate (given.date, error))
        return false;
    tags.date = given.date;
    if (! given.episode.empty() && ! checkEpisode (given.episode, tags.episode, error))
        return false;
    if (! given.artwork.empty() && ! readArtwork (fileOf (given.artwork, fromCommandLine.artwork), tags, error))
        return false;
    if (! given.chapters.empty())
    {
        const auto file = fileOf (given.chapters, fromCommandLine.chapters);
        if (! file.existsAsFile() || file.getSize() > 1024 * 1024)
        {
            error = "The chapters file " + quoted (file) + (file.existsAsFile() ? " is larger than 1 MiB." : " does not exist or is not a file.");
            return false;
        }
        if (! parseChapters (file.loadFileAsString().toStdString(), tags.chapters, error))
        {
            error = "In " + quoted (file) + ": " + error;
            return false;
        }
        if (tags.chapters.empty())
        {
            error = "The chapters file " + quoted (file) + " lists no chapters.";
            return false;
        }
    }
    else
        tags.chapters = listed;
    // The times rise, so the last chapter alone needs the check. A start exactly at the end is
    // refused too: in an episode of 3600 s, "1:00:00" would leave a chapter without length.
    if (! tags.chapters.empty() && tags.chapters.back().start >= episodeSeconds)
    {
        error = "The chapter '" + tags.chapters.back().title + "' starts at " + chapterTime (tags.chapters.back().start) + ", past the end of the episode at "
                + chapterTime (episodeSeconds) + ".";
        return false;
    }
    return true;
}

// Works on mp3 but puts named into its sentences, so the two may be different paths. Frames are
// added beside those already in the tag, so a second call on the same file would double them.
bool writeMp3Tags (const juce::File& mp3, const juce::File& named, const EpisodeTags& tags, double lengthSeconds, std::string& error)
{
    TagLib::MPEG::File file (mp3.getFullPathName().toRawUTF8());
    // Passing true creates the tag when the MP3 has none. The file owns it, so it is not deleted
    // here and must not be used after file is gone.
    auto* tag = file.isValid() ? file.ID3v2Tag (true) : nullptr;
    if (tag == nullptr)
    {
        error = "The tags could not be written into " + quoted (named) + ".";
        return false;
    }
    // An empty value adds no frame. The tag takes ownership in addFrame and deletes the frame
    // later; the same goes for the other frames made with new below.
    auto text = [tag] (const char* id, const std::string& value)
    {
        if (value.empty())
            return;
        auto* frame = new TagLib::ID3v2::TextIdentificationFrame (id, TagLib::String::UTF8);
        frame->setText (utf8 (value));
        tag->addFrame (frame);
    };
    text ("TIT2", tags.title);
    text ("TPE1", tags.artist);
    text ("TALB", tags.album);
    text ("TDRC", tags.date);
    text ("TRCK", tags.episode > 0 ? std::to_string (tags.episode) : std::string());
    if (! tags.comment.empty())
    {
        auto* comment = new TagLib::ID3v2::CommentsFrame (TagLib::String::UTF8);
        comment->setLanguage ("eng");
        comment->setText (utf8 (tags.comment));
        tag->addFrame (comment);
    }
    if (tags.artwork.getSize() > 0)
    {
        auto* picture = new TagLib::ID3v2::AttachedPictureFrame;
        picture->setTextEncoding (TagLib::String::UTF8);
        picture->setMimeType (tags.artworkMime);
        picture->setType (TagLib::ID3v2::AttachedPictureFrame::FrontCover);
        picture->setPicture (TagLib::ByteVector (static_cast<const char*> (tags.artwork.getData()), (unsigned int) tags.artwork.getSize()));
        tag->addFrame (picture);
    }
    if (! tags.chapters.empty())
    {
        TagLib::ByteVectorList children;
        for (size_t i = 0; i < tags.chapters.size(); ++i)
        {
            // The ids "chp0", "chp1" and so on are what the table of contents refers to, so each
            // must be unique and go into children unchanged.
            const TagLib::ByteVector id (("chp" + std::to_string (i)).c_str());
            // Fits 32 bits: parseChapters allows three digits of hours, and 999:59:59.999 is
            // 3,599,999,999 ms.
            const auto start = (unsigned int) std::llround (tags.chapters[i].start * 1000.0);
            // A chapter ends where the next one starts, the last at lengthSeconds. Starts of 0 and
            // 90 s in 3600 s give 0 to 90000 and 90000 to 3600000 ms.
            const auto end = (unsigned int) std::llround ((i + 1 < tags.chapters.size() ? tags.chapters[i + 1].start : lengthSeconds) * 1000.0);
            auto* title = new TagLib::ID3v2::TextIdentificationFrame ("TIT2", TagLib::String::UTF8);
            title->setText (utf8 (tags.chapters[i].title));
            TagLib::ID3v2::FrameList embedded;
            embedded.append (title);
            // Offsets of all ones: the times count, as ID3's chapter addendum says.
            tag->addFrame (new TagLib::ID3v2::ChapterFrame (id, start, end, 0xffffffffu, 0xffffffffu, embedded));
            children.append (id);
        }
        auto* toc = new TagLib::ID3v2::TableOfContentsFrame ("toc", children);
        toc->setIsTopLevel (true);
        toc->setIsOrdered (true);
        tag->addFrame (toc);
    }
    // Only the ID3v2 tag is kept: StripOthers removes other kinds of tag, and DoNotDuplicate stops
    // TagLib from copying values between ID3v1 and ID3v2. Version 4 is needed for TDRC, which
    // older versions lack.
    if (! file.save (TagLib::MPEG::File::ID3v2, TagLib::File::StripOthers, TagLib::ID3v2::v4, TagLib::File::DoNotDuplicate) || ! syncFile (mp3))
    {
        error = "The tags could not be written into " + quoted (named) + ".";
        return false;
    }
    return true;
}

// Takes no length, unlike writeMp3Tags, because these chapter comments carry a start and a name
// but no end.
bool writeFlacTags (const juce::File& flac, const juce::File& named, const EpisodeTags& tags, std::string& error)
{
    TagLib::FLAC::File file (flac.getFullPathName().toRawUTF8());
    auto* comments = file.isValid() ? file.xiphComment (true) : nullptr;
    if (comments == nullptr)
    {
        error = "The tags could not be written into " + quoted (named) + ".";
        return false;
    }
    // The last argument replaces earlier values of the same key, so a title already in the file
    // does not stay beside the new one.
    auto field = [comments] (const char* key, const std::string& value)
    {
        if (! value.empty())
            comments->addField (key, utf8 (value), true);
    };
    field ("TITLE", tags.title);
    field ("ARTIST", tags.artist);
    field ("ALBUM", tags.album);
    field ("DATE", tags.date);
    field ("COMMENT", tags.comment);
    field ("TRACKNUMBER", tags.episode > 0 ? std::to_string (tags.episode) : std::string());
    for (size_t i = 0; i < tags.chapters.size(); ++i)
    {
        char key[32];
        // Counted from 1, where the MP3's ids count from 0: the first chapter gives CHAPTER001 and
        // CHAPTER001NAME.
        std::snprintf (key, sizeof key, "CHAPTER%03d", (int) i + 1);
        field (key, chapterTime (tags.chapters[i].start));
        field ((std::string (key) + "NAME").c_str(), tags.chapters[i].title);
    }
    if (tags.artwork.getSize() > 0)
    {
        auto* picture = new TagLib::FLAC::Picture;
        picture->setType (TagLib::FLAC::Picture::FrontCover);
        picture->setMimeType (tags.artworkMime);
        picture->setWidth (tags.artworkWidth);
        picture->setHeight (tags.artworkHeight);
        picture->setColorDepth (24);
        picture->setData (TagLib::ByteVector (static_cast<const char*> (tags.artwork.getData()), (unsigned int) tags.artwork.getSize()));
        // The file takes ownership of the picture, so it is not deleted here.
        file.addPicture (picture);
    }
    if (! file.save() || ! syncFile (flac))
    {
        error = "The tags could not be written into " + quoted (named) + ".";
        return false;
    }
    return true;
}
} // namespace parloapp
