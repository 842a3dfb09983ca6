/*
 * Lays four pills out at fixed positions and uses that one table for both drawing and hit testing.
 * A release looks up the button under it and runs that button's callback if it is enabled;
 * hovering only changes the colours. The button number indexes the table, the enabled flags and
 * the callbacks alike.
 */
#include "editor/ZoomButtons.h"

#include "family/FamilyLookAndFeel.h"

namespace
{
struct Span
{
    int x, width;
};

// In the order of the Button enum, with 6 px gaps. The right edge is exclusive: x = 29 hits the
// first pill, 30 to 35 hit nothing and 36 hits the second.
constexpr Span spans[4] = { { 0, 30 }, { 36, 30 }, { 72, 40 }, { 118, 30 } };
} // namespace

int ZoomButtons::buttonAt (int x)
{
    for (int i = 0; i < 4; ++i)
        if (x >= spans[i].x && x < spans[i].x + spans[i].width)
            return i;
    return -1;
}

juce::Rectangle<float> ZoomButtons::pillOf (int button) const
{
    const auto& s = spans[button];
    return { (float) s.x + 0.5f, 0.5f, (float) s.width - 1.0f, juce::jmax (0.0f, (float) getHeight() - 1.0f) };
}

void ZoomButtons::mouseMove (const juce::MouseEvent& e)
{
    hovered = buttonAt (e.x);
    repaint();
}

void ZoomButtons::mouseExit (const juce::MouseEvent&)
{
    hovered = -1;
    repaint();
}

void ZoomButtons::mouseUp (const juce::MouseEvent& e)
{
    releasedAt (e.x);
}

void ZoomButtons::releasedAt (int x)
{
    const int b = buttonAt (x);
    if (b < 0 || ! enabled[(size_t) b])
        return;
    // Pointers avoid copying the std::function objects. The order must follow the Button enum, and
    // the check below matters because calling an empty std::function throws.
    const std::function<void()>* callbacks[4] = { &onZoomOut, &onZoomIn, &onFit, &onFollow };
    if (*callbacks[b])
        (*callbacks[b])();
}

void ZoomButtons::paint (juce::Graphics& g)
{
    const auto& p = familyPalette (*this);

    for (int i = 0; i < 4; ++i)
    {
        const auto pill = pillOf (i);
        const bool on = enabled[(size_t) i];
        const bool hot = hovered == i && on;
        // A disabled follow pill is drawn unlit even while followOn is set.
        const bool lit = i == followPlayhead && followOn && on;

        g.setColour (lit ? p.accent.withAlpha ((juce::uint8) 0xE6) : (hot ? p.laneFill : p.laneFill.withAlpha ((juce::uint8) 0x73)));
        g.fillRoundedRectangle (pill, pill.getHeight() * 0.5f);

        auto label = lit ? p.onAccent : (hot ? p.text : p.textSoft);
        if (! on)
            label = label.withAlpha ((juce::uint8) 102);
        g.setColour (label);

        if (i == followPlayhead)
        {
            // A playhead: a bar with a triangle at its top.
            const auto c = pill.getCentre();
            g.fillRect (juce::Rectangle<float> (c.x - 0.75f, c.y - 6.0f, 1.5f, 12.0f));
            juce::Path head;
            head.addTriangle (c.x - 4.0f, c.y - 6.0f, c.x + 4.0f, c.y - 6.0f, c.x, c.y - 1.5f);
            g.fillPath (head);
        }
        else
        {
            g.setFont (familyFont (i == fit ? 11.5f : 15.0f, false));
            // The minus sign is a multi-byte UTF-8 character, so it needs the explicit
            // CharPointer_UTF8.
            const auto text = i == zoomOut ? juce::String (juce::CharPointer_UTF8 ("\xe2\x88\x92")) : (i == zoomIn ? juce::String ("+") : juce::String ("Fit"));
            g.drawText (text, pill, juce::Justification::centred, false);
        }
    }
}
