// A track's name as the file it is written to: valid UTF-8, short enough in bytes for the file
// system, no bidirectional or other controls, never hidden, and still unique once cut.

#include "app/TrackFileName.h"
#include "fixtures/Conversation.h"
#include "support/MixFolder.h"

#include <gtest/gtest.h>

namespace
{
// Counts copies, not bytes: 100 copies of eAcute make 200 bytes. With times at 0 the result is
// empty.
std::string repeat (const std::string& s, int times)
{
    std::string out;
    for (int i = 0; i < times; ++i)
        out += s;
    return out;
}

// strlen stops at the first null byte, so only the text before it is checked.
bool validUtf8 (const juce::String& s)
{
    const auto* bytes = s.toRawUTF8();
    return juce::CharPointer_UTF8::isValidString (bytes, (int) std::strlen (bytes));
}

// U+1F600 as a JSON parser that writes each half of "\ud83d\ude00" on its own gives it.
const std::string emojiAsSurrogates = "\xed\xa0\xbd\xed\xb8\x80";
// Four bytes a character, against two for eAcute below, so a 200-byte limit is reached at 50 emoji
// or 100 e-acute. Both are under 128 characters, so the byte limit decides there; for one-byte
// letters the character limit comes first.
const std::string emoji = "\xf0\x9f\x98\x80";
const std::string eAcute = "\xc3\xa9";
} // namespace

TEST (TrackFileName, IsValidUtf8WithinTheByteLimitAndShowsAsItIs)
{
    // Both names are plain bytes, so a case can hold input that is not valid UTF-8.
    struct Case
    {
        const char* what;
        std::string name, expected;
    };
    // A hex escape takes in every hex digit after it, so literals are split where the next letter
    // is one: "\xab" "b" would otherwise read as a single escape. At the limit, 99 e-acute and an
    // "a" are 199 bytes; another e-acute would make 201, so it is dropped and the name ends one
    // byte short.
    const Case cases[] = {
        { "plain", "Anna", "Anna" },
        { "characters file systems trip over go, as before", "a/b:c?", "abc" },
        { "a surrogate pair becomes its character", "Hi " + emojiAsSurrogates, "Hi " + emoji },
        { "a lone surrogate goes", "Hi \xed\xa0\xbd!", "Hi !" },
        { "bytes that are no UTF-8 go", "Hi \xff\xfe!", "Hi !" },
        { "right-to-left override", "Anna\xe2\x80\xae" "vaw.exe", "Annavaw.exe" },
        { "embeddings and isolates", "\xe2\x80\xaa" "a\xe2\x80\xab" "b\xe2\x80\xac" "c\xe2\x80\xad" "d\xe2\x81\xa6" "e\xe2\x81\xa7" "f\xe2\x81\xa8" "g\xe2\x81\xa9",
          "abcdefg" },
        { "200 x e-acute is cut to 100 characters, 200 bytes", repeat (eAcute, 200), repeat (eAcute, 100) },
        { "a character that would cross the limit is left out whole", repeat (eAcute, 99) + "a" + eAcute, repeat (eAcute, 99) + "a" },
        { "emoji are cut whole", repeat (emoji, 60), repeat (emoji, 50) },
        { "at most 128 characters, as before", repeat ("a", 150), repeat ("a", 128) },
        { "spaces left at a cut go", repeat ("a", 127) + " b", repeat ("a", 127) },
        { "spaces of an uncut name stay", "Anna ", "Anna " },
        { "nothing left", "\xe2\x80\xae/", "" },
        { "tab and line feed part words", "A\tB\nC", "A B C" },
        { "so do the line and paragraph separators", "A\xe2\x80\xa8" "B \xe2\x80\xa9" "C", "A B C" },
        { "a run of spacing controls and spaces is one space, none at the ends", "\tA \r\n  B\f\v", "A B" },
        { "other controls go: BEL, ESC, DEL, C1", "A\a\x1b" "B\x7f" "C\xc2\x9b" "D", "ABCD" },
        { "a hidden name shows", ".hidden", "hidden" },
        { "dots and spaces in front go", ". . .Anna", "Anna" },
        { "a dot after a control", "\t..", "" },
        { "dots only", "...", "" },
        { "dots inside stay", "Anna.v2", "Anna.v2" },
    };
    for (const auto& c : cases)
    {
        // The checks below do not print the case's description, so a failure is told apart by
        // this.
        SCOPED_TRACE (c.what);
        // No names are taken here, so the result shows the cleaning and the cut alone, with no
        // number added.
        const auto name = parloapp::trackFileName (c.name, {});
        EXPECT_EQ (name.toStdString(), c.expected);
        EXPECT_TRUE (validUtf8 (name));
        EXPECT_LE ((size_t) name.getNumBytesAsUTF8(), parloapp::trackFileNameBytes);
    }
}

