/*
 * Exercises the preference files behind the default settings, the dark theme and the help switch.
 * The tests write files through the family helpers or as raw text, then read them back through the
 * code under test and compare with the factory values. The help state is also cached between calls
 * and from one test to the next, so those tests drive a manual clock to decide when the file is
 * read again.
 */
#include "family/FamilyPreferences.h"
#include "plugin/LiltDefaults.h"
#include "plugin/PluginProcessor.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace
{
class PreferencesTest : public ::testing::Test
{
protected:
    void SetUp() override { parlotest::resetUserFiles(); }

    static void writePreference (const juce::String& folder, const juce::String& app, const juce::String& key, const juce::var& value)
    {
        auto file = family::openPreferences (family::preferenceOptions (folder, app));
        file->setValue (key, value);
        // Written out at once, so that the code under test, which opens the file for itself, sees
        // the value.
        ASSERT_TRUE (file->saveIfNeeded());
    }
};
} // namespace

TEST_F (PreferencesTest, MissingDefaultsFileGivesTheFactorySettings)
{
    const auto s = liltdefaults::load();
    EXPECT_EQ (s, lilt::Settings {});
    EXPECT_EQ (s.amount, 1.0f);
    EXPECT_EQ (s.range2, 10.0f);
    EXPECT_EQ (s.idle2, -6.0f);
    EXPECT_EQ (s.threshold, 10.0f);
    EXPECT_EQ (s.attack, 120.0f);
    EXPECT_EQ (s.release2, 700.0f);
    EXPECT_EQ (s.hold, 250.0f);
    EXPECT_FALSE (s.bleedOn);
    EXPECT_FALSE (family::preferenceFile (liltdefaults::options()).exists()) << "reading creates nothing";
}

TEST_F (PreferencesTest, SaveWritesEveryStoredKeyAndLoadChecksTheirLimits)
{
    lilt::Settings s;
    // save() stores 30 unchecked; the limits of 3 to 24 dB are applied by load(), which falls back
    // to 10 rather than to the nearest limit.
    s.range2 = 30.0f; // outside what the controls allow: read back as the factory setting
    s.idle2 = -12.5f;
    s.threshold = 7.0f;
    s.release2 = 1500.0f;
    s.bleedOn = true;
    s.attack = 1.0f;
    s.hold = 2.0f;
    liltdefaults::save (s);

    const auto file = family::preferenceFile (liltdefaults::options());
    EXPECT_TRUE (file.getFullPathName().endsWith (".config/Ostrel/Lilt.settings")) << file.getFullPathName();
    const auto xml = juce::parseXML (file);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "PROPERTIES");
    // The eight settings compared in the test above, less attack and hold, leave six.
    EXPECT_EQ (xml->getNumChildElements(), 6) << "attack and hold are never stored";

    std::vector<std::string> notes;
    const auto loaded = liltdefaults::load (&notes);
    EXPECT_EQ (loaded.range2, 10.0f);
    // One value was out of range, so there is one note; the same sentence also goes to the log.
    ASSERT_EQ (notes.size(), 1u);
    EXPECT_NE (notes[0].find ("turn down others 30 dB is outside 3 to 24 dB; 10 dB is used instead."), std::string::npos) << notes[0];
    EXPECT_TRUE (parlotest::logLines().joinIntoString ("\n").contains ("turn down others 30 dB is outside"));
    EXPECT_EQ (loaded.idle2, -12.5f);
    EXPECT_EQ (loaded.threshold, 7.0f);
    EXPECT_EQ (loaded.release2, 1500.0f);
    EXPECT_TRUE (loaded.bleedOn);
    // The 1 and 2 set above are not in the file, so loading gives the factory values.
    EXPECT_EQ (loaded.attack, 120.0f);
    EXPECT_EQ (loaded.hold, 250.0f);
}

