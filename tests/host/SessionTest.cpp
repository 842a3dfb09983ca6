/*
 * Loads sessions from a list of audio files and from JSON text, then checks either the tracks and
 * regions that result or the wording of the error. The fixture writes one short WAV into a
 * temporary folder, and the JSON tests pass that folder to parse along with the text, so their
 * bare file names resolve inside it. The tables of cases reuse one session and one error string
 * from row to row, so each row's checks come right after its own parse.
 */
#include "host/SessionHost.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace
{
class SessionTest : public ::testing::Test
{
protected:
    // The file is exactly 44100 samples at 44100 Hz, one second of mono silence. The limits tested
    // below are measured against that length, so changing it changes which offsets lie outside the
    // file.
    void SetUp() override
    {
        folder = parlotest::newTempFolder ("parlo-session");
        juce::WavAudioFormat wav;
        // The writer takes over the output stream and is destroyed when SetUp returns, which
        // completes the WAV header and closes the file before a test body opens it.
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (folder.getChildFile ("Host 1.wav")), 44100, 1, 16, {}, 0));
        juce::AudioBuffer<float> b (1, 44100);
        b.clear();
        writer->writeFromAudioSampleBuffer (b, 0, 44100);
    }
    void TearDown() override { folder.deleteRecursively(); }

    juce::File folder;
};
} // namespace

TEST_F (SessionTest, FilesBecomeTracksNamedAfterTheFile)
{
    parlohost::Session session;
    juce::String error;
    ASSERT_TRUE (parlohost::Session::fromFiles ({ folder.getChildFile ("Host 1.wav").getFullPathName() }, session, error)) << error;
    // An ASSERT rather than an EXPECT, because the lines after it index tracks[0].
    ASSERT_EQ (session.tracks.size(), 1u);
    EXPECT_EQ (*session.tracks[0].name, "Host 1");
    EXPECT_EQ (session.tracks[0].regions[0].audio->sampleRate, 44100.0);
    EXPECT_EQ (session.tracks[0].regions[0].audio->numSamples, 44100);
}

TEST_F (SessionTest, BadFilesGiveOneSentenceNamingTheFile)
{
    folder.getChildFile ("notes.wav").replaceWithText ("not audio at all");
    folder.getChildFile ("empty.wav").create();
    // Three different failures: no file at all, a file whose content is not audio, and a file of
    // zero bytes.
    for (const auto* name : { "missing.wav", "notes.wav", "empty.wav" })
    {
        parlohost::Session session;
        juce::String error;
        const auto path = folder.getChildFile (name).getFullPathName();
        EXPECT_FALSE (parlohost::Session::fromFiles ({ path }, session, error));
        // The message must hold the full path that was passed in, not just the file name, and end
        // as a sentence.
        EXPECT_TRUE (error.contains (path)) << error;
        EXPECT_TRUE (error.endsWith (".")) << error;
    }
}

