/*
 * Keeps user-wide choices in preference files. load() passes what it reads through
 * lilt::checkedSettings before returning it, and save() writes the same keys, so a key added to
 * one belongs in the other. ThemeState asks the instance's state tree first and its own fallback
 * second, while setDark() also writes the family file that familyDefault() reads.
 */
#include "plugin/LiltDefaults.h"

#include "base/SettingsLimits.h"
#include "base/UserFiles.h"
#include "plugin/LiltLog.h"

namespace liltdefaults
{
juce::PropertiesFile::Options options()
{
    return family::preferenceOptions ("Ostrel", "Lilt");
}

lilt::Settings load (std::vector<std::string>* notes)
{
    auto file = family::openPreferences (options());
    lilt::Settings s;
    s.amount = (float) family::readNumber (*file, "amount", 1.0);
    s.range2 = (float) family::readNumber (*file, "range2", 10.0);
    s.idle2 = (float) family::readNumber (*file, "idle2", -6.0);
    s.threshold = (float) family::readNumber (*file, "threshold", 10.0);
    // Attack and hold are fixed, so save() leaves them out and no stored value can change them.
    s.attack = 120.0f;
    s.hold = 250.0f;
    s.release2 = (float) family::readNumber (*file, "release2", 700.0);
    s.bleedOn = file->getBoolValue ("bleedOn", false);

    std::vector<std::string> found;
    s = lilt::checkedSettings (s, "The saved defaults ('" + family::preferenceFile (options()).getFullPathName().toStdString() + "')", &found);
    for (const auto& note : found)
        liltlog::write (juce::String::fromUTF8 (note.c_str()));
    // Appended, so notes the caller already holds stay.
    if (notes != nullptr)
        notes->insert (notes->end(), found.begin(), found.end());
    return s;
}

void save (const lilt::Settings& s)
{
    auto file = family::openPreferences (options());
    file->setValue ("amount", (double) s.amount);
    file->setValue ("range2", (double) s.range2);
    file->setValue ("idle2", (double) s.idle2);
    file->setValue ("threshold", (double) s.threshold);
    file->setValue ("release2", (double) s.release2);
    file->setValue ("bleedOn", s.bleedOn);
    file->saveIfNeeded();
}

void saveSize (juce::Point<int> size)
{
    auto file = family::openPreferences (options());
    file->setValue ("windowWidth", size.x);
    file->setValue ("windowHeight", size.y);
    file->saveIfNeeded();
}

juce::Point<int> loadSize (juce::Point<int> defaults)
{
    auto file = family::openPreferences (options());
    // Width and height fall back separately: with only a width of 900 stored, defaults of 800 by
    // 600 give 900 by 600.
    return { file->getIntValue ("windowWidth", defaults.x), file->getIntValue ("windowHeight", defaults.y) };
}
} // namespace liltdefaults

juce::PropertiesFile::Options ThemeState::options (const juce::String& folderName, const juce::String& applicationName)
{
    return family::preferenceOptions (folderName, applicationName);
}

bool ThemeState::familyDefault()
{
    auto familyFile = family::openPreferences (options ("Ostrel", "Plugins"));
    auto murmurFile = family::openPreferences (options ("Murmur", "Murmur"));
    // The Murmur value is only the fallback, so a stored false in the family file wins over a true
    // there.
    return familyFile->getBoolValue ("darkMode", murmurFile->getBoolValue ("darkMode", false));
}

bool ThemeState::isDark() const
{
    // Tests for presence, not truth, so a stored false wins over a dark of true.
    if (tree.hasProperty ("darkMode"))
        return (bool) tree.getProperty ("darkMode");
    return dark;
}

void ThemeState::setDark (bool d)
{
    tree.setProperty ("darkMode", d, nullptr);
    // Kept beside the property so that isDark() still gives the last choice if the tree loses it.
    dark = d;
    auto familyFile = family::openPreferences (options ("Ostrel", "Plugins"));
    familyFile->setValue ("darkMode", d);
    familyFile->saveIfNeeded();
}
