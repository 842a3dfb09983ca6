// The episode's tags and chapters, read back by tools of others: ffprobe (ffmpeg's own ID3 and
// FLAC readers) and TagLib; bad tags are refused before anything is written.

#include "app/EpisodeTags.h"
#include "fixtures/Conversation.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <juce_graphics/juce_graphics.h>
#include <taglib/id3v2tag.h>
#include <taglib/mpegfile.h>

namespace
{
std::string path (const juce::File& f)
{
    return f.getFullPathName().toStdString();
}

/** ffprobe's view of a file: its format (with tags), streams and chapters, as JSON. */
juce::var probe (const juce::File& file)
{
    // If ffprobe can't be started, the caller gets a void var. Looking up a property on a void var
    // gives another void var, so a missing tool shows up as failed comparisons in the tests and
    // not as a crash.
    juce::ChildProcess ffprobe;
    // Only stdout is captured, so ffprobe's own error text can't get mixed into the JSON that is
    // parsed below.
    if (! ffprobe.start (juce::StringArray { "ffprobe", "-v", "error", "-show_format", "-show_streams", "-show_chapters", "-of", "json",
                                             file.getFullPathName() },
                         juce::ChildProcess::wantStdOut))
        return {};
    return juce::JSON::parse (ffprobe.readAllProcessOutput());
}

/** A tag of ffprobe's format section, whatever case its key has. */
juce::String formatTag (const juce::var& probed, const juce::String& key)
{
    // The pointer is null when the probe failed or the file has no tags; both then fall through to
    // the empty string, which matches none of the values the tests expect.
    if (auto* tags = probed["format"]["tags"].getDynamicObject())
        for (const auto& p : tags->getProperties())
            if (p.name.toString().equalsIgnoreCase (key))
                return p.value.toString();
    return {};
}

// The input files are made once for the suite and shared by its tests, so each test writes under
// names of its own and leaves mic0.wav, mic1.wav and cover.png as they are.
class EpisodeTagsTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        folder = new juce::File (parlotest::newTempFolder ("parlo-tags"));
        auto setup = parlotest::uniformSetup (2, 20.0, 15.0, 3.0, 5);
        // Each turn is talker, start and end in seconds. The second and third turns start at 6.5
        // and 13.0, the same times as the chapters in the first mix test, and the whole recording
        // lasts 20 s.
        setup.turns = { { 0, 0.5, 6.0 }, { 1, 6.5, 12.5 }, { 0, 13.0, 19.5 } };
        const auto conversation = parlotest::makeConversation (setup);
        for (int m = 0; m < 2; ++m)
            parlotest::writeWav (folder->getChildFile ("mic" + juce::String (m) + ".wav"), conversation.mics[(size_t) m], setup.sampleRate);
        // Width and height differ on purpose of the checks: a swapped pair would fail both the
        // summary's "64x48" and the stream sizes ffprobe reports.
        juce::Image cover (juce::Image::RGB, 64, 48, true);
        cover.clear (cover.getBounds(), juce::Colours::orange);
        // The stream writes out what it still buffers when it is destroyed at the end of this
        // function, which is before the first test opens the picture.
        juce::FileOutputStream png (folder->getChildFile ("cover.png"));
        juce::PNGImageFormat().writeImageToStream (cover, png);
    }
    static void TearDownTestSuite()
    {
        folder->deleteRecursively();
        delete folder;
    }
    void SetUp() override { parlotest::resetUserFiles(); }

    static std::vector<std::string> mics() { return { path (folder->getChildFile ("mic0.wav")), path (folder->getChildFile ("mic1.wav")) }; }

    // Writes a chapter list into the shared folder and returns its file. A second call with the
    // same name replaces the first list, so lists that must exist at the same time need different
    // names.
    static juce::File chapters (const char* text, const char* name = "chapters.txt")
    {
        auto f = folder->getChildFile (name);
        f.replaceWithText (text);
        return f;
    }

    // Set in SetUpTestSuite and deleted in TearDownTestSuite; the static helpers above dereference
    // it without a check, so they may only be called between the two.
    static inline juce::File* folder = nullptr;
};
} // namespace

