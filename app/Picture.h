#pragma once

#include <juce_graphics/juce_graphics.h>

class LiltProcessor;

namespace parloapp
{
/** [message thread] A PNG of the processor's plug-in window at 800 x 696 (appended to png), as
    it looks with the document's current results: the editor is created, takes its display
    snapshot and lays itself out, and is drawn into an image without ever being shown on screen
    (no display is needed). dark picks the theme of the picture only: the user's saved theme
    files are left alone, and so is the saved window size. Returns false with one sentence in
    error when the picture cannot be drawn. The file is written with the run's other outputs. */
bool drawEditorPicture (LiltProcessor& processor, bool dark, juce::MemoryBlock& png, juce::String& error);

/** [message thread] The same picture as an image, for callers that check it. */
juce::Image renderEditorPicture (LiltProcessor& processor, bool dark);
} // namespace parloapp
