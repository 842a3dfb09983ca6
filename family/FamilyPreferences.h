#pragma once

// Where the family of plug-ins keeps its per-user files, and the pop-up-help switch they share.
//
// On macOS the files live where juce::PropertiesFile puts them (~/Library/...); on Linux they
// follow the XDG base directories: settings under $XDG_CONFIG_HOME (or ~/.config), logs under
// $XDG_STATE_HOME (or ~/.local/state).

#include <juce_data_structures/juce_data_structures.h>

#include <memory>
#include <optional>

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

/** A number written as plain decimal text (digits, point, sign, exponent), or nothing when the
    text is anything else or not finite. */
std::optional<double> parseNumber (const juce::String& text);

/** Reads a number, falling back to the default when the key is missing or its text is not a
    finite number (a hand-edited or damaged file must not feed NaN into the mixer). */
double readNumber (const juce::PropertiesFile& file, const juce::String& key, double defaultValue);

/** Options of the family file, Plugins.settings, shared with the maker's other plug-ins. */
juce::PropertiesFile::Options helpSettingsOptions();

/** [message thread] The pop-up-help switch, re-read from the family file at most every 500 ms. */
bool helpOn();

/** [message thread] Flips the pop-up-help switch, saves it at once and makes helpOn() report the
    new value immediately. Returns the new value. */
bool switchHelp();
} // namespace family
