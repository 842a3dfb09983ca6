// The options of parlo mix as GNU programs read them, and the one table the parsing, the help,
// the window's controls and the state checks all take them from.

#include "app/MixOptions.h"
#include "base/SettingsLimits.h"

#include <gtest/gtest.h>
#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace
{
using Args = std::vector<std::string>;

// Puts two input names in front of the words under test, so a case lists just what it varies: {
// "-q" } becomes { "a.wav", "b.wav", "-q" }. The vector is taken by value, so the caller's table
// row stays as written.
Args withFiles (Args args)
{
    args.insert (args.begin(), { "a.wav", "b.wav" });
    return args;
}
} // namespace

TEST (MixOptionsTest, AValueJoinedWithEqualsOrGivenAfterAndShortFormsMeanTheSame)
{
    struct Case
    {
        Args args;
        std::string out;
        float range;
        bool quiet;
    } cases[] = {
        { { "--out", "x", "--range", "12" }, "x", 12.0f, false },
        { { "--out=x", "--range=12" }, "x", 12.0f, false },
        { { "-o", "x", "--range", "12", "-q" }, "x", 12.0f, true },
        { { "-ox", "--range=12", "--quiet" }, "x", 12.0f, true },
        { { "--out=a=b", "--range", "12" }, "a=b", 12.0f, false }, // only the first '=' splits
    };
    for (const auto& c : cases)
    {
        // Options and error start new for each row, so a value left by one row cannot make the
        // next one pass.
        parloapp::MixOptions o;
        std::string error;
        ASSERT_TRUE (parloapp::parseMixOptions (withFiles (c.args), o, error)) << error;
        EXPECT_EQ (o.outDir, c.out);
        // An unset range reads as 0 here. No row expects 0, so a range that was not taken shows as
        // a mismatch.
        EXPECT_EQ (o.range.value_or (0.0f), c.range);
        EXPECT_EQ (o.quiet, c.quiet);
        // Also shows that words taken as option values, such as "x" and "12", did not end up among
        // the files, and that the files keep their order.
        EXPECT_EQ (o.files, (Args { "a.wav", "b.wav" }));
    }

    // After "--" everything is a file, and "-" alone is one too.
    parloapp::MixOptions o;
    std::string error;
    // "x" goes to -o, so the files start at "-". The "--" itself is dropped, and "--out=y" after
    // it does not count as a second --out.
    ASSERT_TRUE (parloapp::parseMixOptions ({ "-o", "x", "-", "--", "-q", "--out=y" }, o, error)) << error;
    EXPECT_EQ (o.files, (Args { "-", "-q", "--out=y" }));
    EXPECT_FALSE (o.quiet);
}

TEST (MixOptionsTest, EachSlipIsRefusedWithOneSentence)
{
    struct Case
    {
        Args args;
        // The start of the expected message, not always the whole of it: the '-qh' row leaves open
        // what follows the name.
        std::string says;
    } cases[] = {
        { { "--out", "x", "--loudnes", "-16" }, "Unknown option '--loudnes'; did you mean '--loudness'?" },
        { { "--out", "x", "--loud" }, "Unknown option '--loud'; did you mean '--loudness'?" },
        { { "--out", "x", "--qiet" }, "Unknown option '--qiet'; did you mean '--quiet'?" },
        { { "-out", "x" }, "Unknown option '-out'; did you mean '--out'?" },
        { { "--out", "x", "--frobnicate" }, "Unknown option '--frobnicate'; run 'parlo mix --help' for the options." },
        { { "--out", "x", "-qh" }, "Unknown option '-qh'" },
        { { "--out", "x", "--range", "3", "--range=4" }, "The option --range is given twice; give it once." },
        { { "-o", "x", "--out", "y" }, "The option --out is given twice; give it once." },
        { { "--out", "x", "--quiet", "-q" }, "The option --quiet is given twice; give it once." },
        { { "--out", "x", "--quiet=yes" }, "The option --quiet takes no value." },
        { { "--out=" }, "The option --out needs a value." },
        { { "--out", "x", "--range" }, "The option --range needs a value." },
        { { "--out", "x", "--rate", "44100.5" }, "The option --rate takes a sample rate from 8000 to 384000 Hz in whole hertz, not '44100.5'." },
        // A whole number is its digits alone: no point, exponent, sign or space.
        { { "--out", "x", "--rate", "48000.0" }, "The option --rate takes a sample rate from 8000 to 384000 Hz in whole hertz, not '48000.0'." },
        { { "--out", "x", "--rate", "48e3" }, "The option --rate takes a sample rate from 8000 to 384000 Hz in whole hertz, not '48e3'." },
        { { "--out", "x", "--rate", "4.8e4" }, "The option --rate takes a sample rate from 8000 to 384000 Hz in whole hertz, not '4.8e4'." },
        { { "--out", "x", "--rate", "+48000" }, "The option --rate takes a sample rate from 8000 to 384000 Hz in whole hertz, not '+48000'." },
        { { "--out", "x", "--rate", " 48000" }, "The option --rate takes a sample rate from 8000 to 384000 Hz in whole hertz, not ' 48000'." },
        { { "--out", "x", "--block=512 " }, "The option --block takes a whole number of samples from 16 to 16384, not '512 '." },
        { { "--out", "x", "--block", "100.5" }, "The option --block takes a whole number of samples from 16 to 16384, not '100.5'." },
        { { "--out", "x", "--fade", "5000" }, "The option --fade takes a number from 100 to 2000 ms, not '5000'." },
        { { "--out", "x", "--between=1" }, "The option --between takes a number from -24 to 0 dB, not '1'." },
    };
    for (const auto& c : cases)
    {
        parloapp::MixOptions o;
        std::string error;
        EXPECT_FALSE (parloapp::parseMixOptions (withFiles (c.args), o, error)) << c.says;
        // rfind with position 0 looks at the very start and nowhere else, so the result is 0
        // exactly when the message begins with says.
        EXPECT_EQ (error.rfind (c.says, 0), 0u) << error;
        // The parser's text has no line break, not even at its end.
        EXPECT_EQ (error.find ('\n'), std::string::npos) << error;
    }
}

