/*
 * Checks the text log byte by byte: the stamp and line ends of an entry, the size at which the
 * file starts again, and that entries written by two threads at once stay whole. Each test begins
 * from cleared user files, since the checks count or match everything in the log.
 */
#include "plugin/LiltLog.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>

namespace
{
class LiltLogTest : public ::testing::Test
{
protected:
    void SetUp() override { parlotest::resetUserFiles(); }
};

// The text as stored, carriage returns included, for the tests that check line ends.
juce::String rawLog()
{
    return liltlog::logFile().loadFileAsString();
}
} // namespace

TEST_F (LiltLogTest, EntriesHaveTimeOfDayTwoSpacesAndCrLf)
{
    liltlog::write ("document controller created");
    const auto text = rawLog().toStdString();
    // The hour has no leading zero, minutes and seconds have two digits, and the match covers the
    // whole file, so a second entry would fail it.
    EXPECT_TRUE (std::regex_match (text, std::regex (R"(([1-9]|1[0-9]|2[0-3]|0):[0-5][0-9]:[0-5][0-9]  document controller created\r\n)")))
        << text;
    EXPECT_TRUE (liltlog::logFile().getFullPathName().endsWith (".local/state/Lilt/lilt.log"));
}

TEST_F (LiltLogTest, LineFeedsInAMessageBecomeCrLfAndOnlyTheFirstLineIsStamped)
{
    liltlog::write ("first\nsecond\r\nthird\rfourth");
    const auto text = rawLog();
    const auto firstBreak = text.indexOf ("first");
    ASSERT_GT (firstBreak, 0);
    // A lone line feed gains a carriage return, an existing pair is not doubled, and a lone
    // carriage return stays as it is. No stamp may appear between the lines.
    EXPECT_TRUE (text.substring (firstBreak).startsWith ("first\r\nsecond\r\nthird\rfourth\r\n")) << text;
}

TEST_F (LiltLogTest, AFileOverTheLimitStartsAfreshOnlyWhenLargerThan409600Bytes)
{
    const auto file = liltlog::logFile();
    for (const int size : { 409600, 409601 })
    {
        parlotest::resetUserFiles();
        file.getParentDirectory().createDirectory();
        juce::MemoryBlock filler ((size_t) size, true);
        filler.fillWith ('x');
        ASSERT_TRUE (file.replaceWithData (filler.getData(), filler.getSize()));

        liltlog::write ("next");
        if (size == 409600)
            EXPECT_GT (file.getSize(), 409600) << "exactly at the limit the entry is appended";
        else
            EXPECT_LT (file.getSize(), 100) << "above the limit the file starts again";
    }
}

TEST_F (LiltLogTest, ConcurrentWritersNeverMixEntries)
{
    auto writer = [] (const char* tag)
    {
        for (int i = 0; i < 200; ++i)
            liltlog::write (juce::String (tag) + " entry " + juce::String (i) + " of a reasonably long message");
    };
    std::thread a (writer, "alpha"), b (writer, "beta");
    a.join();
    b.join();

    const auto lines = parlotest::logLines();
    // Two threads times 200 entries: a lost entry changes the count, a torn one fails the pattern
    // below. The order between the threads is left open.
    ASSERT_EQ (lines.size(), 400);
    const std::regex entry (R"(\d{1,2}:\d\d:\d\d  (alpha|beta) entry \d+ of a reasonably long message)");
    for (const auto& line : lines)
        EXPECT_TRUE (std::regex_match (line.toStdString(), entry)) << line;
}
