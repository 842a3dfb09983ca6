/*
 * Keeps the controls and the host's settings in step and paints the text around them. A change
 * made by the user goes out through pushSettings(); in the other direction the timer fetches a
 * snapshot into `display`, and syncFromHost(), the text methods and paint() read from that copy.
 * Values are written back into the controls without notification, so an update from the host does
 * not return to it as a user's edit. resized() computes the rectangles that paint() later draws
 * panels and text into, so the two have to be changed together.
 */
#include "editor/LiltEditorContent.h"

#include <cmath>
#include <cstdlib>

namespace
{
namespace help
{
const char* const lanes =
    "What each mic hears (faint) and what Parlo lets through (orange). Click to move the playhead; scroll to move, pinch or "
    "Cmd+scroll to zoom. LEAD (top right of a lane): marks a lead mic, for example the host's. When it is a close call who is "
    "talking, a lead mic wins.";
const char* const zoomButtons = "Zoom out, zoom in, fit, follow the playhead.";
const char* const turnDown =
    "How far the other people's mics are turned down while someone is talking. More takes out more of the bleed; less keeps "
    "the room sounding natural.";
const char* const fadeTime =
    "How long a mic takes to fade up or down when the person talking changes. Longer is smoother; shorter is tighter.";
const char* const betweenTalkers =
    "How far the other mics are turned down while nobody is talking. The mic of the last person who talked stays open, so the "
    "room does not pump. 0 dB leaves every mic alone in the pauses.";
const char* const speechStartsAt =
    "How far above its own background noise a mic must be to count as someone talking. Lower it if a quiet talker is being "
    "missed; raise it if breaths and bleed are opening mics.";
const char* const autoButton =
    "Listens to your recordings and sets everything for you: how far the other mics are turned down (a little more than the "
    "mics leak into each other) and the speech threshold. Play the project for a moment first.";
const char* const bleedSwitch =
    "Remove bleed (experimental): when someone speaks, their voice in the other mics is measured and taken out of them, so "
    "the mics add up without a hollow, phasey sound. It reads the other tracks while playing, so on long files it can cause "
    "dropouts: try Keep bleed if you hear any. Turning the other mics down (Turn down others) already reduces most of the "
    "phasing.";
const char* const themeButton = "Switch light / dark";
const char* const bypassToggle =
    "Bypass: plays the sound as it came in, without this plug-in (it stays in time with the other tracks). Your music "
    "software's own bypass button for this plug-in does the same.";
const char* const helpButton = "Pop-up help: on or off";
} // namespace help

/** One decimal, never "-0.0". */
juce::String oneDecimal (double v)
{
    // A value such as -0.04 would round to zero but keep its sign, so values closer to zero than
    // 0.05 are replaced by a plain 0.0 first.
    return juce::String (std::abs (v) < 0.05 ? 0.0 : v, 1);
}

/** Whether a mouse button is down with the component as the one under it. */
bool heldDownOn (const juce::Component& c)
{
    // The match is by identity: a press on a child of the component, such as a slider's value box,
    // does not count here, while isTouched() does count it.
    for (const auto& source : juce::Desktop::getInstance().getMouseSources())
        if (source.isDragging() && source.getComponentUnderMouse() == &c)
            return true;
    return false;
}
} // namespace

