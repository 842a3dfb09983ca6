/*
 * Draws the timeline in display.lilts as one lane per mic and turns mouse input into seeking,
 * scrolling, zooming and lead changes. The visible window is viewStart and viewLength, in seconds,
 * and must stay inside totalLength; code that moves it calls clampView() and marks the cached
 * pixel columns invalid, mostly through viewMoved(). setDisplay() delivers new data, while the
 * view's own timer refreshes just the playhead during playback. paint() rebuilds the columns when
 * needed and records the badge rectangles that pressAt() tests afterwards.
 */
#include "editor/LiltLanesView.h"

#include "family/FamilyLookAndFeel.h"

#include <cmath>
#include <cstdio>

namespace
{
// Also serves as a marker: paint() recognises a lane without an instance by this ending of its
// label and colours it as a warning.
const juce::String noLiltNote ("   NO LILT ON THIS TRACK");

double clampTo (double v, double lo, double hi)
{
    // The upper limit is applied last, so it wins if the two limits ever cross.
    return std::min (hi, std::max (lo, v));
}
} // namespace

LiltLanesView::LiltLanesView (LiltEditorHost& h) : host (h)
{
    startTimer (16);
}

LiltLanesView::~LiltLanesView()
{
    stopTimer();
}

bool LiltLanesView::hasLanes() const
{
    return display.lilts != nullptr && ! display.lilts->lanes.empty();
}

double LiltLanesView::secondsPerPixel() const
{
    // The width counts as at least 1, so a view that has not been laid out yet does not divide by
    // zero.
    return viewLength / std::max (1, getWidth());
}

void LiltLanesView::clampView()
{
    // The length has to be settled first, because the largest allowed start depends on it. On a
    // 100 s timeline a 40 s view starting at 80 is moved back to 60.
    viewLength = std::min (totalLength, std::max (minViewLength, viewLength));
    viewStart = std::min (totalLength - viewLength, std::max (0.0, viewStart));
}

void LiltLanesView::viewMoved()
{
    clampView();
    columnsValid = false;
    repaint();
}

//==============================================================================
void LiltLanesView::setDisplay (LiltDisplay newDisplay, bool isBound)
{
    // New data is recognised by a new pointer, so a timeline changed in place would keep its old
    // picture. The comparison has to come before the move overwrites the old pointer.
    const bool liltsChanged = newDisplay.lilts.get() != display.lilts.get();
    display = std::move (newDisplay);
    bound = isBound;

    if (display.lilts != nullptr)
    {
        // Both flags must be taken before totalLength changes. When a fully visible 60 s timeline
        // grows to 90 s, 60 >= 60 marks it as whole and the view becomes 90 s; tested against the
        // new length it would look zoomed in and stay at 60.
        const bool wasInitial = totalLength <= 1.001 && viewLength == 1.0 && viewStart == 0.0;
        const bool wasWhole = viewLength >= totalLength - 1e-9;

        // Several methods divide by totalLength, so an empty timeline still gets a length just
        // above zero.
        totalLength = std::max (0.001, display.lilts->durationSeconds);
        minViewLength = std::min (totalLength, minimumSpan);
        clampView();

        if (liltsChanged)
        {
            // A view that showed everything grows with the timeline; a zoomed one keeps its place.
            if (wasInitial || wasWhole)
            {
                viewStart = 0.0;
                viewLength = totalLength;
            }
            // ensureColumns() compares only the width and the view, so new levels under an
            // unchanged view have to be announced here.
            columnsValid = false;
        }
    }
    else if (liltsChanged)
    {
        columnsValid = false;
    }

    updatePlayhead();
    repaint();
}