TEST (TrackFileName, NamesThatOnlyTheCutMadeEqualStayApart)
{
    // The test fills this set itself after each call, in lower case, so each later name is checked
    // against those before it.
    std::set<juce::String> taken;
    const auto first = parloapp::trackFileName (repeat (eAcute, 120) + " host", taken);
    taken.insert (first.toLowerCase());
    const auto second = parloapp::trackFileName (repeat (eAcute, 120) + " guest", taken);
    taken.insert (second.toLowerCase());
    const auto third = parloapp::trackFileName (repeat (eAcute, 120) + " other", taken);
    EXPECT_EQ (first.toStdString(), repeat (eAcute, 100));
    // The number has to fit in the limit too: " 2" takes two bytes, so one more e-acute goes, 198
    // + 2 = 200.
    EXPECT_EQ (second.toStdString(), repeat (eAcute, 99) + " 2");
    EXPECT_EQ (third.toStdString(), repeat (eAcute, 99) + " 3");

    // Names equal before any cut stay equal: the command refuses them by name.
    EXPECT_EQ (parloapp::trackFileName ("Anna", { "anna" }), "Anna");
}

TEST (TrackFileName, TheCommandWritesTracksUnderTheseNames)
{
    parlotest::MixFolder mf ("parlo-track-names");
    mf.writeMics (parlotest::makeConversation (parlotest::uniformSetup (2, 4.0, 15.0, 3.0, 5)));
    // The doubled backslash leaves the escape as text for the JSON parser to turn into 200
    // characters. They set the column width in the summary, where the first name shows as eight
    // characters, hence the padding of 200 - 8.
    const auto longName = repeat ("\\u00e9", 200);
    mf.file ("show.json").replaceWithText (juce::String::fromUTF8 (
        (R"({ "tracks": [ { "name": "\u202eHost\t\ud83d\ude00\u0007", "regions": [ { "file": "mic0.wav" } ] },
                          { "name": ")" + longName + R"(", "regions": [ { "file": "mic1.wav" } ] } ] })").c_str()));
    std::string out, err;
    // Stops here on failure, as the checks below need the written files and the summary.
    ASSERT_EQ (mf.mix ({ "--session", mf.path ("show.json") }, "out", {}, out, err), 0) << err;
    // The override and the BEL are gone and the tab has become the space.
    EXPECT_TRUE (mf.file ("out").getChildFile (juce::String::fromUTF8 (("Host " + emoji + ".wav").c_str())).existsAsFile());
    // The summary shows the names with their controls as "?": none reaches the terminal.
    // Its column is as wide as the longest name in characters (200 e-acute), not in bytes.
    EXPECT_NE (out.find ("\n  ?Host?" + emoji + "?" + std::string (200 - 8, ' ') + "  talks"), std::string::npos) << out;
    for (const char* control : { "\xe2\x80\xae", "\t", "\a" })
        EXPECT_EQ (out.find (control), std::string::npos) << out;
    EXPECT_TRUE (mf.file ("out").getChildFile (juce::String::fromUTF8 ((repeat (eAcute, 100) + ".wav").c_str())).existsAsFile());
}