LiltEditorContent::LiltEditorContent (LiltEditorHost& h) : host (h)
{
    // The variable only has to exist; its value is not read.
    if (std::getenv ("BA_TIPS") != nullptr)
        tooltipWindow.startAudit (*this);

    setUpSlider (turnDownSlider, lilt::settingLimit (&lilt::Settings::range2), [] (double v) { return oneDecimal (v) + " dB"; }, help::turnDown);
    setUpSlider (fadeTimeSlider, lilt::settingLimit (&lilt::Settings::release2), [] (double v) { return juce::String (juce::roundToInt (v)) + " ms"; }, help::fadeTime);
    setUpSlider (betweenTalkersSlider, lilt::settingLimit (&lilt::Settings::idle2), [] (double v) { return oneDecimal (v) + " dB"; }, help::betweenTalkers);
    setUpSlider (speechStartsAtSlider, lilt::settingLimit (&lilt::Settings::threshold), [] (double v) { return "+" + oneDecimal (v) + " dB"; }, help::speechStartsAt);

    autoButton.setTooltip (help::autoButton);
    autoButton.onClick = [this]
    {
        // Auto has changed the settings in the host, so the snapshot is fetched again at once and
        // the sliders move without waiting for the next timer tick. As long as the returned
        // message is not empty, summaryText() shows it in place of the sentence about the
        // settings.
        autoMessage = juce::String::fromUTF8 (host.autoSettings().c_str());
        display = host.getDisplay();
        syncFromHost();
        repaint();
    };
    addAndMakeVisible (autoButton);

    bleedSwitch.setTooltip (help::bleedSwitch);
    // The picked index is ignored because pushSettings() reads bleedSwitch.selected, so the switch
    // has to update that field before it calls onPick.
    bleedSwitch.onPick = [this] (int) { pushSettings(); };
    addAndMakeVisible (bleedSwitch);

    lanes.setTooltip (help::lanes);
    addAndMakeVisible (lanes);

    zoomButtons.setTooltip (help::zoomButtons);
    zoomButtons.onZoomOut = [this] { lanes.zoomOut(); };
    zoomButtons.onZoomIn = [this] { lanes.zoomIn(); };
    zoomButtons.onFit = [this] { lanes.fit(); };
    zoomButtons.onFollow = [this] { lanes.toggleFollow(); };
    addAndMakeVisible (zoomButtons);

    themeButton.setTooltip (help::themeButton);
    // Only the host's flag changes here; timerCallback() notices the difference and recolours the
    // window, which also covers a change made elsewhere.
    themeButton.onClick = [this] { host.setDarkMode (! host.isDarkMode()); };
    addAndMakeVisible (themeButton);

    helpButton.setTooltip (help::helpButton);
    addAndMakeVisible (helpButton);

    bypassStrip.bypassToggle.setTooltip (help::bypassToggle);
    bypassStrip.bypassToggle.onClick = [this] { host.setBypassed (bypassStrip.bypassToggle.getToggleState()); };
    addAndMakeVisible (bypassStrip);

    setLookAndFeel (&lookAndFeel);
    // The controls take their first state from the host before the timer starts, without
    // notification, so opening a window changes nothing in the host.
    bypassStrip.bypassToggle.setToggleState (host.isBypassed(), juce::dontSendNotification);
    lookAndFeel.setDark (host.isDarkMode());
    sendLookAndFeelChange();
    display = host.getDisplay();
    syncFromHost();

    family::noKeysOnButtons (*this);

    setSize (800, 696);
    // `true` includes the events of nested children, so the tracker also sees presses on the
    // sliders and on the parts inside them.
    addMouseListener (&holdTracker, true);
    startTimer (66);
}

LiltEditorContent::~LiltEditorContent()
{
    // No child may refer to lookAndFeel while the members are destroyed.
    setLookAndFeel (nullptr);
    stopTimer();
    // The tracker is a member and is destroyed before the Component base that holds the listener
    // list, so it has to be taken off the list first.
    removeMouseListener (&holdTracker);
}

// Applies one setting's range, default and text format to a rotary slider. The range has to be set
// before the value, because setValue() fits the value to the range in force at that moment.
void LiltEditorContent::setUpSlider (juce::Slider& s, const lilt::SettingLimit& limit, std::function<juce::String (double)> valueText,
                                     const juce::String& helpText)
{
    const double defaultValue = limit.fallback;
    s.setSliderStyle (juce::Slider::RotaryHorizontalVerticalDrag);
    s.setNormalisableRange ({ limit.lo, limit.hi, limit.step, limit.skew });
    s.setTextBoxStyle (juce::Slider::TextBoxBelow, false, 80, 18);
    // A double-click returns the slider to its default, and so does a single click with Alt held.
    s.setDoubleClickReturnValue (true, defaultValue, juce::ModifierKeys::altModifier);
    s.textFromValueFunction = std::move (valueText);
    s.setTooltip (helpText);
    s.onValueChange = [this] { pushSettings(); };
    s.setValue (defaultValue, juce::dontSendNotification);
    // setValue() leaves the text alone when the value does not change, so the box is refreshed
    // here to be sure it uses valueText.
    s.updateText();
    addAndMakeVisible (s);
}

std::array<juce::Slider*, 4> LiltEditorContent::sliders()
{
    return { &turnDownSlider, &fadeTimeSlider, &betweenTalkersSlider, &speechStartsAtSlider };
}

juce::String LiltEditorContent::captionOf (int sliderIndex)
{
    static const char* const captions[] = { "Turn down others", "Fade time", "Between talkers", "Speech starts at" };
    // An index outside 0..3 gives the nearest caption: -1 reads as the first and 7 as the last.
    return captions[juce::jlimit (0, 3, sliderIndex)];
}

