#include "app/Picture.h"

#include "editor/LiltEditor.h"
#include "plugin/PluginProcessor.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace parloapp
{
namespace
{
constexpr int pictureWidth = 800, pictureHeight = 696;

/** Sets the instance's theme in its own state tree only (setDarkMode would also make it the
    family default for new instances) and puts the tree back as it was. */
class ScopedTheme
{
public:
    ScopedTheme (LiltProcessor& p, bool dark) : tree (p.getStateTree())
    {
        hadTheme = tree.hasProperty ("darkMode");
        previous = tree.getProperty ("darkMode");
        tree.setProperty ("darkMode", dark, nullptr);
    }

    ~ScopedTheme()
    {
        if (hadTheme)
            tree.setProperty ("darkMode", previous, nullptr);
        else
            tree.removeProperty ("darkMode", nullptr);
    }

private:
    juce::ValueTree& tree;
    bool hadTheme = false;
    juce::var previous;
};
} // namespace

juce::Image renderEditorPicture (LiltProcessor& processor, bool dark)
{
    const ScopedTheme theme (processor, dark);

    LiltEditor editor (processor);
    // The editor reopens at the user's saved size and saves its size when it closes: keep that
    // size so that taking a picture does not change it.
    const auto savedSize = editor.getBounds();

    editor.setSize (pictureWidth, pictureHeight);
    editor.content.stopTimer();
    editor.content.lanes.stopTimer();
    editor.content.timerCallback(); // the display snapshot, theme and lanes as a tick takes them

    auto image = editor.createComponentSnapshot (editor.getLocalBounds(), true, 1.0f);

    editor.setBounds (savedSize);
    return image;
}

bool writeEditorPicture (LiltProcessor& processor, const juce::File& png, bool dark, juce::String& error)
{
    const auto image = renderEditorPicture (processor, dark);
    if (! image.isValid())
    {
        error = "The picture of the window could not be drawn.";
        return false;
    }

    const auto temp = png.getSiblingFile ("." + png.getFileName() + ".partial");
    {
        temp.deleteFile();
        juce::FileOutputStream out (temp);
        juce::PNGImageFormat format;
        if (! out.openedOk() || ! format.writeImageToStream (image, out) || (out.flush(), out.getStatus().failed()))
        {
            temp.deleteFile();
            error = "The picture '" + png.getFullPathName() + "' cannot be written.";
            return false;
        }
    }
    if (! temp.moveFileTo (png))
    {
        temp.deleteFile();
        error = "The picture '" + png.getFullPathName() + "' cannot be written.";
        return false;
    }
    return true;
}
} // namespace parloapp
