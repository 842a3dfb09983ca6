#pragma once

// What podcast hosts and players read from an episode's files: title, show, album, episode
// number, date, comment, cover art and chapter marks. They come from the command line or from
// the session file's "episode" object, are checked in full before any work starts, and are
// written by TagLib into the finished files before they are put in place: an ID3v2.4 tag with
// a CHAP frame per chapter and a CTOC frame listing them in the MP3, Vorbis comments (chapters
// as CHAPTERnnn / CHAPTERnnnNAME) and a picture block in a FLAC mix.

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace parloapp
{
struct Chapter
{
    double start = 0.0; // s from the start of the episode
    std::string title;
};

/** What the command line gives; empty fields are not given. */
struct TagOptions
{
    std::string title, artist, album, episode, date, comment, artwork, chapters;
};

/** Tags checked and ready to write. */
struct EpisodeTags
{
    std::string title, artist, album, date, comment;
    int episode = 0;              // 0: none
    juce::MemoryBlock artwork;    // PNG or JPEG bytes
    std::string artworkMime;      // "image/png" or "image/jpeg"
    int artworkWidth = 0, artworkHeight = 0;
    std::vector<Chapter> chapters; // in order, the first at or after 0

    bool any() const;
};

/** Reads a chapter list: one chapter a line, "HH:MM:SS[.mmm] Title" (hours may be left out:
    "MM:SS"); blank lines and lines starting with '#' are skipped. The times must rise. False
    with one sentence naming the line. */
bool parseChapters (const std::string& text, std::vector<Chapter>& chapters, std::string& error);

/** The tags of a run: a session file's "episode" object as the session read it (void: none),
    then the command line's over it; artwork and chapter files are read (relative names from
    episodeFolder, the session file's, or the working folder), the artwork checked to be a PNG or
    JPEG image, the chapters to lie within the episode's seconds. False with one sentence. */
bool resolveTags (const TagOptions& given, const juce::var& episode, const juce::File& episodeFolder, double episodeSeconds, EpisodeTags& tags,
                  std::string& error);

/** Writes the tags into a finished MP3 (ID3v2.4, chapters as CHAP and CTOC frames, ending at
    lengthSeconds) and forces it to the disk. False with one sentence. */
bool writeMp3Tags (const juce::File& mp3, const juce::File& named, const EpisodeTags& tags, double lengthSeconds, std::string& error);

/** Writes the tags into a finished FLAC file (Vorbis comments and a picture block) and forces
    it to the disk. False with one sentence. */
bool writeFlacTags (const juce::File& flac, const juce::File& named, const EpisodeTags& tags, std::string& error);

/** "HH:MM:SS.mmm" */
std::string chapterTime (double seconds);
} // namespace parloapp