//==============================================================================
void LiltEditorContent::pushSettings()
{
    // Starting from the host's current settings keeps the fields that have no control in this
    // window; a fresh Settings object would reset them with each slider move.
    auto s = host.getSettings();
    s.amount = 1.0f;
    s.range2 = (float) turnDownSlider.getValue();
    s.idle2 = (float) betweenTalkersSlider.getValue();
    s.threshold = (float) speechStartsAtSlider.getValue();
    s.release2 = (float) fadeTimeSlider.getValue();
    // Index 1 is "Remove bleed", index 0 "Keep bleed", in the order of the switch's item list.
    s.bleedOn = bleedSwitch.selected == 1;
    host.setSettings (s);
}

void LiltEditorContent::syncFromHost()
{
    // The values come from the snapshot, not from the host, so `display` has to be refreshed
    // before this method is called.
    const auto& s = display.settings;
    const std::pair<juce::Slider*, float> pairs[] = {
        { &turnDownSlider, s.range2 },
        { &fadeTimeSlider, s.release2 },
        { &betweenTalkersSlider, s.idle2 },
        { &speechStartsAtSlider, s.threshold },
    };
    for (const auto& [slider, value] : pairs)
    {
        // A slider being dragged belongs to the user until the button is released.
        if (heldDownOn (*slider))
            continue;
        // Settings are floats and the slider holds doubles: 12.3 comes back as about 12.3000002.
        // The tolerance treats the two as equal, so the slider is not set again on each tick.
        if (std::abs (slider->getValue() - (double) value) > 1e-6)
            slider->setValue (value, juce::dontSendNotification);
    }

    // With two items the index is 1 or 0; the min() keeps it from pointing past the end if the
    // list is ever shorter.
    bleedSwitch.selected = std::min (bleedSwitch.items.size() - 1, s.bleedOn ? 1 : 0);
    bleedSwitch.repaint();
}

bool LiltEditorContent::isTouched (juce::Slider& slider) const
{
    // While a button is held, only the held component counts, so dragging one slider across
    // another does not switch the hint. A press inside the slider's value box counts as the
    // slider. With nothing held, hovering over the slider itself is enough.
    if (auto* held = holdTracker.held.get())
        return held == &slider || slider.isParentOf (held);
    return slider.isMouseOverOrDragging (false);
}

void LiltEditorContent::timerCallback()
{
    auto& toggle = bypassStrip.bypassToggle;
    const bool bypassed = host.isBypassed();
    if (toggle.getToggleState() != bypassed)
        toggle.setToggleState (bypassed, juce::dontSendNotification);

    const bool dark = host.isDarkMode();
    // A look-and-feel change runs through the whole component tree, so it is sent only when the
    // theme has really changed.
    if (lookAndFeel.dark != dark)
    {
        lookAndFeel.setDark (dark);
        sendLookAndFeelChange();
    }

    // The snapshot has to be renewed before syncFromHost() and the lanes view use it; otherwise
    // both would lag one tick behind the host.
    display = host.getDisplay();
    syncFromHost();

    lanes.setDisplay (display, host.isBoundToHost());

    // What the lanes view emphasises for each slider, in the order of sliders(): 1 strengthens
    // both the heard and the passed curve, 2 only the passed curve, 3 outlines the lanes. 0 means
    // no slider is touched and clears the hint.
    static constexpr int hintKinds[] = { 1, 2, 3, 1 };
    int kind = 0;
    juce::String text;
    const auto all = sliders();
    for (int i = 0; i < 4; ++i)
    {
        if (isTouched (*all[(size_t) i]))
        {
            kind = hintKinds[i];
            text = captionOf (i).toUpperCase() + "  " + all[(size_t) i]->getTextFromValue (all[(size_t) i]->getValue());
            // The first touched slider wins, so there is at most one hint.
            break;
        }
    }
    if (kind != lanes.hintKind || text != lanes.hintText)
    {
        lanes.hintKind = kind;
        lanes.hintText = text;
        lanes.repaint();
    }

    if (display.lilts != nullptr && ! display.lilts->lanes.empty())
    {
        // Zooming out and fitting need a view shorter than the timeline; zooming in needs one
        // longer than the minimum. The small margins keep rounding in the view length from leaving
        // a button enabled at its limit.
        const bool zoomedIn = lanes.viewLength < lanes.totalLength - 1e-9;
        zoomButtons.enabled = { zoomedIn, lanes.viewLength > lanes.minViewLength * 1.001, zoomedIn, true };
    }
    else
    {
        zoomButtons.enabled = { false, false, false, false };
    }
    zoomButtons.followOn = lanes.follow;
    zoomButtons.repaint();
    repaint();
}