// A plain TEST without the fixture, because the parser works on text in memory and needs none of
// the audio files.
TEST (ChapterListTest, ReadsEveryFormAndRefusesWhatIsNotAChapter)
{
    std::vector<parloapp::Chapter> chapters;
    std::string error;
    // One input mixes what a hand-written list may hold: a # line, an empty line, a CRLF ending,
    // doubled spaces before a title, a comma inside it and a space after it. Only the three timed
    // lines may become chapters.
    ASSERT_TRUE (parloapp::parseChapters ("# show notes\n00:00:00 Welcome\n\n00:01:05.5 Our guest\r\n1:02:03.250  The end, at last \n", chapters, error)) << error;
    ASSERT_EQ (chapters.size(), 3u);
    // 1 min 5.5 s is 60 + 5.5 = 65.5, and below 3600 + 120 + 3.25 = 3723.25. Both fractions are
    // exact in binary, so plain equality is enough.
    EXPECT_EQ (chapters[1].start, 65.5);
    EXPECT_EQ (chapters[2].start, 3723.25);
    EXPECT_EQ (chapters[2].title, "The end, at last");
    EXPECT_TRUE (parloapp::parseChapters ("00:00 Intro\n02:30 News\n", chapters, error)) << "minutes and seconds alone";
    // 2 * 60 + 30 = 150. The vector still held the first list when it was passed in; had the
    // parser appended to it, index 1 would still read 65.5.
    EXPECT_EQ (chapters[1].start, 150.0);

    // Each text is paired with a piece of the message it must cause. In order: a start that goes
    // back, a start equal to the one before, a time without a title, a minute above 59, and a
    // title in front of its time.
    const std::pair<const char*, const char*> refused[] = {
        { "00:00:00 A\n00:02:00 B\n00:01:00 C\n", "must rise: line 3 starts at 00:01:00.000, not after 00:02:00.000" },
        { "00:00:00 A\n00:00:00 B\n", "must rise" },
        { "00:00:00\n", "Line 1" },
        { "00:61:00 Late\n", "Line 1" },
        { "Intro 00:00:00\n", "Line 1" },
    };
    for (const auto& [text, says] : refused)
    {
        EXPECT_FALSE (parloapp::parseChapters (text, chapters, error)) << text;
        EXPECT_NE (error.find (says), std::string::npos) << error;
    }
}