void LiltLanesView::updatePlayhead()
{
    auto& ph = display.playhead;
    // Keeps the position the host reported before a pending seek replaces it below; seekAt() uses
    // it as the origin. The caller must therefore have just stored a fresh host playhead in
    // display.
    lastPlayhead = ph.seconds;

    // The requested position stays shown until the host reports playback away from where it
    // was when the seek was asked for.
    if (ph.playing && std::abs (ph.seconds - seekOrigin) > 0.05)
        pendingSeek = -1.0;
    else if (pendingSeek >= 0.0)
    {
        // After a seek from 10 s to 40 s the view keeps showing 40 while the host still reports
        // 10.03. A stopped host does not end this, because only a playing one can clear
        // pendingSeek.
        ph.known = true;
        ph.seconds = pendingSeek;
    }

    // Scrolling by hand suspends following; the next start of playback resumes it.
    if (ph.playing && ! wasPlaying)
        followSuspended = false;
    wasPlaying = ph.playing;

    if (follow && ph.playing && ! followSuspended && ph.known && viewLength < totalLength - 1e-9)
    {
        const double p = ph.seconds;
        // Remembered so that the columns are rebuilt only if the view really moves, which at the
        // end of the timeline it no longer does.
        const double before = viewStart;
        // A playhead left of the view is placed a quarter of the way in. One past 60 % is held at
        // 60 % while the lanes scroll beneath it: in a 10 s view from 20 s, a playhead at 27 moves
        // the start to 21. Near the end clampView() stops the scrolling and the playhead runs on
        // to the right edge.
        if (p < viewStart)
            viewStart = p - 0.25 * viewLength;
        else if (p > viewStart + 0.6 * viewLength)
            viewStart = p - 0.6 * viewLength;
        clampView();
        if (viewStart != before)
            columnsValid = false;
    }
}

void LiltLanesView::timerCallback()
{
    // While stopped, the playhead changes only through the content's display updates.
    if (! bound || ! hasLanes() || ! display.playhead.playing)
        return;
    // Only the playhead is fetched at this faster rate; the rest of the snapshot waits for
    // setDisplay().
    display.playhead = host.playheadNow();
    updatePlayhead();
    repaint();
}

//==============================================================================
void LiltLanesView::zoomOut()
{
    if (! hasLanes())
        return;
    // Dividing by 0.625 is multiplying by 1.6, the exact inverse of zoomIn(). The centre is kept:
    // 20..30 s becomes 17..33 s, unless clampView() has to push the view back inside the timeline.
    const double c = viewStart + 0.5 * viewLength;
    viewLength = clampTo (viewLength / 0.625, minViewLength, totalLength);
    viewStart = c - 0.5 * viewLength;
    viewMoved();
}

void LiltLanesView::zoomIn()
{
    if (! hasLanes())
        return;
    const double c = viewStart + 0.5 * viewLength;
    // The length is limited before the start is derived from it, so the centre also holds when the
    // minimum length is reached.
    viewLength = clampTo (viewLength / 1.6, minViewLength, totalLength);
    viewStart = c - 0.5 * viewLength;
    viewMoved();
}

void LiltLanesView::fit()
{
    viewStart = 0.0;
    viewLength = totalLength;
    followSuspended = false;
    viewMoved();
}

void LiltLanesView::toggleFollow()
{
    follow = ! follow;
    // Clearing the suspension lets following take effect at once when it is switched on after a
    // manual scroll.
    followSuspended = false;
    repaint();
}

// Zooms while keeping the time under x in place; a factor above 1 zooms in, and it must be
// positive. With a width of 800, x = 200 and a view of 0..40 s the anchor is 10 s; a factor of 2
// gives 5..25 s, where x = 200 is still 10 s.
void LiltLanesView::zoomAbout (float x, double factor)
{
    const double a = (double) x / std::max (1, getWidth());
    const double anchor = viewStart + viewLength * a;
    viewLength = clampTo (viewLength / factor, minViewLength, totalLength);
    viewStart = anchor - a * viewLength;
    viewMoved();
}

