#pragma once

// The lanes view: one lane per mic of the host document, showing what the mic hears (faint)
// and what Parlo lets through (orange) over a shared time axis, with a ruler, the playhead, an
// overview bar, LEAD badges, seeking, scrolling, zooming and following the playhead.
//
// Everything here runs on the message thread. The published lilts inside the display are
// shared and immutable, so the column cache is built from them during paint without a lock.

#include "plugin/LiltDisplay.h"
#include "plugin/LiltEditorHost.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <string>
#include <vector>

class LiltLanesView final : public juce::Component, public juce::SettableTooltipClient, public juce::Timer
{
public:
    /** One lane's picture at the current zoom: per pixel column, how high the heard and the
        passed level reach, as fractions 0..1 of the lane's half-height. */
    struct Columns
    {
        std::vector<float> heard, passed;
    };

    /** A LEAD badge as last painted. */
    struct Badge
    {
        juce::Rectangle<float> area;
        std::string laneId;
        bool lead = false;
    };

    explicit LiltLanesView (LiltEditorHost& host);
    ~LiltLanesView() override;

    /** What the view says while the instance is not bound to a document. */
    static juce::String unboundMessage();

    /** [message thread] A new snapshot from the content's 66 ms tick: adopts a changed timeline
        (showing everything while everything was shown), applies the playhead and repaints. */
    void setDisplay (LiltDisplay newDisplay, bool isBound);

    /** [message thread] Applies a pending seek and follows the playhead. */
    void updatePlayhead();

    /** [message thread] The zoom strip's operations. Zooming needs lanes; fit and follow
        resume a suspended follow. */
    void zoomOut();
    void zoomIn();
    void fit();
    void toggleFollow();

    /** [message thread] Asks the host to move the playhead to the time under x (pixels), and
        shows it there at once. */
    void seekAt (float x);

    /** Zooms by factor (> 1 zooms in) keeping the time under x in place. */
    void zoomAbout (float x, double factor);

    /** What a press at pos does: the overview bar, a LEAD badge, or a seek. */
    void pressAt (juce::Point<float> pos);
    void dragTo (juce::Point<float> pos);

    /** A wheel or trackpad scroll at x; with zoom (ctrl or cmd) it zooms about x. */
    void wheelAt (float x, float deltaX, float deltaY, bool zoom);

    /** The display has lilts with at least one lane. */
    bool hasLanes() const;

    /** Seconds per pixel column. */
    double secondsPerPixel() const;

    /** The ruler's tick step for a zoom (seconds per pixel): ticks at least 70 px apart. */
    static double rulerStep (double secondsPerPixel);

    /** A ruler label for time t with tick step step: 0:12.35, 0:12.5, 12:00 or 1:02:03. */
    static juce::String rulerLabel (double t, double step);

    /** Lane height for n lanes in a view h pixels high (at least 20 px). */
    static float laneHeight (int n, int h);

    /** A lane's label: its name in upper case, "this track" on the own lane, and the gain its
        instance applies now, or a warning when other lanes report and this one does not. */
    juce::String labelOf (const lilt::Lane& lane) const;

    /** Rebuilds the column cache unless it is valid for the current width and view. */
    void ensureColumns();

    void paint (juce::Graphics&) override;
    /** The live room of an unbound instance: its mics, who talks, each one's gain over time. */
    void paintLive (juce::Graphics&);
    void resized() override;
    void mouseDown (const juce::MouseEvent&) override;
    void mouseDrag (const juce::MouseEvent&) override;
    void mouseUp (const juce::MouseEvent&) override;
    void mouseWheelMove (const juce::MouseEvent&, const juce::MouseWheelDetails&) override;
    void mouseMagnify (const juce::MouseEvent&, float scaleFactor) override;

    /** [message thread] Every 16 ms: while the transport plays, the playhead from the host. */
    void timerCallback() override;

    int hintKind = 0;     // 0 none, 1 a level setting, 2 fade time, 3 between talkers
    juce::String hintText;

    LiltEditorHost& host;
    LiltDisplay display;
    bool bound = false;

    double viewStart = 0.0;     // s at the left edge
    double viewLength = 1.0;    // s visible
    double totalLength = 1.0;   // s of the whole timeline
    double minViewLength = 0.25;
    double minimumSpan = 2.0;   // s: the zoom-in limit
    double lastPlayhead = 0.0;  // s as reported, before a pending seek is applied
    double seekOrigin = 0.0;    // s reported when the pending seek was asked for
    double pendingSeek = -1.0;  // s asked of the host and not yet seen back; negative: none
    bool follow = true;
    bool followSuspended = false;
    bool wasPlaying = false;
    int dragMode = 0;           // 0 none, 1 seeking, 2 dragging the overview window
    double dragOffset = 0.0;    // s: grab point minus window centre

    std::vector<Badge> badges;
    std::vector<Columns> columns;
    bool columnsValid = false;
    int cachedWidth = 0;
    double cachedStart = 0.0, cachedLength = 0.0;

private:
    void clampView();
    void viewMoved();
    void drawMessage (juce::Graphics&, const juce::String& text);
};