TEST_F (EpisodeTagsTest, TheMp3AndTheFlacMixCarryTagsArtworkAndChapters)
{
    const auto out = folder->getChildFile ("tagged"), mp3 = folder->getChildFile ("episode.mp3");
    std::vector<std::string> args = mics();
    const auto list = chapters ("00:00:00 Welcome\n00:00:06.500 Our guest\n00:00:13 Goodbye\n");
    for (const std::string& a : std::vector<std::string> { "--out", path (out), "--format", "flac", "--mix-mp3", path (mp3), "--title", "Übers Hören", "--artist", "The Show",
                           "--album", "Season 2", "--episode", "12", "--date", "2026-12-17", "--comment", "Recorded live", "--artwork",
                           path (folder->getChildFile ("cover.png")), "--chapters", path (list), "--quiet" })
        args.push_back (a);
    std::string o, e;
    ASSERT_EQ (parlotest::runMix (args, o, e), 0) << e;
    EXPECT_NE (o.find ("tagged the MP3 (ID3v2.4) and the FLAC mix (Vorbis comments), 3 chapters, cover art 64x48"), std::string::npos) << o;

    // The two containers store tags in different ways, ID3v2 frames and Vorbis comments, yet
    // ffprobe must report the same values for both, so one set of checks serves them.
    for (const auto& file : { mp3, out.getChildFile ("mix.flac") })
    {
        SCOPED_TRACE (path (file));
        const auto p = probe (file);
        // The expected title is spelled as UTF-8 bytes. The literal is split after \x9c because a
        // hex escape takes every hex digit that follows, and the b and e of "bers" would be read
        // as part of it.
        EXPECT_EQ (formatTag (p, "title"), juce::CharPointer_UTF8 ("\xc3\x9c" "bers H\xc3\xb6ren"));
        EXPECT_EQ (formatTag (p, "artist"), "The Show");
        EXPECT_EQ (formatTag (p, "album"), "Season 2");
        EXPECT_EQ (formatTag (p, "track"), "12");
        EXPECT_EQ (formatTag (p, "date"), "2026-12-17");
        EXPECT_EQ (formatTag (p, "comment"), "Recorded live");
        // Cover art appears in ffprobe as an extra stream marked attached_pic. The audio stream
        // adds 0, so the sum is 1 only when exactly one picture of the right size is there.
        int pictures = 0;
        if (auto* streams = p["streams"].getArray())
            for (const auto& s : *streams)
                pictures += (int) s["disposition"]["attached_pic"] == 1 && (int) s["width"] == 64 && (int) s["height"] == 48 ? 1 : 0;
        EXPECT_EQ (pictures, 1) << "the cover, as a picture ffmpeg decodes";
    }

    // The MP3's chapters as ffmpeg's ID3 reader gives them: each to the next, the last to the end.
    const auto p = probe (mp3);
    const auto* found = p["chapters"].getArray();
    // These must be ASSERTs: the loop below dereferences the array and indexes three entries, so
    // the test has to stop here if they are missing.
    ASSERT_TRUE (found != nullptr);
    ASSERT_EQ (found->size(), 3);
    const double starts[] = { 0.0, 6.5, 13.0 }, ends[] = { 6.5, 13.0, 20.0 };
    const char* titles[] = { "Welcome", "Our guest", "Goodbye" };
    for (int i = 0; i < 3; ++i)
    {
        // ffprobe writes times as JSON strings, hence the way through text to a double. The
        // tolerance is one millisecond, the unit in which ID3 chapter frames store their times.
        EXPECT_NEAR (found->getReference (i)["start_time"].toString().getDoubleValue(), starts[i], 0.001);
        EXPECT_NEAR (found->getReference (i)["end_time"].toString().getDoubleValue(), ends[i], 0.001);
        EXPECT_EQ (found->getReference (i)["tags"]["title"].toString(), titles[i]);
    }
    // An MP3 frame of 1152 samples lasts 24 ms at 48 kHz, so 0.06 s leaves room for about two
    // frames of padding.
    EXPECT_NEAR (p["format"]["duration"].toString().getDoubleValue(), 20.0, 0.06) << "the tag leaves the LAME info frame readable";

    // ID3v2.4 with a top-level, ordered table of contents.
    TagLib::MPEG::File file (path (mp3).c_str());
    // TagLib is asked as a second reader because the ffprobe output used above is not checked for
    // the tag's version or its frames.
    ASSERT_TRUE (file.hasID3v2Tag());
    EXPECT_EQ (file.ID3v2Tag()->header()->majorVersion(), 4u);
    EXPECT_EQ (file.ID3v2Tag()->frameListMap()["CTOC"].size(), 1u);
    EXPECT_EQ (file.ID3v2Tag()->frameListMap()["CHAP"].size(), 3u);

    // The FLAC mix's chapters are CHAPTERnnn / CHAPTERnnnNAME comments, which ffmpeg reads as chapters.
    const auto flacProbe = probe (out.getChildFile ("mix.flac"));
    const auto* flacChapters = flacProbe["chapters"].getArray();
    ASSERT_TRUE (flacChapters != nullptr);
    ASSERT_EQ (flacChapters->size(), 3);
    // The middle chapter is the telling one: neither its start nor its title could come from a
    // default of zero or from the first entry.
    EXPECT_NEAR (flacChapters->getReference (1)["start_time"].toString().getDoubleValue(), 6.5, 0.001);
    EXPECT_EQ (flacChapters->getReference (1)["tags"]["title"].toString(), "Our guest");
}