TEST_F (PreferencesTest, GarbageFilesAndValuesFallBackToDefaults)
{
    const auto file = family::preferenceFile (liltdefaults::options());
    file.getParentDirectory().createDirectory();
    // Text that cannot be parsed counts as having no file: the factory settings come back without
    // an error.
    ASSERT_TRUE (file.replaceWithText ("\x01\x02 this is not xml <<<"));
    EXPECT_EQ (liltdefaults::load(), lilt::Settings {});

    // Values are judged one by one: three unusable ones fall back to their own defaults while the
    // valid release of 900 is kept.
    ASSERT_TRUE (file.replaceWithText ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<PROPERTIES>"
                                       "<VALUE name=\"range2\" val=\"nan\"/><VALUE name=\"threshold\" val=\"abc\"/>"
                                       "<VALUE name=\"idle2\" val=\"inf\"/><VALUE name=\"release2\" val=\"900\"/></PROPERTIES>"));
    const auto s = liltdefaults::load();
    EXPECT_EQ (s.range2, 10.0f);
    EXPECT_EQ (s.threshold, 10.0f);
    EXPECT_EQ (s.idle2, -6.0f);
    EXPECT_EQ (s.release2, 900.0f);
}

TEST_F (PreferencesTest, ThemeFallsBackFromFamilyFileToMurmurFileToLight)
{
    EXPECT_FALSE (ThemeState::familyDefault());

    writePreference ("Murmur", "Murmur", "darkMode", true);
    EXPECT_TRUE (ThemeState::familyDefault()) << "only a Murmur file saying dark";

    // A stored false differs from a missing key: it ends the search, so the Murmur file that still
    // says dark is not consulted.
    writePreference ("Ostrel", "Plugins", "darkMode", false);
    EXPECT_FALSE (ThemeState::familyDefault()) << "once the family file has darkMode, Murmur no longer matters";
    EXPECT_TRUE (family::preferenceFile (ThemeState::options ("Murmur", "Murmur")).existsAsFile());
}

TEST_F (PreferencesTest, ThemeSwitchInOneInstanceLeavesExistingOnesAndSetsTheDefaultForNewOnes)
{
    // Both are built before the switch. An instance takes the default when it is constructed and
    // keeps its own state afterwards, which is why the third one, built later, starts dark.
    LiltProcessor first, second;
    EXPECT_FALSE (first.isDarkMode());

    first.setDarkMode (true);
    EXPECT_TRUE (first.isDarkMode());
    EXPECT_FALSE (second.isDarkMode());

    LiltProcessor third;
    EXPECT_TRUE (third.isDarkMode());
}

TEST_F (PreferencesTest, AHelpSwitchThatCannotBeSavedDoesNotSwitch)
{
    lilt::ManualClock clock (7000000);
    EXPECT_TRUE (family::helpOn (clock));

    // A folder where the family file belongs: nothing can be saved there, even as root.
    const auto file = family::preferenceFile (family::helpSettingsOptions());
    // switchHelp() returns the state that holds after the call, so true here means that the failed
    // save left help on.
    ASSERT_TRUE (file.createDirectory());
    EXPECT_TRUE (family::switchHelp (clock)) << "the switch stays where it was";
    EXPECT_TRUE (family::helpOn (clock));
    // 1000 ms is past the 500 ms life of the cached value, so the next call has to look at the
    // file again.
    clock.advance (1000);
    EXPECT_TRUE (family::helpOn (clock)) << "and does not quietly revert later";
    file.deleteRecursively();
}

TEST_F (PreferencesTest, HelpFlagIsReadAtMostEvery500MsAndSwitchesAtOnce)
{
    lilt::ManualClock clock (5000000);
    clock.advance (1000); // make sure the cache is stale from earlier tests
    EXPECT_TRUE (family::helpOn (clock)) << "on by default";

    writePreference ("Ostrel", "Plugins", "help", false);
    clock.advance (100);
    EXPECT_TRUE (family::helpOn (clock)) << "within 500 ms the cached value stands";
    // 100 + 450 = 550 ms since the value was read, just past the limit of 500.
    clock.advance (450);
    EXPECT_FALSE (family::helpOn (clock)) << "an edit of the file is seen about half a second later";

    EXPECT_TRUE (family::switchHelp (clock));
    // The clock has not moved since the switch, so the new state cannot come from the cache
    // running out.
    EXPECT_TRUE (family::helpOn (clock)) << "the switch shows at once";
    EXPECT_FALSE (family::switchHelp (clock));
    EXPECT_FALSE (family::helpOn (clock));

    auto file = family::openPreferences (family::helpSettingsOptions());
    // The fallback is true, so a false result proves that the key is stored in the file.
    EXPECT_FALSE (file->getBoolValue ("help", true));
}
