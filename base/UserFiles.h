#pragma once

// Where the maker's plug-ins keep their per-user files.
//
// On macOS the files live where juce::PropertiesFile puts them (~/Library/...); on Linux they
// follow the XDG base directories: settings under $XDG_CONFIG_HOME (or ~/.config), logs under
// $XDG_STATE_HOME (or ~/.local/state).

#include <juce_data_structures/juce_data_structures.h>

#include <memory>

namespace family
{
/** The options every family preference file uses, with the given folder and application name. */
juce::PropertiesFile::Options preferenceOptions (const juce::String& folderName, const juce::String& applicationName);

/** The file a set of options stands for on this platform. */
juce::File preferenceFile (const juce::PropertiesFile::Options& options);

/** [message thread] Opens (never creates) a preference file; it is written only when saved. */
std::unique_ptr<juce::PropertiesFile> openPreferences (const juce::PropertiesFile::Options& options);

/** The folder for per-user logs of the given product. */
juce::File logFolder (const juce::String& productFolder);

/** Reads a number, falling back to the default when the key is missing or its text is not a
    finite number (a hand-edited or damaged file must not feed NaN into the mixer). */
double readNumber (const juce::PropertiesFile& file, const juce::String& key, double defaultValue);
} // namespace family