//==============================================================================
void LiltLanesView::seekAt (float x)
{
    if (! hasLanes() || ! bound)
        return;
    // The origin is taken only for the first of several pending seeks, so a drag does not shift
    // the point that updatePlayhead() measures the host's movement from.
    if (pendingSeek < 0.0)
        seekOrigin = lastPlayhead;

    double t = (double) x * viewLength / std::max (1, getWidth()) + viewStart;
    t = clampTo (t, 0.0, totalLength);
    // totalLength is at least 0.001 and can exceed a very short or empty timeline, so the time is
    // limited again to the real duration.
    t = clampTo (t, 0.0, display.lilts->durationSeconds);

    pendingSeek = t;
    host.seekTo (t);
    // Shows the requested position at once, without waiting for the host's next report.
    display.playhead.known = true;
    display.playhead.seconds = t;
    repaint();
}

void LiltLanesView::pressAt (juce::Point<float> pos)
{
    if (! hasLanes())
        return;

    const int w = getWidth(), h = getHeight();
    // The grab zone is the bottom 19 px, larger than the 10 px bar drawn there, and it is tested
    // before the badges and before seeking.
    if (pos.x >= 0.0f && pos.x < (float) w && pos.y >= (float) (h - 19) && pos.y <= (float) h)
    {
        const double t = clampTo ((double) pos.x * totalLength / std::max (1, w), 0.0, totalLength);
        const double x0 = w * viewStart / totalLength, x1 = w * (viewStart + viewLength) / totalLength;
        // A press outside the visible window first centres the window on that point; a press
        // inside leaves it where it is.
        if (pos.x < x0 || pos.x > x1)
        {
            viewStart = t - 0.5 * viewLength;
            clampView();
        }
        // Holds the distance from the window's centre to the grabbed point, measured after
        // clamping, so the window does not jump when the drag begins. On a 100 s timeline a 20 s
        // view pressed at 5 s is clamped to start at 0, giving an offset of 5 - 10 = -5; dragging
        // to 30 s then starts it at 30 + 5 - 10 = 25.
        dragOffset = t - (viewStart + 0.5 * viewLength);
        dragMode = 2;
        followSuspended = true;
        viewMoved();
        return;
    }

    for (const auto& badge : badges)
    {
        // The rectangles are those of the last paint, with 3 px of tolerance around them. The
        // click requests the opposite of the state that was drawn, and returning here keeps it
        // from seeking as well.
        if (badge.area.expanded (3.0f).contains (pos))
        {
            host.setFavoured (badge.laneId, ! badge.lead);
            return;
        }
    }

    dragMode = 1;
    seekAt (pos.x);
}

void LiltLanesView::dragTo (juce::Point<float> pos)
{
    if (dragMode == 1)
    {
        seekAt (pos.x);
    }
    else if (dragMode == 2)
    {
        // The pointer may leave the component during a drag; its time is held to the timeline's
        // ends.
        const double t = clampTo ((double) pos.x * totalLength / std::max (1, getWidth()), 0.0, totalLength);
        viewStart = t - dragOffset - 0.5 * viewLength;
        viewMoved();
    }
}

void LiltLanesView::wheelAt (float x, float deltaX, float deltaY, bool zoom)
{
    if (! hasLanes())
        return;

    if (zoom)
    {
        // The exponential keeps the factor positive and makes opposite movements cancel: 0.1 gives
        // about 1.22 and -0.1 about 0.82, whose product is 1.
        zoomAbout (x, std::exp (2.0 * deltaY));
        return;
    }

    // Only the axis with the larger movement scrolls, so a slightly slanted swipe does not add up
    // both.
    const double d = std::abs (deltaY) < std::abs (deltaX) ? deltaX : deltaY;
    // The distance scales with the view: a delta of 0.2 moves a 10 s view by 1 s, towards earlier
    // times when positive.
    viewStart -= 0.5 * d * viewLength;
    followSuspended = true;
    viewMoved();
}

