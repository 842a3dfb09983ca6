#pragma once

// The per-user preference files of Parlo: the defaults file (Lilt.settings: the last settings
// the user chose anywhere, and the editor size), and the theme state of an instance, which
// falls back on the family file (Plugins.settings) and the read-only Murmur file.

#include "base/Records.h"

#include <string>
#include <vector>

#include <juce_data_structures/juce_data_structures.h>
#include <juce_graphics/juce_graphics.h>

namespace liltdefaults
{
juce::PropertiesFile::Options options();

/** [message thread] The user-wide default settings; attack and hold are always 120 and 250. A
    value outside what the controls allow reads as the factory setting; one sentence per such
    value goes to notes (when given) and to the log. */
lilt::Settings load (std::vector<std::string>* notes = nullptr);

/** [message thread] Saves every stored setting at once. */
void save (const lilt::Settings& settings);

/** [message thread] Saves the editor size (x = width, y = height). */
void saveSize (juce::Point<int> size);

/** [message thread] The saved editor size, or the given defaults. */
juce::Point<int> loadSize (juce::Point<int> defaults);
} // namespace liltdefaults

/** One instance's light/dark choice: its state tree's "darkMode" property when set, else the
    instance's fallback (the family default read at construction, then the last choice). */
class ThemeState
{
public:
    explicit ThemeState (juce::ValueTree& stateTree) : tree (stateTree) {}

    static juce::PropertiesFile::Options options (const juce::String& folderName, const juce::String& applicationName);

    /** [message thread] The family default: the family file's "darkMode", which defaults to the
        Murmur file's "darkMode", which defaults to light. */
    static bool familyDefault();

    bool isDark() const;

    /** [message thread] Records the choice in the tree, as this instance's fallback and as the
        family default for instances created later. */
    void setDark (bool d);

    juce::ValueTree& tree;
    bool dark = false;
};