TEST_F (SessionTest, SessionFilesNameTracksRegionsAndTimes)
{
    parlohost::Session session;
    juce::String error;
    ASSERT_TRUE (parlohost::Session::parse (R"({"tracks": [{"name": "Host", "regions": [{"file": "Host 1.wav", "start": 2.5, "offset": 0.25, "duration": 0.5, "name": "take"}]}]})",
                                            folder, session, error)) << error;
    // This refers into session, which the next parse is given to fill again, so the checks after
    // that call index the tracks anew instead of using region.
    const auto& region = session.tracks[0].regions[0];
    EXPECT_EQ (*session.tracks[0].name, "Host");
    EXPECT_EQ (region.start, 2.5);
    EXPECT_EQ (region.offset, 0.25);
    EXPECT_EQ (region.duration, 0.5);
    EXPECT_EQ (*region.name, "take");

    // A fraction may have more digits than a double can hold, and an exponent is accepted too. The
    // limit on long numbers in the table of bad sessions must not catch these.
    ASSERT_TRUE (parlohost::Session::parse (R"({"tracks": [{"regions": [{"file": "Host 1.wav", "start": 0.333333333333333314829616256247, "offset": 1e-3}]}]})",
                                            folder, session, error)) << "fractions of full precision are fine: " << error;
    EXPECT_NEAR (session.tracks[0].regions[0].start, 1.0 / 3.0, 1e-12);
    // 0.0000226757 s times 44100 is about 0.999998 of a sample, just under one because the
    // decimals are cut off, and it must still count as one. The refused 0.00001 s is only 0.44 of
    // a sample.
    ASSERT_TRUE (parlohost::Session::parse (R"({"tracks": [{"regions": [{"file": "Host 1.wav", "duration": 0.0000226757}]}]})", folder, session, error))
        << "one sample, as its decimals give it: " << error;

    // A \u escape pair of an emoji is the one character, in every text of the session; a half
    // without its partner is U+FFFD; an escaped backslash before "u" is no escape.
    struct Text { const char* name; const char* expected; } texts[] = {
        { R"(Hi \uD83D\uDE00!)", "Hi \xf0\x9f\x98\x80!" },
        { R"(a \uD83D b)", "a \xef\xbf\xbd b" },
        { R"(\uDE00\uD83D)", "\xef\xbf\xbd\xef\xbf\xbd" },
        { R"(C:\\uD83D)", "C:\\uD83D" },
        { R"(caf\u00e9 \"q\")", "caf\xc3\xa9 \"q\"" },
    };
    for (const auto& t : texts)
    {
        // The name goes into the JSON as written, backslashes included, so the parser does the
        // decoding. It stands both as the episode title and as the track name because the two are
        // checked separately.
        const auto text = juce::String (R"({"episode": {"title": ")") + t.name + R"("}, "tracks": [{"name": ")" + t.name
                          + R"(", "regions": [{"file": "Host 1.wav"}]}]})";
        ASSERT_TRUE (parlohost::Session::parse (text, folder, session, error)) << t.name << ": " << error;
        EXPECT_EQ (*session.tracks[0].name, t.expected) << t.name;
        EXPECT_EQ (session.episode["title"].toString().toStdString(), t.expected) << t.name;
    }

    // Each row pairs a session with a fragment its error must contain. For the offset of 0.99999
    // s, 0.99999 times 44100 is 44099.56, which rounds to 44100, the file's length, so no sample
    // is left to play.
    struct Case { const char* text; const char* says; } bad[] = {
        { "not json", "not valid JSON" },
        { "{}", "no tracks" },
        { R"({"tracks": [{"regions": []}]})", "no regions" },
        { R"({"tracks": [{"regions": [{"start": 1}]}]})", "names no file" },
        { R"({"tracks": [{"regions": [{"file": "Host 1.wav", "offset": 5}]}]})", "outside its file" },
        { R"({"tracks": [{"regions": [{"file": "Host 1.wav", "offset": 0.99999}]}]})", "outside its file" }, // in the last half sample
        { R"({"tracks": [{"regions": [{"file": "Host 1.wav", "start": "soon"}]}]})", "has a start that is not a number" },
        { R"({"tracks": [{"regions": [{"file": "gone.wav"}]}]})", "does not exist" },
        // Found by a second review: taken as 0, or played as nothing, without a word.
        { R"({"tracks": [{"regions": [{"file": "Host 1.wav", "start": null}]}]})", "has a start that is not a number" },
        { R"({"tracks": [{"regions": [{"file": "Host 1.wav", "duration": 0}]}]})", "has a duration of 0 s or less" },
        { R"({"tracks": [{"regions": [{"file": "Host 1.wav", "duration": -2}]}]})", "has a duration of 0 s or less" },
        { R"({"tracks": [{"regions": [{"file": "Host 1.wav", "duration": 1e-9}]}]})",
          "Region 1 of track 1 has a duration of 1e-09 s, too short for one sample at 44100 Hz; leave it out to play the file to its end." },
        { R"({"tracks": [{"regions": [{"file": "Host 1.wav", "duration": 0.00001}]}]})", "too short for one sample at 44100 Hz" },
        { R"({"tracks": [{"regions": [{"file": "Host 1.wav"}]}]} {"tracks": []})", "text after its closing bracket" },
        { R"({"tracks": [{"regions": [{"file": "Host 1.wav"}]}]}])", "text after its closing bracket" },
        { R"({"tracks": [{"name": "Ho\u0000st", "regions": [{"file": "Host 1.wav"}]}]})", "NUL character" },
        { R"({"tracks": [{"regions": [{"file": "Host 1.wav", "start": 88888888888888888888}]}]})", "number too long" },
        { R"({"tracks": [{"regions": [{"file": "Host 1.wav", "start": 6E9900000000}]}]})", "number too long" },
        { "[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]", "nested too deeply" },
        // JUCE's reader took what follows a minus sign for a digit: -.5 came out as 15, -x as -72,
        // and a long fraction overflowed.
        { R"({"tracks": [{"regions": [{"file": "Host 1.wav", "offset": -.5}]}]})", "a minus sign needs a digit right after it" },
        { R"({"tracks": [{"regions": [{"file": "Host 1.wav", "offset": -.0555555555555555555555551}]}]})", "a minus sign needs a digit right after it" },
        { R"({"tracks": [{"regions": [{"file": "Host 1.wav", "offset": -x}]}]})", "a minus sign needs a digit right after it" },
        { R"({"tracks": [{"regions": [{"file": "Host 1.wav", "offset": - 5}]}]})", "a minus sign needs a digit right after it" },
    };
    for (const auto& c : bad)
    {
        EXPECT_FALSE (parlohost::Session::parse (c.text, folder, session, error)) << c.text;
        // Matching a fragment leaves the rest of the wording free to change. The row with a
        // duration of 1e-9 is the exception: it spells out a whole sentence, with region, track,
        // value and sample rate.
        EXPECT_TRUE (error.contains (c.says)) << c.text << " -> " << error;
    }
}

TEST_F (SessionTest, SessionBytesThatAreNotStrictUtf8AreRefused)
{
    parlohost::Session session;
    juce::String error;
    // Both halves are std::string, so the bytes of a name are joined in untouched, with no text
    // conversion that could repair or reject them before parse sees them.
    const std::string before = R"({"tracks": [{"name": ")", after = R"(", "regions": [{"file": "Host 1.wav"}]}]})";
    // Overlong means more bytes than the character needs: 0xC1 0x8D carries 1 and 13, and 1 * 64 +
    // 13 is 77, the 'M' that fits in one byte. Likewise 0xF4 0x90 0x80 0x80 works out as 0x110000,
    // one past the last code point.
    struct Case { std::string name; bool accepted; } cases[] = {
        { "Host", true },
        { "G\xc3\xa4st \xf0\x9f\x8e\x99", true },     // two and four bytes
        { "d\xc1\x8dk", false },                     // an overlong 'M'
        { "\xe0\x80\xaf", false },                   // an overlong '/'
        { "\xed\xa0\x80", false },                   // a surrogate on its own
        { "\xf4\x90\x80\x80", false },               // past U+10FFFF
        { std::string ("Ho\0st", 5), false },        // a zero byte
        { "\xc3", false },                           // cut short
    };
    for (const auto& c : cases)
    {
        std::string text = before;
        text.append (c.name).append (after);
        EXPECT_EQ (parlohost::Session::parse (text.data(), text.size(), folder, session, error), c.accepted) << c.name;
        if (! c.accepted)
        {
            EXPECT_EQ (error, "The session is not UTF-8 text.") << c.name;
        }
    }
}
