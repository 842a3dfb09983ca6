/*
 * Works out where per-user settings and logs live, and reads numbers back from the settings. A
 * caller fills in options with preferenceOptions, then passes them to openPreferences, which gets
 * the path from preferenceFile. Outside macOS, settings and logs both resolve their base folder
 * through xdgFolder.
 */
#include "base/UserFiles.h"

#include "base/Numbers.h"

namespace family
{
namespace
{
juce::File xdgFolder (const char* variable, const char* fallbackUnderHome)
{
    const auto value = juce::SystemStats::getEnvironmentVariable (variable, {});
    // Unset or relative values fall through to the folder under home; juce::File expects an
    // absolute path.
    if (juce::File::isAbsolutePath (value))
        return juce::File (value);
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (fallbackUnderHome);
}
} // namespace

juce::PropertiesFile::Options preferenceOptions (const juce::String& folderName, const juce::String& applicationName)
{
    juce::PropertiesFile::Options options;
    options.applicationName = applicationName;
    options.folderName = folderName;
    options.filenameSuffix = ".settings";
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    // A change is written about three seconds later, so a burst of edits costs one write.
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;
    return options;
}

juce::File preferenceFile (const juce::PropertiesFile::Options& options)
{
   #if JUCE_MAC
    return options.getDefaultFile();
   #else
    return xdgFolder ("XDG_CONFIG_HOME", ".config")
        .getChildFile (options.folderName)
        .getChildFile (options.applicationName + options.filenameSuffix);
   #endif
}

std::unique_ptr<juce::PropertiesFile> openPreferences (const juce::PropertiesFile::Options& options)
{
    // The path is passed explicitly because options alone would select JUCE's default location,
    // which ignores the XDG variables.
    return std::make_unique<juce::PropertiesFile> (preferenceFile (options), options);
}

juce::File logFolder (const juce::String& productFolder)
{
   #if JUCE_MAC
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory)
        .getChildFile ("Library/Logs").getChildFile (productFolder);
   #else
    return xdgFolder ("XDG_STATE_HOME", ".local/state").getChildFile (productFolder);
   #endif
}

double readNumber (const juce::PropertiesFile& file, const juce::String& key, double defaultValue)
{
    if (! file.containsKey (key))
        return defaultValue;
    // JUCE's getDoubleValue would turn unreadable text into 0 instead of the default.
    return lilt::parseNumber (file.getValue (key)).value_or (defaultValue);
}
} // namespace family