void LiltLanesView::mouseDown (const juce::MouseEvent& e) { pressAt (e.position); }
void LiltLanesView::mouseDrag (const juce::MouseEvent& e) { dragTo (e.position); }
void LiltLanesView::mouseUp (const juce::MouseEvent&) { dragMode = 0; }

void LiltLanesView::mouseWheelMove (const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    wheelAt (e.position.x, wheel.deltaX, wheel.deltaY, e.mods.isCtrlDown() || e.mods.isCommandDown());
}

void LiltLanesView::mouseMagnify (const juce::MouseEvent& e, float scale)
{
    // zoomAbout() divides by the factor, so a scale of zero or less is ignored.
    if (hasLanes() && scale > 0.0f)
        zoomAbout (e.position.x, scale);
}

void LiltLanesView::resized()
{
    columnsValid = false;
}

//==============================================================================
double LiltLanesView::rulerStep (double spp)
{
    // Picks the smallest step whose marks are at least 70 px apart, the width of a label's box.
    // With 40 s over 800 px, 0.05 s per pixel asks for 3.5 s and gives 5 s. Steps beyond an hour
    // become two hours.
    static constexpr double steps[] = { 0.01, 0.02, 0.05, 0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600 };
    for (double s : steps)
        if (s >= 70.0 * spp)
            return s;
    return 7200.0;
}

juce::String LiltLanesView::rulerLabel (double t, double step)
{
    const int64_t scale = step < 0.1 ? 100 : (step < 1.0 ? 10 : 1);
    // Rounding once to whole tenths or hundredths keeps a time just below a mark from losing a
    // digit. For t = 61.5 and step 0.5, n is 615, which splits into 61 and 5 and reads "1:01.5".
    const auto n = (int64_t) std::llround (t * (double) scale);
    const int64_t whole = n / scale, frac = n % scale;
    const int hours = (int) (whole / 3600), minutes = (int) (whole / 60 % 60), seconds = (int) (whole % 60);

    char text[48];
    int used = hours > 0 ? std::snprintf (text, sizeof text, "%d:%02d:%02d", hours, minutes, seconds)
                         : std::snprintf (text, sizeof text, "%d:%02d", minutes, seconds);
    // snprintf returns a negative number on failure and the untruncated length otherwise; without
    // these checks the remaining size could wrap round to a huge value.
    if (step < 1.0 && used >= 0 && used < (int) sizeof text)
        std::snprintf (text + used, sizeof text - (size_t) used, step < 0.1 ? ".%02d" : ".%d", (int) frac);
    return text;
}

float LiltLanesView::laneHeight (int n, int h)
{
    const float hm = (float) std::max (26, h);
    // Each lane gives up 6 px for the gap below it, and 42 px at the bottom are kept for the ruler
    // and the overview bar. Three lanes in 292 px get (292 - 18 - 42) / 3, about 77 px. The 20 px
    // minimum means that many lanes in a low window run past the bottom.
    return std::max (20.0f, (hm - 6.0f * (float) n - 42.0f) / (float) std::max (1, n));
}

