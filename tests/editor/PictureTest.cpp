// Pictures of the whole window, drawn into images without a display: bound to a generated
// three-mic session in both themes, and unbound as a host without ARA shows it.

#include "app/Picture.h"
#include "editor/EditorFixtures.h"
#include "editor/LiltEditor.h"
#include "family/FamilyPalette.h"
#include "family/FamilyPreferences.h"
#include "fixtures/Conversation.h"
#include "plugin/PluginProcessor.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace
{
// The lanes view's place in an 800 x 696 window, and its three lanes.
const juce::Rectangle<int> lanesView (40, 94, 720, 292);

juce::Rectangle<int> laneBand (int lane, int lanes)
{
    const float height = std::max (20.0f, (292.0f - 6.0f * (float) lanes - 42.0f) / (float) lanes);
    const int top = lanesView.getY() + (int) std::ceil ((float) lane * (height + 6.0f));
    // Below the label and badge row, so only the level lines are counted.
    return { lanesView.getX(), top + 24, lanesView.getWidth(), (int) height - 26 };
}

class EditorPictureTest : public ::testing::Test
{
protected:
    void SetUp() override { parlotest::resetUserFiles(); }
};

struct ThreeMics
{
    ThreeMics()
    {
        auto setup = parlotest::uniformSetup (3, 24.0, 18.0, 2.0, 7);
        setup.sampleRate = 16000.0;
        const auto conversation = parlotest::makeConversation (setup);
        std::vector<std::shared_ptr<parlohost::BufferAudio>> audios;
        const char* names[] = { "anna.wav", "ben.wav", "cleo.wav" };
        for (int i = 0; i < 3; ++i)
            audios.push_back (parlotest::memoryAudio (names[i], setup.sampleRate, conversation.mics[(size_t) i]));
        host.open (parlotest::sessionOf (audios));
        parlotest::settle (host);
    }

    parlohost::SessionHost host { parlotest::hostOptions() };
};
} // namespace

TEST_F (EditorPictureTest, BoundWindowShowsEveryLaneInBothThemesWithoutTouchingTheUsersFiles)
{
    ThreeMics session;
    auto& processor = session.host.processor (0);
    ASSERT_NE (processor.getDisplay().lilts, nullptr);

    {
        juce::MemoryBlock png;
        juce::String error;
        ASSERT_TRUE (parloapp::drawEditorPicture (processor, false, png, error)) << error;
        EXPECT_FALSE (family::preferenceFile (liltdefaults::options()).existsAsFile()) << "a picture makes no defaults file where there was none";
    }
    liltdefaults::saveSize ({ 1000, 900 }); // the user's own window size
    const auto familyFile = family::preferenceFile (family::helpSettingsOptions());
    const bool familyFileBefore = familyFile.existsAsFile();

    for (const bool dark : { false, true })
    {
        SCOPED_TRACE (dark ? "dark" : "light");
        juce::MemoryBlock png;
        juce::String error;
        ASSERT_TRUE (parloapp::drawEditorPicture (processor, dark, png, error)) << error;

        const auto image = juce::ImageFileFormat::loadFrom (png.getData(), png.getSize());
        ASSERT_EQ (image.getWidth(), 800);
        ASSERT_EQ (image.getHeight(), 696);
        const auto palette = dark ? FamilyPalette::dark() : FamilyPalette::light();

        EXPECT_GT (editortest::countNear (image, { 0, 0, 24, 24 }, palette.backgroundTop, 6), 24 * 24 - 10)
            << "the window's top corner is the theme's background";
        EXPECT_EQ (editortest::countNear (image, { 0, 0, 24, 24 }, (dark ? FamilyPalette::light() : FamilyPalette::dark()).backgroundTop, 30), 0);

        for (int lane = 0; lane < 3; ++lane)
            EXPECT_GT (editortest::countNear (image, laneBand (lane, 3), palette.accent, 30), 150)
                << "orange (what is let through) in lane " << lane;

        // "3 MICS" at the top left of the lanes panel: text in the soft colour over the panel.
        const juce::Rectangle<int> header (24 + 16, 58 + 12, 60, 14);
        EXPECT_GT (editortest::countNear (image, header, palette.textSoft, 40), 15) << "the panel header is drawn";

        // The lane labels name the mics.
        EXPECT_GT (editortest::countAway (image, { 46, laneBand (0, 3).getY() - 19, 40, 16 }, palette.panel, 60), 10);
    }

    EXPECT_EQ (familyFile.existsAsFile(), familyFileBefore) << "no theme was saved for the family";
    EXPECT_FALSE (processor.getStateTree().hasProperty ("darkMode")) << "the instance's own theme is put back";
    EXPECT_EQ (liltdefaults::loadSize ({ -1, -1 }), juce::Point<int> (1000, 900)) << "the picture keeps the user's window size";
}

TEST_F (EditorPictureTest, UnboundWindowSaysItIsNotConnected)
{
    LiltProcessor processor;
    ASSERT_FALSE (processor.isBoundToHost());

    const auto image = parloapp::renderEditorPicture (processor, false);
    ASSERT_EQ (image.getWidth(), 800);

    // The same window without the lanes view, with the message drawn by hand where the view
    // draws it, must match the picture pixel for pixel.
    LiltEditor editor (processor);
    editor.setSize (800, 696);
    editor.content.timerCallback();
    editor.content.lanes.setVisible (false);
    auto expected = editortest::render (editor);
    {
        juce::Graphics g (expected);
        g.reduceClipRegion (lanesView);
        g.setOrigin (lanesView.getPosition());
        g.setColour (FamilyPalette::light().textSoft);
        g.setFont (familyFont (12.5f, true));
        g.drawFittedText (LiltLanesView::unboundMessage(),
                          30, 0, lanesView.getWidth() - 60, lanesView.getHeight(), juce::Justification::centred, 4);
    }

    const juce::Image::BitmapData a (image, juce::Image::BitmapData::readOnly), b (expected, juce::Image::BitmapData::readOnly);
    int differing = 0;
    for (int y = lanesView.getY(); y < lanesView.getBottom(); ++y)
        for (int x = lanesView.getX(); x < lanesView.getRight(); ++x)
            differing += a.getPixelColour (x, y) != b.getPixelColour (x, y) ? 1 : 0;
    EXPECT_EQ (differing, 0);
    EXPECT_GT (editortest::countAway (image, lanesView, FamilyPalette::light().panel, 60), 200) << "the message is visible";
}