//==============================================================================
void LiltEditorContent::resized()
{
    const int w = getWidth(), h = getHeight();
    // Below a height of 556 the panels stop shrinking, which keeps the lanes view at least 152
    // high. At or above it, the controls panel ends 24 px above the bypass strip: at 696 the panel
    // ends at 626 and the strip starts at 650.
    const int hh = std::max (h, 556);

    themeButton.setBounds (w - 52, 20, 28, 28);
    helpButton.setBounds (w - 86, 20, 28, 28);
    bypassStrip.setBounds (0, h - 46, w, 46);
    lanesArea = { 24, 58, w - 48, hh - 356 };
    lanes.setBounds (40, 94, std::max (0, w - 80), hh - 404);
    zoomButtons.setBounds (24 + (w - 48) / 2 - 70, 66, 148, 22);

    const int b = lanesArea.getBottom();
    controlsArea = { 24, b + 14, w - 48, 214 };

    // Four sliders share the width inside 48 px margins, and what is left over becomes three equal
    // gaps. A width of 800 gives 150 px sliders at a pitch of 150 + 104 / 3 = 184; a width of 560
    // gives 116 px sliders without gaps.
    const int s = std::min (150, (w - 96) / 4);
    const int pitch = s + (w - 4 * s - 96) / 3;
    const auto all = sliders();
    for (int i = 0; i < 4; ++i)
        all[(size_t) i]->setBounds (48 + i * pitch, b + 44, s, 92);

    autoButton.setBounds (w - 136, b + 158, 88, 32);
    bleedSwitch.setBounds (autoButton.getX() - 256, b + 158, 240, 30);
    bleedNoteArea = { bleedSwitch.getX(), b + 194, bleedSwitch.getWidth(), 18 };
    // The summary fills the space left of the switch with a 20 px gap but stays at least 120 wide.
    // At a width of 560 the switch starts at 168, exactly where those 120 px end; a narrower
    // window would make them overlap.
    summaryArea = { 48, b + 154, bleedSwitch.getX() < 189 ? 120 : bleedSwitch.getX() - 68, 62 };
}

//==============================================================================
juce::String LiltEditorContent::headerText() const
{
    const int n = display.trackCount;
    if (! host.isBoundToHost() || n <= 0)
        return "NO MICS YET";
    return juce::String (n) + (n == 1 ? " MIC" : " MICS");
}

juce::String LiltEditorContent::statusText() const
{
    const int n = display.trackCount;
    if (! host.isBoundToHost() || n <= 0)
        return {};
    // Unfinished reading takes precedence over the one-mic advice, so a single mic first shows its
    // progress.
    if (display.readyTrackCount < n)
        return "reading " + juce::String (display.readyTrackCount) + " of " + juce::String (n) + "...";
    if (n == 1)
        return "put Parlo on every mic's track";
    return {};
}

juce::String LiltEditorContent::summaryText() const
{
    if (autoMessage.isNotEmpty())
        return autoMessage;

    const auto& s = display.settings;
    auto text = "When someone speaks, the other mics go down " + juce::String (juce::roundToInt (s.range2)) + " dB.";
    // idle2 is zero or negative here and is negated for the sentence: -6 reads as "go down 6 dB".
    // From -0.5 upwards the sentence is left out, as it would announce a drop of about 0 dB.
    if (s.idle2 < -0.5f)
        text += " In pauses, the mic of the last speaker stays open and the others go down " + juce::String (juce::roundToInt (-s.idle2)) + " dB.";
    return text;
}

juce::String LiltEditorContent::bleedNoteText() const
{
    if (! host.isBoundToHost() || display.lilts == nullptr)
        return {};

    const auto& links = display.bleedLinks;
    // An empty list is reported as "no bleed found" only with two or more mics, since a single mic
    // has no other to leak into it.
    if (links.empty())
        return display.trackCount >= 2 ? "no bleed found between these mics" : juce::String();

    const auto& first = links.front();
    auto text = juce::String::fromUTF8 (first.from.c_str()) + " in " + juce::String::fromUTF8 (first.to.c_str()) + ": "
                + juce::String (juce::roundToInt (first.leakDb)) + " dB";
    // Only the first link is spelled out; with three links the text ends in "+2 more".
    if (links.size() >= 2)
        text += "   +" + juce::String ((int) links.size() - 1) + " more";
    return text;
}