void LiltLanesView::ensureColumns()
{
    const int w = getWidth();
    // The columns depend on width, start and length; changes in the data itself are signalled
    // through columnsValid.
    if (columnsValid && cachedWidth == w && cachedStart == viewStart && cachedLength == viewLength)
        return;

    columns.clear();
    columnsValid = true;
    cachedWidth = w;
    cachedStart = viewStart;
    cachedLength = viewLength;

    if (! hasLanes() || w <= 0)
        return;

    const auto& lilts = *display.lilts;
    // The view in units of level steps: o is the step at its left edge and per the steps in one
    // pixel. With 10 ms steps, 40 s over 800 px makes 5 steps per pixel.
    const double o = viewStart / lilts.stepSeconds;
    const double per = viewLength / lilts.stepSeconds / w;

    for (const auto& lane : lilts.lanes)
    {
        Columns col;
        col.heard.assign ((size_t) w, 0.0f);
        col.passed.assign ((size_t) w, 0.0f);

        const auto numLevels = (int64_t) lane.levels.size();
        const auto numGains = (int64_t) lane.gainDb.size();
        // The bars cover the 34 dB below the lane's loudDb; quieter levels have no height.
        const float floorDb = lane.loudDb - 34.0f;

        for (int i = 0; i < w; ++i)
        {
            const int64_t j0 = std::max<int64_t> (0, (int64_t) std::floor (i * per + o));
            // Each column takes at least one step, so a closely zoomed view repeats steps instead
            // of leaving gaps. Columns past the last level end up with an empty range and stay at
            // 0.
            const int64_t j1 = std::min<int64_t> (numLevels, std::max<int64_t> (j0 + 1, (int64_t) std::floor ((i + 1) * per + o)));
            if (j1 <= j0)
                continue;

            float heard = -200.0f, passed = -200.0f;
            for (int64_t j = j0; j < j1; ++j)
            {
                const float level = lane.levels[(size_t) j];
                if (level > -199.0f)
                {
                    heard = std::max (heard, level);
                    // The gain is added before taking the maximum, so the two curves may come from
                    // different steps: -20 dB with a gain of -12 and -25 dB with a gain of 0 give
                    // -20 heard and -25 passed. Steps without a gain count as 0 dB.
                    passed = std::max (passed, level + (j < numGains ? lane.gainDb[(size_t) j] : 0.0f));
                }
            }

            if (heard > -199.0f)
            {
                // With loudDb at -20 the floor is -54, so a level of -37 fills half the height.
                col.heard[(size_t) i] = juce::jlimit (0.0f, 1.0f, (heard - floorDb) / 34.0f);
                col.passed[(size_t) i] = juce::jlimit (0.0f, 1.0f, (passed - floorDb) / 34.0f);
            }
        }
        columns.push_back (std::move (col));
    }
}

juce::String LiltLanesView::labelOf (const lilt::Lane& lane) const
{
    auto label = juce::String::fromUTF8 (lane.name.c_str()).toUpperCase();
    if (display.ownTrack != nullptr && display.ownTrack == lane.key)
        label += juce::String (juce::CharPointer_UTF8 ("  \xe2\x80\xa2 this track"));

    // A lane with a report shows its gain. When there are no reports at all, neither a gain nor
    // the note is added, as nothing then sets this track apart from the others.
    const auto report = std::find_if (display.liltReports.begin(), display.liltReports.end(),
                                      [&] (const LiltDisplay::LiltReport& r) { return r.key == lane.key; });
    if (report != display.liltReports.end())
        label += "   " + juce::String (juce::roundToInt (report->gainDb)) + " dB";
    else if (! display.liltReports.empty())
        label += noLiltNote; // other lanes report, this one's track has no instance playing
    return label;
}

//==============================================================================
juce::String LiltLanesView::unboundMessage()
{
    return "Not connected to the host's audio.";
}

