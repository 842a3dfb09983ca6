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

bool drawEditorPicture (LiltProcessor& processor, bool dark, juce::MemoryBlock& png, juce::String& error)
{
    const auto image = renderEditorPicture (processor, dark);
    juce::MemoryOutputStream out (png, false);
    juce::PNGImageFormat format;
    if (! image.isValid() || ! format.writeImageToStream (image, out))
    {
        error = "The picture of the window could not be drawn.";
        return false;
    }
    out.flush();
    return true;
}
} // namespace parloapp