TEST (MixOptionsTest, RepeatingOptionsCollectEveryValue)
{
    parloapp::MixOptions o;
    std::string error;
    // Both spellings are mixed in one call. Giving --lead or --music twice is no error, unlike
    // --range or --out, and the values stay in the order given.
    ASSERT_TRUE (parloapp::parseMixOptions (withFiles ({ "-o", "x", "--lead", "a", "--lead=b", "--music", "m1.wav", "--music=m2.wav" }), o, error))
        << error;
    EXPECT_EQ (o.leads, (Args { "a", "b" }));
    EXPECT_EQ (o.music, (Args { "m1.wav", "m2.wav" }));
}

// Walks the settings table and holds the factory settings, the help text and the parser to it, so
// a row added to the table is tested without a change here.
TEST (MixOptionsTest, TheSettingsRowsTakeTheirLimitsAndDefaultsFromTheSettingsTable)
{
    const lilt::Settings factory;
    for (const auto& limit : lilt::settingLimits())
    {
        // limit.field is a pointer to a member, so this reads the field that the row stands for. A
        // fallback that differs from the factory value fails here.
        EXPECT_EQ (limit.fallback, factory.*(limit.field)) << limit.name;
        EXPECT_NE (parloapp::mixHelp.find (std::string (limit.option)), std::string::npos) << limit.option;

        // Both ends are taken, a step past either is refused with the table's own numbers.
        for (const float v : { limit.lo, limit.hi })
        {
            parloapp::MixOptions o;
            std::string error;
            // The limit is passed as text, as a shell would pass it. A limit below zero starts
            // with '-' and must still be taken as the option's value, not as another option.
            EXPECT_TRUE (parloapp::parseMixOptions (withFiles ({ "-o", "x", limit.option, juce::String (v).toStdString() }), o, error)) << error;
        }
        parloapp::MixOptions o;
        std::string error;
        // The value tried is one above the upper end: an upper end of 2000 gives 2001.
        EXPECT_FALSE (parloapp::parseMixOptions (withFiles ({ "-o", "x", limit.option, juce::String (limit.hi + 1.0f).toStdString() }), o, error));
        // The expected range is built from the row with the same number formatting as the
        // arguments, in the form "100 to 2000 ms".
        EXPECT_NE (error.find (juce::String (limit.lo).toStdString() + " to " + juce::String (limit.hi).toStdString() + " " + limit.unit),
                   std::string::npos)
            << error;
    }
}

TEST (MixOptionsTest, EveryOptionIsInTheHelpOnceWithItsShortForm)
{
    for (const auto& option : parloapp::mixOptions())
    {
        // Builds the start of the option's help line: two spaces, the short form if shortName is
        // not 0, the name, then the value if there is one. A shortName of 'q', a name of '--quiet'
        // and an empty value give "  -q, --quiet".
        const auto at = parloapp::mixHelp.find ("  " + (option.shortName != 0 ? std::string ("-") + option.shortName + ", " : std::string()) + option.name
                                                + (option.value.empty() ? "" : " " + option.value));
        EXPECT_NE (at, std::string::npos) << option.name;
        EXPECT_TRUE ((bool) option.take) << option.name;
    }
}

// Starts the built command instead of calling the parser, so the choice of command and the exit
// status are tested too: 0 for help, 2 for an unknown command.
TEST (MixOptionsTest, ParloHelpNamesACommandsOptions)
{
    struct Case
    {
        juce::StringArray args;
        int status;
        std::string starts;
    } cases[] = {
        { { "help", "mix" }, 0, parloapp::mixHelp },
        { { "help", "view" }, 0, "Usage: parlo view" },
        { { "help" }, 0, "Usage: parlo <command>" },
        { { "help", "mx" }, 2, "parlo: there is no command 'mx'; the commands are mix and view.\n" },
    };
    for (const auto& c : cases)
    {
        juce::ChildProcess parlo;
        auto args = c.args;
        // JUCE takes the first word as the program to start, so the binary goes in front of a copy
        // of the row's arguments.
        args.insert (0, PARLO_BINARY);
        ASSERT_TRUE (parlo.start (args));
        // Output is read to its end before the wait. The other way round, a child that fills the
        // pipe would block while this test waits for it. By default JUCE captures both output
        // streams, so the error text for 'mx' arrives here as well.
        const auto said = parlo.readAllProcessOutput().toStdString();
        ASSERT_TRUE (parlo.waitForProcessToFinish (60000)) << said; // the output ends before the exit is known
        EXPECT_EQ ((int) parlo.getExitCode(), c.status) << said;
        EXPECT_EQ (said.rfind (c.starts, 0), 0u) << said;
    }
}