void LiltLanesView::paintLive (juce::Graphics& g)
{
    const auto& p = familyPalette (*this);
    const auto& live = display.live;
    const int w = getWidth(), h = getHeight();

    g.setColour (p.text);
    g.setFont (familyFont (13.0f, true));
    g.drawText ("LIVE  \xc2\xb7  GROUP " + juce::String::fromUTF8 (live.group.c_str()), 16, 8, w - 32, 18, juce::Justification::left);
    g.setColour (live.passesThrough ? p.warning : p.textSoft);
    g.setFont (familyFont (12.0f, false));
    g.drawFittedText (juce::String::fromUTF8 (live.status.c_str()), 16, 28, w - 32, 32, juce::Justification::topLeft, 2);

    const int top = 64, rows = (int) live.members.size();
    if (rows == 0)
        return;
    // Rows share the height below the heading within 18 to 56 px: four members in 292 px get (292
    // - 64 - 8) / 4 = 55. With very many members the 18 px minimum lets the list run past the
    // bottom.
    const int rowHeight = std::clamp ((h - top - 8) / rows, 18, 56);
    const int labelWidth = std::min (200, w / 3);
    const float floorDb = -30.0f;
    for (int r = 0; r < rows; ++r)
    {
        const auto& m = live.members[(size_t) r];
        const int y = top + r * rowHeight;
        const juce::Rectangle<int> row (8, y, w - 16, rowHeight - 4);
        g.setColour (p.laneFill.withAlpha (m.self ? 0.9f : 0.55f));
        g.fillRoundedRectangle (row.toFloat(), 4.0f);

        auto label = juce::String::fromUTF8 (m.name.c_str()).toUpperCase();
        if (m.self)
            label += juce::String (juce::CharPointer_UTF8 ("  \xe2\x80\xa2 this track"));
        if (m.lead)
            label += "  LEAD";
        g.setColour (m.linked ? p.text : p.textSoft);
        g.setFont (familyFont (11.5f, true));
        g.drawFittedText (label, row.getX() + 8, row.getY(), labelWidth - 8, row.getHeight() / 2 + 4, juce::Justification::bottomLeft, 1);
        g.setFont (familyFont (11.0f, false));
        const auto detail = ! m.linked ? juce::String ("other sample rate")
                                       : (m.speaking ? juce::String ("talking   ") : juce::String())
                                             + juce::String (juce::roundToInt (m.gainDb)) + " dB";
        g.setColour (m.speaking ? p.accent : p.textSoft);
        g.drawFittedText (detail, row.getX() + 8, row.getCentreY() + 2, labelWidth - 8, row.getHeight() / 2 - 2, juce::Justification::topLeft, 1);

        // The gain over the last seconds: 0 dB at the top of the row, -30 dB and below at the bottom.
        const auto graph = row.withTrimmedLeft (labelWidth).reduced (6, 4).toFloat();
        const int n = (int) m.historyDb.size();
        // A line needs two points, and the x position below divides by n - 1.
        if (n < 2 || graph.getWidth() <= 0.0f)
            continue;
        juce::Path line;
        bool drawing = false;
        for (int i = 0; i < n; ++i)
        {
            const float db = m.historyDb[(size_t) i];
            // A value that is not finite leaves a gap: the next finite one starts a new piece of
            // line instead of joining across it.
            if (! std::isfinite (db))
            {
                drawing = false;
                continue;
            }
            const float x = graph.getX() + graph.getWidth() * (float) i / (float) (n - 1);
            // Both numbers are negative, so -15 dB gives 0.5, halfway down. A gain above 0 dB
            // gives a negative ratio and is held at the top.
            const float yy = graph.getY() + graph.getHeight() * std::clamp (db / floorDb, 0.0f, 1.0f);
            if (drawing)
                line.lineTo (x, yy);
            else
                line.startNewSubPath (x, yy);
            drawing = true;
        }
        g.setColour (m.speaking ? p.accent : p.textSoft);
        g.strokePath (line, juce::PathStrokeType (1.6f));
    }
}

void LiltLanesView::drawMessage (juce::Graphics& g, const juce::String& text)
{
    const auto& p = familyPalette (*this);
    g.setColour (p.textSoft);
    g.setFont (familyFont (12.5f, true));
    g.drawFittedText (text, 30, 0, std::max (0, getWidth() - 60), getHeight(), juce::Justification::centred, 4);
}

