/*
 * Supplies lanes with known levels, pixel counts, synthetic mouse events and off-screen renders,
 * so editor tests can run without a window on screen. A lane made by makeLilts carries the address
 * laneKey returns for its index, which lets a test name the same lane in its own track or report
 * data.
 */
#include "editor/EditorFixtures.h"

#include <cstdlib>

namespace editortest
{
namespace
{
// Only the addresses of these elements are used. The array size limits lane indices to 0..63.
int keys[64];

// Compares red, green and blue separately and ignores alpha.
bool near (juce::Colour a, juce::Colour b, int tolerance)
{
    return std::abs ((int) a.getRed() - (int) b.getRed()) <= tolerance && std::abs ((int) a.getGreen() - (int) b.getGreen()) <= tolerance
           && std::abs ((int) a.getBlue() - (int) b.getBlue()) <= tolerance;
}
} // namespace

const void* laneKey (int lane)
{
    return &keys[lane];
}

std::shared_ptr<const lilt::Lilts> makeLilts (double seconds, int lanes)
{
    auto l = std::make_shared<lilt::Lilts>();
    l->stepSeconds = 0.01;
    l->durationSeconds = seconds;
    // Rounds instead of truncating, so a product that lands just under a whole number does not
    // lose a step.
    const int steps = (int) std::lround (seconds * 100.0);
    for (int i = 0; i < lanes; ++i)
    {
        lilt::Lane lane;
        lane.key = laneKey (i);
        lane.id = "lane" + std::to_string (i);
        lane.name = "Mic " + std::to_string (i + 1);
        lane.loudDb = -20.0f;
        lane.levels.resize ((size_t) steps);
        lane.gainDb.resize ((size_t) steps);
        for (int j = 0; j < steps; ++j)
        {
            // Each lane takes a turn of 100 steps, or 1 s. With 3 lanes, step 250 gives 2 % 3, so
            // lane 2 is loud, and step 300 wraps back to lane 0.
            const bool mine = (j / 100) % lanes == i;
            lane.levels[(size_t) j] = mine ? -20.0f : -60.0f;
            lane.gainDb[(size_t) j] = mine ? 0.0f : -10.0f;
        }
        l->lanes.push_back (std::move (lane));
    }
    return l;
}

int countNear (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance)
{
    const juce::Image::BitmapData data (image, juce::Image::BitmapData::readOnly);
    // Clipping keeps every pixel read inside the bitmap. An area wholly outside the image counts
    // 0.
    area = area.getIntersection (image.getBounds());
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            n += near (data.getPixelColour (x, y), colour, tolerance) ? 1 : 0;
    return n;
}

int countAway (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance)
{
    const juce::Image::BitmapData data (image, juce::Image::BitmapData::readOnly);
    area = area.getIntersection (image.getBounds());
    int n = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
            n += near (data.getPixelColour (x, y), colour, tolerance) ? 0 : 1;
    return n;
}

juce::MouseEvent mouseAt (juce::Component& component, juce::Point<float> pos, juce::ModifierKeys mods)
{
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent (juce::Desktop::getInstance().getMainMouseSource(), pos, mods, juce::MouseInputSource::defaultPressure,
                             juce::MouseInputSource::defaultOrientation, juce::MouseInputSource::defaultRotation,
                             juce::MouseInputSource::defaultTiltX, juce::MouseInputSource::defaultTiltY, &component, &component, now,
                             pos, now, 1, false);
}

juce::Image render (juce::Component& component)
{
    // At least 1 x 1, so a component without a size still gets a valid image. The image starts out
    // transparent.
    juce::Image image (juce::Image::ARGB, std::max (1, component.getWidth()), std::max (1, component.getHeight()), true);
    juce::Graphics g (image);
    component.paintEntireComponent (g, true);
    return image;
}
} // namespace editortest
