/*
 * Draws a pill-shaped track split into equal segments and turns mouse positions into a hovered and
 * a picked segment. Moves and releases both go through segmentAt(), and a release inside the
 * bounds goes on to userPicked(), which changes the selection before telling the owner. Painting
 * reads the two indices and changes neither.
 */
#include "editor/SegmentedSwitch.h"

#include "family/FamilyLookAndFeel.h"

SegmentedSwitch::SegmentedSwitch (const juce::StringArray& segmentLabels) : items (segmentLabels)
{
}

int SegmentedSwitch::segmentAt (int x) const
{
    // With three segments over 200 px, x = 66 gives 198 / 200 = 0 and x = 67 gives 201 / 200 = 1.
    // The lower bounds of 1 avoid a division by zero at zero width and give segment 0 when there
    // are no labels.
    const int n = juce::jmax (1, items.size());
    return juce::jlimit (0, n - 1, n * x / juce::jmax (1, getWidth()));
}

void SegmentedSwitch::userPicked (int index)
{
    selected = juce::jlimit (0, juce::jmax (0, items.size() - 1), index);
    repaint();
    if (onPick)
        onPick (index);
}

void SegmentedSwitch::mouseMove (const juce::MouseEvent& e)
{
    setMouseCursor (juce::MouseCursor::PointingHandCursor);
    const int segment = segmentAt (e.x);
    if (segment != hovered)
    {
        hovered = segment;
        repaint();
    }
}

void SegmentedSwitch::mouseExit (const juce::MouseEvent&)
{
    if (hovered != -1)
    {
        hovered = -1;
        repaint();
    }
}

void SegmentedSwitch::mouseUp (const juce::MouseEvent& e)
{
    // A press dragged off the switch and released outside picks nothing.
    if (e.x >= 0 && e.x < getWidth() && e.y >= 0 && e.y < getHeight())
        userPicked (segmentAt (e.x));
}

void SegmentedSwitch::paint (juce::Graphics& g)
{
    const auto& p = familyPalette (*this);
    const float w = (float) getWidth(), h = (float) getHeight();
    const int n = items.size();

    const juce::Rectangle<float> track (1.0f, 1.0f, juce::jmax (0.0f, w - 2.0f), juce::jmax (0.0f, h - 2.0f));
    g.setColour (p.recess.withAlpha ((juce::uint8) 0x73));
    g.fillRoundedRectangle (track, track.getHeight() * 0.5f);
    g.setColour (p.textSoft.withAlpha ((juce::uint8) 0x59));
    g.drawRoundedRectangle (track, track.getHeight() * 0.5f, 1.0f);

    if (n == 0)
        return;

    // The track's 1 px margins come off first: 200 px with three segments gives s = 66, so pills
    // are 62 px wide, start at 3 and 69, and leave 4 px between them.
    const float s = (w - 2.0f) / (float) n;
    g.setFont (familyFont (12.0f, false));
    for (int i = 0; i < n; ++i)
    {
        const juce::Rectangle<float> r (1.0f + (float) i * s + 2.0f, 3.0f, juce::jmax (0.0f, s - 4.0f), juce::jmax (0.0f, h - 6.0f));
        const float corner = r.getHeight() * 0.5f;

        if (i == selected)
        {
            juce::Path path;
            path.addRoundedRectangle (r, corner);
            // The shadow goes down before the fill, which then covers its middle. Its opacity
            // stops at 0.5 however large the palette's shadow value is.
            juce::DropShadow (juce::Colours::black.withAlpha (family::alphaOf (juce::jmin (0.5f, 0.12f * p.shadow))), 5, { 0, 1 })
                .drawForPath (g, path);
            g.setColour (p.raised);
            g.fillPath (path);
            g.setColour (p.text);
        }
        else
        {
            if (i == hovered)
            {
                g.setColour (p.raised.withAlpha ((juce::uint8) 0x8C));
                g.fillRoundedRectangle (r, corner);
            }
            g.setColour (p.text.withAlpha ((juce::uint8) 0xB2));
        }
        g.drawText (items[i], r, juce::Justification::centred, true);
    }
}