void LiltLanesView::paint (juce::Graphics& g)
{
    if (! bound)
    {
        if (display.live.active)
            paintLive (g);
        else
            drawMessage (g, unboundMessage());
        return;
    }
    if (! hasLanes())
    {
        // Known tracks without lanes mean the timeline has not arrived yet; with no tracks the
        // user is told how to begin.
        drawMessage (g, display.trackCount > 0 ? "Reading the audio..." : "Put Parlo on each mic's track, then select a clip and press play.");
        return;
    }

    ensureColumns();
    // The badge rectangles are collected again in each full paint, so clicks are tested against
    // the layout on screen.
    badges.clear();

    const auto& p = familyPalette (*this);
    const auto& lanes = display.lilts->lanes;
    const int n = (int) lanes.size();
    const int w = getWidth(), h = getHeight();
    const float wf = (float) w;
    const int hm = std::max (26, h);
    const float laneH = laneHeight (n, h);
    // Half the lane less a 3 px margin, because the bars grow both ways from the centre line.
    const float amp = laneH * 0.5f - 3.0f;
    const double spp = secondsPerPixel();

    const auto heardColour = p.textSoft.withAlpha ((juce::uint8) (hintKind == 1 ? 0x99 : 0x47));
    // At 2.2 px, neighbouring bars overlap and the passed curve looks bolder while its slider is
    // touched.
    const float passedWidth = hintKind == 1 || hintKind == 2 ? 2.2f : 1.0f;
    const auto labelFont = familyFont (10.5f, false).withExtraKerningFactor (0.1f);
    const auto badgeFont = familyFont (9.5f, false).withExtraKerningFactor (0.1f);

    for (int i = 0; i < n; ++i)
    {
        const auto& lane = lanes[(size_t) i];
        const float y = (float) i * (laneH + 6.0f);
        const float centre = y + laneH * 0.5f;

        g.setColour (p.laneFill.withAlpha ((juce::uint8) 0x59));
        g.fillRoundedRectangle ({ 0.0f, y, wf, laneH }, 8.0f);

        // One vertical line per pixel column; filled as thin rectangles, which the renderer
        // draws directly (a stroked path per line would cost several times as much).
        if (i < (int) columns.size())
        {
            const auto& col = columns[(size_t) i];
            // Columns may only be read up to the width they were built for.
            const int count = std::min (cachedWidth, (int) col.heard.size());
            g.setColour (heardColour);
            for (int x = 0; x < count; ++x)
                if (const float hv = col.heard[(size_t) x] * amp; hv > 0.0f)
                    g.fillRect (juce::Rectangle<float> ((float) x, centre - hv, 1.0f, 2.0f * hv));
            g.setColour (p.accent);
            for (int x = 0; x < count; ++x)
                if (const float pv = col.passed[(size_t) x] * amp; pv > 0.0f)
                    g.fillRect (juce::Rectangle<float> ((float) x + 0.5f - 0.5f * passedWidth, centre - pv, passedWidth, 2.0f * pv));
        }

        if (hintKind == 3)
        {
            g.setColour (p.accent);
            g.drawRoundedRectangle ({ 1.0f, y + 1.0f, wf - 2.0f, laneH - 2.0f }, 8.0f, 2.5f);
        }

        // The hint appears once, in the top lane, low enough to clear the LEAD badge above it.
        if (i == 0 && hintText.isNotEmpty())
        {
            const auto hintFont = familyFont (10.5f, false).withExtraKerningFactor (0.05f);
            const float pillW = hintFont.getStringWidthFloat (hintText) + 12.0f;
            const juce::Rectangle<float> pill (wf - 8.0f - pillW, y + 28.5f, pillW, 15.0f);
            g.setColour (p.panel.withAlpha ((juce::uint8) 0xEB));
            g.fillRoundedRectangle (pill, 7.5f);
            g.setColour (p.accent);
            g.setFont (hintFont);
            g.drawText (hintText, pill, juce::Justification::centred, false);
        }

        const bool own = display.ownTrack != nullptr && display.ownTrack == lane.key;
        const auto label = labelOf (lane);
        const bool noLilt = label.endsWith (noLiltNote);

        const juce::Rectangle<float> labelPill (6.0f, y + 5.0f, labelFont.getStringWidthFloat (label) + 16.0f, 16.0f);
        g.setColour (p.panel.withAlpha ((juce::uint8) 0xE0));
        g.fillRoundedRectangle (labelPill, 8.0f);
        g.setColour (noLilt ? p.warning : (own ? p.text : p.textSoft));
        g.setFont (labelFont);
        g.drawText (label, labelPill, juce::Justification::centred, false);

        // LEAD badge.
        const juce::Rectangle<float> badge (wf - 56.0f, y + 5.0f, 48.0f, 16.0f);
        if (lane.lead)
        {
            g.setColour (p.accent);
            g.fillRoundedRectangle (badge, 8.0f);
        }
        else
        {
            g.setColour (p.panel.withAlpha ((juce::uint8) 0xE0));
            g.fillRoundedRectangle (badge, 8.0f);
            g.setColour (p.textSoft.withAlpha ((juce::uint8) 0x8C));
            g.drawRoundedRectangle ({ wf - 55.5f, y + 5.5f, 47.0f, 15.0f }, 8.0f, 1.0f);
        }
        g.setColour (lane.lead ? p.onAccent : p.textSoft);
        g.setFont (badgeFont);
        g.drawText ("LEAD", badge, juce::Justification::centred, false);
        badges.push_back ({ badge, lane.id, lane.lead });
    }

    // Ruler, just above the overview bar.
    const float rulerY = (float) (hm - 26);
    const double step = rulerStep (spp);
    g.setFont (familyFont (10.0f, true));
    // Begins at the first multiple of the step inside the view: from 12 s with a 5 s step, k
    // starts at 3 and the first mark is at 15 s. Multiplying k by the step avoids the error that
    // adding it up repeatedly would build.
    for (double k = std::ceil (viewStart / step);; k += 1.0)
    {
        const double t = k * step;
        if (t > viewStart + viewLength)
            break;
        const float x = (float) ((t - viewStart) / spp);
        g.setColour (p.textSoft.withAlpha ((juce::uint8) 0x80));
        g.fillRect (juce::Rectangle<float> (x - 0.5f, rulerY - 20.0f, 1.0f, 6.0f));
        g.setColour (p.textSoft);
        g.drawText (rulerLabel (t, step), juce::Rectangle<float> (x + 3.0f, rulerY - 21.0f, 70.0f, 14.0f), juce::Justification::centredLeft, true);
    }

    // Playhead.
    const auto& ph = display.playhead;
    // A playhead that is not fresh is drawn fainter, here and in the overview bar.
    const auto playheadColour = p.text.withAlpha ((juce::uint8) (ph.fresh ? 0xD9 : 0x66));
    if (ph.known && ph.seconds >= viewStart && ph.seconds <= viewStart + viewLength)
    {
        const float x = (float) ((ph.seconds - viewStart) / spp);
        g.setColour (playheadColour);
        // The line stops 2 px above the ruler's marks, so it does not cover the labels.
        g.fillRect (juce::Rectangle<float> (x - 0.75f, 0.0f, 1.5f, rulerY - 22.0f));
    }

    // Overview bar: the whole timeline, the visible window and the playhead.
    g.setColour (p.laneFill.withAlpha ((juce::uint8) 0x99));
    g.fillRoundedRectangle ({ 0.0f, (float) h - 14.0f, wf, 10.0f }, 5.0f);
    const float x0 = (float) (w * viewStart / totalLength), x1 = (float) (w * (viewStart + viewLength) / totalLength);
    g.setColour (p.accent.withAlpha ((juce::uint8) 0x59));
    // The window marker keeps a width of at least 6 px; 1 s of an hour-long timeline would
    // otherwise be 0.2 px wide in a 720 px view.
    g.fillRoundedRectangle ({ x0, (float) h - 14.0f, std::max (6.0f, x1 - x0), 10.0f }, 5.0f);
    if (ph.known)
    {
        // Scaled to the whole timeline, so the playhead can be found here even when it is outside
        // the visible window.
        const float x = (float) (w * ph.seconds / totalLength);
        g.setColour (playheadColour);
        g.fillRect (juce::Rectangle<float> (x - 0.75f, (float) h - 14.0f, 1.5f, 10.0f));
    }
}