//==============================================================================
void LiltEditorContent::paintPanel (juce::Graphics& g, juce::Rectangle<int> area)
{
    const auto& p = lookAndFeel.palette;
    const auto r = area.toFloat();
    g.setColour (p.panel.withAlpha ((juce::uint8) 0x8C));
    g.fillRoundedRectangle (r, 10.0f);
    g.setColour (p.textSoft.withAlpha ((juce::uint8) (lookAndFeel.dark ? 0x38 : 0x33)));
    // The half-pixel inset puts the 1 px outline inside the area and on whole pixels; drawn on the
    // edge itself it would blur over two.
    g.drawRoundedRectangle (r.getX() + 0.5f, r.getY() + 0.5f, r.getWidth() - 1.0f, r.getHeight() - 1.0f, 10.0f, 1.0f);
}

void LiltEditorContent::paint (juce::Graphics& g)
{
    const auto& p = lookAndFeel.palette;
    const bool dark = lookAndFeel.dark;
    const int w = getWidth(), h = getHeight();

    g.setGradientFill (juce::ColourGradient (p.backgroundTop, 0.0f, 0.0f, p.backgroundBottom, 0.0f, (float) h, false));
    g.fillAll();

    // The logo: an orange seed with a green leaf on a stem.
    g.setColour (p.accent);
    g.fillEllipse (30.0f, 23.9273f, 15.7091f, 20.0727f);
    juce::Path leaf;
    leaf.startNewSubPath (37.8545f, 24.1455f);
    leaf.cubicTo (37.8545f, 21.3091f, 40.4727f, 20.0f, 43.3091f, 20.4364f);
    leaf.cubicTo (42.8727f, 23.2727f, 40.4727f, 24.8f, 37.8545f, 24.1455f);
    leaf.closeSubPath();
    g.setColour (juce::Colour (dark ? 0xFF8FBD73 : 0xFF6E9F57));
    g.fillPath (leaf);
    g.setColour (juce::Colour (dark ? 0xFF6A9A52 : 0xFF4F7A3C));
    g.drawLine (37.8545f, 24.1455f, 37.4182f, 21.7455f, 1.0f);

    g.setColour (p.text);
    g.setFont (familyFont (21.0f, true).withExtraKerningFactor (0.1f));
    g.drawText ("parlo", 58, 18, 200, 28, juce::Justification::centredLeft, true);
    g.setColour (p.textSoft);
    g.setFont (familyFont (11.0f, true));
    g.drawText ("brambling audio", w - 298, 22, 200, 20, juce::Justification::centredRight, true);

    paintPanel (g, lanesArea);
    g.setColour (p.textSoft);
    g.setFont (familyFont (11.0f, false).withExtraKerningFactor (0.1f));
    g.drawText (headerText(), lanesArea.getX() + 16, lanesArea.getY() + 12, 120, 14, juce::Justification::centredLeft, true);
    g.setFont (familyFont (11.5f, true));
    g.drawText (statusText(), lanesArea.getRight() - 236, lanesArea.getY() + 11, 220, 16, juce::Justification::centredRight, true);

    paintPanel (g, controlsArea);

    // Auto's message gets the stronger text colour to set it apart from the standing description.
    g.setColour (autoMessage.isNotEmpty() ? p.text : p.textSoft);
    g.setFont (familyFont (12.5f, true));
    g.drawFittedText (summaryText(), summaryArea, juce::Justification::topLeft, 4);

    const auto note = bleedNoteText();
    if (note.isNotEmpty())
    {
        g.setColour (p.textSoft);
        g.setFont (familyFont (11.5f, true));
        g.drawFittedText (note, bleedNoteArea, juce::Justification::topLeft, 1);
    }

    const auto all = sliders();
    for (int i = 0; i < 4; ++i)
    {
        const auto& s = *all[(size_t) i];
        // The captions are painted here, not held in child components, and take their place from
        // the slider bounds. resized() therefore has to leave at least 20 px free above each
        // slider.
        family::drawCaption (g, lookAndFeel, captionOf (i), { s.getX() - 10, s.getY() - 20, s.getWidth() + 20, 14 });
    }
}