TEST_F (EpisodeTagsTest, ASessionFileGivesTheTagsAndTheCommandLineWins)
{
    // The audio and artwork are bare names of files lying next to show.json. The episode is a JSON
    // number here, not text, and the two chapter starts use different forms, with and without
    // milliseconds.
    folder->getChildFile ("show.json").replaceWithText (R"({ "tracks": [ { "name": "Host", "regions": [ { "file": "mic0.wav" } ] },
                                                                         { "name": "Guest", "regions": [ { "file": "mic1.wav" } ] } ],
        "episode": { "title": "From the session", "artist": "The Show", "episode": 3, "artwork": "cover.png",
                     "chapters": [ { "start": "00:00", "title": "Start" }, { "start": "00:10.000", "title": "Middle" } ] } })");
    const auto mp3 = folder->getChildFile ("session.mp3");
    std::string o, e;
    // No input files are given on the command line; the tracks come from the session. Only --title
    // is set in both places.
    ASSERT_EQ (parlotest::runMix ({ "--session", path (folder->getChildFile ("show.json")), "--out", path (folder->getChildFile ("s")), "--mix-mp3",
                                    path (mp3), "--title", "From the command line", "--quiet" },
                                  o, e),
               0)
        << e;
    const auto p = probe (mp3);
    // The command line replaces just the tag it names: the artist, the track number and the
    // chapters still come from the session.
    EXPECT_EQ (formatTag (p, "title"), "From the command line");
    EXPECT_EQ (formatTag (p, "artist"), "The Show");
    EXPECT_EQ (formatTag (p, "track"), "3");
    ASSERT_TRUE (p["chapters"].getArray() != nullptr);
    EXPECT_EQ (p["chapters"].getArray()->size(), 2);
}

TEST_F (EpisodeTagsTest, BadTagsGetOneSentenceAndNothingIsWritten)
{
    // The name ends in .png but the content is text, so a check of the extension alone would let
    // it through.
    const auto notAnImage = folder->getChildFile ("cover-not.png");
    notAnImage.replaceWithText ("\x89PNG but not really an image at all, just some text");
    const auto mp3 = folder->getChildFile ("refused.mp3");
    // The options are added to an otherwise valid command, so the refusal can only come from them.
    // The table is built before any case runs, so both chapter lists are on disk together, which
    // is why the second has its own name. The first list puts a chapter at 25 s in a 20 s episode.
    struct Case
    {
        std::vector<std::string> options;
        const char* says;
    } cases[] = {
        { { "--chapters", path (chapters ("00:00:00 A\n00:00:25 Past the end\n")) }, "past the end of the episode at 00:00:20.000" },
        { { "--chapters", path (chapters ("00:00:10 B\n00:00:05 A\n", "backwards.txt")) }, "must rise" },
        { { "--artwork", path (notAnImage) }, "is not a PNG or JPEG image" },
        { { "--artwork", path (folder->getChildFile ("mic0.wav")) }, "is not a PNG or JPEG image" },
        { { "--artwork", path (folder->getChildFile ("missing.png")) }, "does not exist" },
        { { "--date", "17.12.2026" }, "YYYY-MM-DD" },
        { { "--episode", "twelve" }, "whole number" },
    };
    for (const auto& c : cases)
    {
        const auto out = folder->getChildFile ("refused");
        std::vector<std::string> args = mics();
        for (const std::string& a : std::vector<std::string> { "--out", path (out), "--mix-mp3", path (mp3), "--quiet" })
            args.push_back (a);
        args.insert (args.end(), c.options.begin(), c.options.end());
        std::string o, e;
        EXPECT_EQ (parlotest::runMix (args, o, e), 1) << c.says;
        EXPECT_NE (e.find (c.says), std::string::npos) << e;
        // Exactly one newline on stderr means one line of message, with no usage text or second
        // error after it.
        EXPECT_EQ (std::count (e.begin(), e.end(), '\n'), 1) << e;
        // Each case uses the same two output paths, so these checks prove that the refusal came
        // before the folder or the MP3 was created.
        EXPECT_FALSE (out.exists()) << c.says;
        EXPECT_FALSE (mp3.exists()) << c.says;
    }
    std::string o, e;
    std::vector<std::string> args = mics();
    // Here the tags themselves are fine, but with neither --mix-mp3 nor --format flac no output
    // could hold them, so the run must fail and name both ways out.
    for (const std::string& a : std::vector<std::string> { "--out", path (folder->getChildFile ("refused")), "--title", "A WAV has no place for it" })
        args.push_back (a);
    EXPECT_EQ (parlotest::runMix (args, o, e), 1);
    EXPECT_NE (e.find ("give --mix-mp3 FILE.mp3 or --format flac"), std::string::npos) << e;
}
