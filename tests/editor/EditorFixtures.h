#pragma once

// Fixtures of the editor tests: a host that records what the editor asks of it, lilts made by
// hand, and pixel checks on rendered images.

#include "plugin/LiltDisplay.h"
#include "plugin/LiltEditorHost.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>
#include <string>
#include <vector>

namespace editortest
{
/** A LiltEditorHost whose state the test sets and whose calls it reads back. */
class FakeHost final : public LiltEditorHost
{
public:
    LiltDisplay getDisplay() const override
    {
        ++displaysTaken;
        auto d = display;
        d.settings = settings;
        return d;
    }
    bool isBoundToHost() const override { return bound; }
    lilt::Settings getSettings() const override { return settings; }
    void setSettings (const lilt::Settings& s) override
    {
        settings = s;
        pushed.push_back (s);
    }
    void seekTo (double seconds) override { seeks.push_back (seconds); }
    LiltPlayhead playheadNow() const override { return playhead; }
    void setFavoured (const std::string& laneId, bool favoured) override { favouredCalls.emplace_back (laneId, favoured); }
    std::string autoSettings() override
    {
        ++autoCalls;
        return autoText;
    }
    bool isDarkMode() const override { return dark; }
    void setDarkMode (bool d) override
    {
        dark = d;
        ++darkModeCalls;
    }
    bool isBypassed() const override { return bypassed; }
    void setBypassed (bool b) override
    {
        bypassed = b;
        bypassCalls.push_back (b);
    }

    LiltDisplay display;
    lilt::Settings settings;
    bool bound = true;
    bool dark = false;
    bool bypassed = false;
    LiltPlayhead playhead;
    std::string autoText;

    mutable int displaysTaken = 0;
    std::vector<lilt::Settings> pushed;
    std::vector<double> seeks;
    std::vector<std::pair<std::string, bool>> favouredCalls;
    std::vector<bool> bypassCalls;
    int autoCalls = 0;
    int darkModeCalls = 0;
};

/** Lilts of n lanes over a timeline of the given seconds: lane i is loud (-20 dB) in its own
    third of every 3 s and quiet (-60 dB) elsewhere, turned down 10 dB where it is quiet. */
std::shared_ptr<const lilt::Lilts> makeLilts (double seconds, int lanes);

/** The lane keys makeLilts uses (stable addresses). */
const void* laneKey (int lane);

/** Pixels of the area whose colour lies within tolerance (per channel) of colour. */
int countNear (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance = 24);

/** Pixels of the area that differ from colour by more than tolerance in some channel. */
int countAway (const juce::Image& image, juce::Rectangle<int> area, juce::Colour colour, int tolerance = 40);

/** A mouse event at pos on component, as the main mouse would deliver it. */
juce::MouseEvent mouseAt (juce::Component& component, juce::Point<float> pos, juce::ModifierKeys mods = {});

/** A component drawn into an image of its size, as the window would show it. */
juce::Image render (juce::Component& component);
} // namespace editortest

namespace juce
{
/** Rectangles as "x y w h" in test failures. */
inline void PrintTo (const Rectangle<int>& r, std::ostream* os)
{
    *os << r.toString();
}
} // namespace juce
