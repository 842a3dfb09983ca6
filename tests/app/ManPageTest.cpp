// The manual page and the bash completion: installed where man and bash-completion look, and
// naming every option parlo mix takes, so neither falls behind the command.

#include "app/Mix.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <regex>
#include <set>

namespace
{
// Collects what the first group of the pattern matched, so a pattern needs at least one group.
// Repeated mentions count once.
std::set<std::string> optionsIn (const std::string& text, const char* pattern)
{
    std::set<std::string> found;
    const std::regex re (pattern);
    for (auto it = std::sregex_iterator (text.begin(), text.end(), re); it != std::sregex_iterator(); ++it)
        found.insert ((*it)[1].str());
    return found;
}
} // namespace

TEST (ManPageTest, TheManualAndTheCompletionNameEveryOptionOfMix)
{
    const auto source = juce::File (PARLO_SOURCE_DIR);
    const auto manual = source.getChildFile ("doc/parlo.1").loadFileAsString().toStdString();
    const auto completion = source.getChildFile ("doc/parlo.bash-completion").loadFileAsString().toStdString();
    // A list that came back empty or cut short would let the loop below pass with little or
    // nothing checked.
    ASSERT_GT (parloapp::mixOptions().size(), 35u);
    // roff writes a dash in an option as "\-".
    const auto inManual = optionsIn (std::regex_replace (manual, std::regex ("\\\\-"), "-"), "(--?[a-z][a-z0-9-]*)");
    // The match takes the longest run, so "--format" is stored whole and a mere beginning of an
    // option doesn't count as naming it. A file that can't be read gives an empty set, and every
    // option is then reported.
    const auto inCompletion = optionsIn (completion, "(--?[a-z][a-z0-9-]*)");
    for (const auto& option : parloapp::mixOptions())
    {
        EXPECT_NE (parloapp::mixHelp.find (option.name), std::string::npos) << option.name << " is missing from the help";
        if (option.name == "--help")
            continue;
        // A short name of 0 means there is none; it becomes an empty string and is skipped.
        for (const auto& name : { option.name, option.shortName != 0 ? std::string ("-") + option.shortName : std::string() })
        {
            if (name.empty())
                continue;
            EXPECT_TRUE (inManual.count (name)) << name << " is missing from doc/parlo.1";
            EXPECT_TRUE (inCompletion.count (name)) << name << " is missing from doc/parlo.bash-completion";
        }
    }
}

// Needs cmake, sh and man on the machine, and a binary that sits at the top of the build tree,
// since its folder is what gets installed from.
TEST (ManPageTest, InstallPutsThemWhereManAndBashLook)
{
    const auto build = juce::File (PARLO_BINARY).getParentDirectory();
    const auto prefix = parlotest::newTempFolder ("parlo-install");
    juce::ChildProcess install;
    ASSERT_TRUE (install.start (juce::StringArray { "cmake", "--install", build.getFullPathName(), "--component", "docs", "--prefix", prefix.getFullPathName() }));
    // The output is read to its end before waiting, so a full pipe can't stall the install.
    const auto said = install.readAllProcessOutput();
    ASSERT_TRUE (install.waitForProcessToFinish (60000)) << said;
    ASSERT_EQ (install.getExitCode(), 0u) << said;
    const auto page = prefix.getChildFile ("share/man/man1/parlo.1");
    EXPECT_TRUE (page.existsAsFile()) << said;
    EXPECT_TRUE (prefix.getChildFile ("share/bash-completion/completions/parlo").existsAsFile()) << said;

    // man renders it without a warning.
    juce::ChildProcess man;
    // The order of the redirections matters: errors go to the pipe first, then the page itself is
    // dropped. The other way round both would be dropped and the check would pass whatever man
    // said. The fixed width keeps line breaking independent of the terminal.
    ASSERT_TRUE (man.start (juce::StringArray { "sh", "-c", "MANWIDTH=80 man --warnings -l '" + page.getFullPathName() + "' 2>&1 >/dev/null" }));
    EXPECT_EQ (man.readAllProcessOutput().trim(), juce::String());
    prefix.deleteRecursively();
}
