// Who talks when, written as Audacity labels, RTTM and WebVTT, from the decisions the mix uses:
// checked against conversations whose turns are known, and against hand-made lanes for the
// bridging of short pauses and the formats' details.

#include "app/TalkTurns.h"
#include "fixtures/Conversation.h"
#include "support/MixFolder.h"

#include <gtest/gtest.h>

#include <sstream>

namespace
{
std::string path (const juce::File& f)
{
    return f.getFullPathName().toStdString();
}

// Each pair in runs is half-open: { 100, 200 } marks steps 100 to 199, and step 200 is silent
// again. The fill writes straight through the iterators, so a run must end at or before steps.
lilt::Lane laneOf (const std::string& name, int steps, const std::vector<std::pair<int, int>>& runs)
{
    lilt::Lane lane;
    lane.name = name;
    lane.speaking.assign ((size_t) steps, 0);
    for (const auto& [from, to] : runs)
        std::fill (lane.speaking.begin() + from, lane.speaking.begin() + to, (char) 1);
    return lane;
}
} // namespace

TEST (TalkTurnsTest, PausesShorterThanTheHoldAreBridgedAndTheFormatsSayTheSame)
{
    lilt::Lilts lilts;
    // 10 ms steps, hold 250 ms: a pause of 24 steps is bridged, one of 25 is not.
    lilts.lanes.push_back (laneOf ("Host & Co", 1000, { { 100, 200 }, { 224, 300 }, { 325, 400 } }));
    // Guest starts at step 390, ten steps before the host stops at 400, so the two talk over each
    // other. Each talker's turns stay whole, and the list is ordered by start across the lanes.
    lilts.lanes.push_back (laneOf ("Guest", 1000, { { 390, 600 } }));
    const auto turns = parloapp::talkTurns (lilts, 0.25);
    ASSERT_EQ (turns.size(), 3u);
    EXPECT_EQ (turns[0].talker, "Host & Co");
    // The host's first two runs come out as one turn, from step 100 to step 300, which is 1.0 s to
    // 3.0 s. The third run starts a turn of its own at step 325.
    EXPECT_DOUBLE_EQ (turns[0].start, 1.0);
    EXPECT_DOUBLE_EQ (turns[0].end, 3.0);
    EXPECT_DOUBLE_EQ (turns[1].start, 3.25);
    EXPECT_EQ (turns[2].talker, "Guest") << "in order of their start; overlaps kept";
    EXPECT_DOUBLE_EQ (turns[2].start, 3.9);

    // Audacity labels are separated by tabs, so the name keeps its spaces and its ampersand as
    // they are.
    EXPECT_EQ (parloapp::audacityLabels (turns), "1.000000\t3.000000\tHost & Co\n3.250000\t4.000000\tHost & Co\n3.900000\t6.000000\tGuest\n");
    // RTTM gives a start and a duration, not an end: 4.0 - 3.25 is written as 0.750. Its fields
    // are separated by spaces, so the spaces in the show's name and in the talker become
    // underscores.
    EXPECT_EQ (parloapp::rttm (turns, "my show"),
               "SPEAKER my_show 1 1.000 2.000 <NA> <NA> Host_&_Co <NA> <NA>\n"
               "SPEAKER my_show 1 3.250 0.750 <NA> <NA> Host_&_Co <NA> <NA>\n"
               "SPEAKER my_show 1 3.900 2.100 <NA> <NA> Guest <NA> <NA>\n");
    // WebVTT text is markup, so the ampersand has to be escaped both in the voice tag and in the
    // cue's text. A blank line separates the cues, and the last one ends with a single newline.
    EXPECT_EQ (parloapp::webVttCues (turns), "WEBVTT\n\n00:00:01.000 --> 00:00:03.000\n<v Host &amp; Co>Host &amp; Co\n\n"
                                             "00:00:03.250 --> 00:00:04.000\n<v Host &amp; Co>Host &amp; Co\n\n"
                                             "00:00:03.900 --> 00:00:06.000\n<v Guest>Guest\n");
}

TEST (TalkTurnsTest, TheLabelsOfAGeneratedConversationFindItsTurns)
{
    parlotest::MixFolder mf ("parlo-turns");
    auto setup = parlotest::uniformSetup (3, 40.0, 15.0, 3.0, 29);
    // Each turn is a talker, a start and an end in seconds. One talker's turns lie at least 9 s
    // apart, so bridging a short pause cannot join two of them and lower the count of 6.
    setup.turns = { { 0, 0.5, 6.0 }, { 1, 7.0, 12.5 }, { 2, 13.2, 19.0 }, { 0, 20.0, 27.0 }, { 2, 28.0, 33.0 }, { 1, 34.0, 39.5 } };
    const auto conversation = parlotest::makeConversation (setup);
    const auto labels = mf.file ("labels.txt"), rttm = mf.file ("show.rttm"), cues = mf.file ("show.vtt");
    std::string o, e;
    ASSERT_EQ (mf.mix (mf.writeMics (conversation), "out", { "--labels", path (labels), "--rttm", path (rttm), "--cues", path (cues), "--quiet" }, o, e), 0) << e;
    EXPECT_NE (o.find ("who talks when (6 turns)"), std::string::npos) << o;

    // One label per true turn, of its talker, within 150 ms at each end.
    std::istringstream in (labels.loadFileAsString().toStdString());
    std::vector<parloapp::TalkTurn> found;
    for (std::string line; std::getline (in, line);)
    {
        parloapp::TalkTurn t;
        std::istringstream fields (line);
        // Reading with >> stops at white space. That is enough here because the talkers are called
        // mic0 to mic2; a name such as "Host & Co" would be cut to its first word.
        fields >> t.start >> t.end >> t.talker;
        found.push_back (t);
    }
    // The sizes must match before the loop, which uses one index for both lists.
    ASSERT_EQ (found.size(), setup.turns.size()) << labels.loadFileAsString();
    for (size_t i = 0; i < found.size(); ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_EQ (found[i].talker, "mic" + std::to_string (setup.turns[i].talker));
        EXPECT_NEAR (found[i].start, setup.turns[i].start, 0.15);
        EXPECT_NEAR (found[i].end, setup.turns[i].end, 0.15);
    }
    // Trimmed first, so that the newline at the end of the file cannot count as another line.
    EXPECT_EQ (juce::StringArray::fromLines (rttm.loadFileAsString().trim()).size(), 6);
    EXPECT_TRUE (rttm.loadFileAsString().startsWith ("SPEAKER mix 1 "));
    EXPECT_TRUE (cues.loadFileAsString().startsWith ("WEBVTT\n\n"));
    // A cue has two of these characters, one in the arrow between its times and one closing its
    // voice tag.
    EXPECT_EQ (cues.loadFileAsString().retainCharacters (">").length(), 6 * 2);
}
