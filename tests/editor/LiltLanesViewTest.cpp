/*
 * Tests the lanes view by calling its handlers and reading its state, without a window. Data takes
 * one path: publish() and playheadAt() change the FakeHost's display and update() hands the view a
 * snapshot of it. Mouse and zoom calls then act on the view's start and length, and seeks and lead
 * marks come back through the host's recorded calls. The view is 400 px wide, so in the lanes x
 * stands for viewStart + x / 400 * viewLength seconds.
 */
#include "editor/EditorFixtures.h"
#include "editor/LiltLanesView.h"
#include "family/FamilyLookAndFeel.h"

#include <gtest/gtest.h>

namespace
{
class EditorLanesViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        view.setSize (400, 300);
        view.stopTimer(); // the tests tick it by hand
    }

    /** Publishes new lilts of the given length and hands the view the snapshot. */
    void publish (double seconds, int lanes = 3)
    {
        host.display.lilts = editortest::makeLilts (seconds, lanes);
        update();
    }

    void update() { view.setDisplay (host.getDisplay(), host.bound); }

    // Sets the position in the snapshot. The host's separate live playhead, which the timer reads,
    // stays as it is.
    void playheadAt (double seconds, bool playing)
    {
        host.display.playhead = { true, true, seconds, playing };
        update();
    }

    // Writes the fields directly, past the view's own clamping, so the caller has to pass a range
    // that lies inside the timeline.
    void showRange (double start, double length)
    {
        view.viewStart = start;
        view.viewLength = length;
    }

    // Must stay above the view: members are built in the order of declaration, and the view is
    // given this host.
    editortest::FakeHost host;
    LiltLanesView view { host };
};
} // namespace

TEST_F (EditorLanesViewTest, AOneSecondTimelineCannotBeZoomed)
{
    publish (1.0);
    // The closest zoom is normally two seconds, but a timeline shorter than that sets its own
    // length as the limit.
    EXPECT_DOUBLE_EQ (view.minViewLength, 1.0);
    view.zoomIn();
    EXPECT_DOUBLE_EQ (view.viewLength, 1.0);
    EXPECT_DOUBLE_EQ (view.viewStart, 0.0);
}

TEST_F (EditorLanesViewTest, TheFirstTimelineIsShownWholeAndAZoomSurvivesALongerOne)
{
    publish (10.0);
    EXPECT_DOUBLE_EQ (view.viewStart, 0.0);
    EXPECT_DOUBLE_EQ (view.viewLength, 10.0);

    view.zoomIn();
    view.zoomIn();
    EXPECT_NEAR (view.viewLength, 10.0 / 1.6 / 1.6, 1e-12);
    EXPECT_NEAR (view.viewStart + 0.5 * view.viewLength, 5.0, 1e-12) << "zoomed about the centre";

    // The view was zoomed in, so the longer timeline changes only the total. Its length stays 10 /
    // 2.56 = 3.90625 s, centred on 5 s.
    publish (20.0);
    EXPECT_NEAR (view.viewLength, 3.90625, 1e-12) << "a zoomed view keeps its place";
    EXPECT_NEAR (view.viewStart, 5.0 - 3.90625 / 2, 1e-12);
    EXPECT_DOUBLE_EQ (view.totalLength, 20.0);

    view.zoomOut();
    // One step out divides by 0.625, which undoes exactly one step in by 1.6: 3.90625 becomes
    // 6.25.
    EXPECT_NEAR (view.viewLength, 3.90625 / 0.625, 1e-12);

    // Fit comes before the new timeline, because only a view that shows everything grows along
    // with it.
    view.fit();
    publish (30.0);
    EXPECT_DOUBLE_EQ (view.viewLength, 30.0) << "a view of everything grows with the timeline";

    host.display.lilts = nullptr;
    update();
    EXPECT_DOUBLE_EQ (view.viewLength, 30.0) << "lilts going away leave the view alone";
    // The cached columns were computed from the lilts that are gone, so they must not be used
    // again.
    EXPECT_FALSE (view.columnsValid);
}

TEST_F (EditorLanesViewTest, FollowKeepsThePlayheadAtSixtyPercentAndPutsAJumpBeforeTheViewAtAQuarter)
{
    publish (100.0);
    // The view covers 50 to 60 s, which puts the 60 % mark at 56 s.
    showRange (50.0, 10.0);

    playheadAt (55.0, true);
    EXPECT_DOUBLE_EQ (view.viewStart, 50.0) << "inside the first 60 %: the view stays";

    playheadAt (57.0, true);
    // 57 s lies past the mark, so the view starts 6 s before the playhead.
    EXPECT_DOUBLE_EQ (view.viewStart, 51.0);
    EXPECT_FALSE (view.columnsValid);

    playheadAt (30.0, true);
    // 30 s lies before the view, so the playhead lands a quarter in: 30 - 2.5 = 27.5.
    EXPECT_DOUBLE_EQ (view.viewStart, 27.5);

    playheadAt (99.9, true);
    // Following would start the view at 93.9, but a 10 s view of 100 s can start at 90 at the
    // latest.
    EXPECT_DOUBLE_EQ (view.viewStart, 90.0) << "clamped to the end";

    view.toggleFollow();
    playheadAt (20.0, true);
    EXPECT_DOUBLE_EQ (view.viewStart, 90.0) << "follow off";
}

TEST_F (EditorLanesViewTest, ScrollingSuspendsFollowUntilPlaybackRestartsOrFitOrFollowIsPressed)
{
    publish (100.0);
    showRange (0.0, 10.0);
    playheadAt (1.0, true);

    view.wheelAt (200.0f, 0.0f, -0.25f, false);
    // Half of 0.25 of a 10 s view is 1.25 s.
    EXPECT_DOUBLE_EQ (view.viewStart, 1.25) << "a scroll down moves the view later by half the delta in views";
    EXPECT_TRUE (view.followSuspended);

    // 9 s lies past the 60 % mark at 7.25 s, so an active follow would have moved the view to 3.
    playheadAt (9.0, true);
    EXPECT_DOUBLE_EQ (view.viewStart, 1.25);

    // The stop is needed: follow resumes on the change from stopped to playing, not merely because
    // the host is playing.
    playheadAt (9.0, false);
    playheadAt (9.5, true);
    EXPECT_DOUBLE_EQ (view.viewStart, 3.5) << "playback started again";

    view.wheelAt (200.0f, 0.5f, 0.125f, false);
    // The horizontal delta of 0.5 wins over 0.125 and moves the view back by 0.5 * 0.5 * 10 = 2.5
    // s, from 3.5 to 1.
    EXPECT_DOUBLE_EQ (view.viewStart, 1.0) << "the larger of the two deltas scrolls";
    // Two presses leave follow switched on as before, but clear the suspension caused by the
    // scroll.
    view.toggleFollow();
    view.toggleFollow();
    playheadAt (9.6, true);
    EXPECT_NEAR (view.viewStart, 3.6, 1e-12) << "pressing follow resumes following";
}

TEST_F (EditorLanesViewTest, AClickSeeksAndShowsTheRequestUntilTheHostPlaysAwayFromIt)
{
    publish (100.0);
    playheadAt (3.0, false);
    showRange (10.0, 10.0);

    view.mouseDown (editortest::mouseAt (view, { 100.0f, 50.0f }));
    ASSERT_EQ (host.seeks.size(), 1u);
    // A quarter of the way into a view of 10 to 20 s is 12.5 s.
    EXPECT_DOUBLE_EQ (host.seeks[0], 12.5);
    EXPECT_TRUE (view.display.playhead.known);
    EXPECT_DOUBLE_EQ (view.display.playhead.seconds, 12.5) << "shown at once";

    playheadAt (3.0, false);
    EXPECT_DOUBLE_EQ (view.display.playhead.seconds, 12.5) << "stopped: the request stays shown";
    // Playing, but only 0.04 s on from the old position, so this report still predates the seek.
    // Showing it would make the playhead jump back for a moment.
    playheadAt (3.04, true);
    EXPECT_DOUBLE_EQ (view.display.playhead.seconds, 12.5) << "the host has not moved yet";
    playheadAt (12.6, true);
    EXPECT_DOUBLE_EQ (view.display.playhead.seconds, 12.6) << "the host caught up";
    // A negative value means that no request is waiting.
    EXPECT_LT (view.pendingSeek, 0.0);

    view.mouseDrag (editortest::mouseAt (view, { 600.0f, 50.0f }));
    EXPECT_DOUBLE_EQ (host.seeks.back(), 25.0) << "a drag seeks too, clamped to the view's end";
    view.mouseUp (editortest::mouseAt (view, { 600.0f, 50.0f }));
    // The button is up again, so this movement must not seek.
    view.mouseDrag (editortest::mouseAt (view, { 10.0f, 50.0f }));
    EXPECT_EQ (host.seeks.size(), 2u) << "released: no more seeking";

    host.bound = false;
    update();
    view.seekAt (10.0f);
    EXPECT_EQ (host.seeks.size(), 2u) << "not bound: no seek";
}

TEST_F (EditorLanesViewTest, TheOverviewBarCentresOnAPressOutsideItsWindowAndADragKeepsTheGrabPoint)
{
    publish (100.0);
    showRange (10.0, 10.0); // window at x 40..80 of 400

    // The bar shows the whole 100 s, so x 200 is 50 s. Centring a 10 s view there starts it at 45.
    view.pressAt ({ 200.0f, 290.0f });
    EXPECT_DOUBLE_EQ (view.viewStart, 45.0);
    EXPECT_EQ (view.dragMode, 2);
    EXPECT_TRUE (view.followSuspended);
    EXPECT_TRUE (host.seeks.empty());

    // 20 px are 5 s on the bar. The pointer has left the bar vertically, but the drag that began
    // there goes on.
    view.dragTo ({ 220.0f, 100.0f });
    EXPECT_DOUBLE_EQ (view.viewStart, 50.0);

    // Ends the first drag by hand, in place of a mouse release.
    view.dragMode = 0;
    view.pressAt ({ 210.0f, 295.0f }); // inside the window, 2.5 s left of its centre
    EXPECT_DOUBLE_EQ (view.viewStart, 50.0);
    view.dragTo ({ 300.0f, 295.0f });
    // x 300 is 75 s, and the grab point stays 2.5 s left of the window's centre. The centre goes
    // to 77.5 and the start to 72.5.
    EXPECT_DOUBLE_EQ (view.viewStart, 72.5);
    view.dragTo ({ 400.0f, 295.0f });
    // The same offset would start the view at 97.5, so it stops at 90.
    EXPECT_DOUBLE_EQ (view.viewStart, 90.0);
}

TEST_F (EditorLanesViewTest, CtrlWheelAndPinchZoomAboutTheMouse)
{
    publish (100.0);
    // A wheel delta of 0.5 shortens the view by a factor of e, to about 36.8 s. The mouse is a
    // quarter of the way in, over 25 s, so the view then starts at about 15.8 s.
    view.mouseWheelMove (editortest::mouseAt (view, { 100.0f, 50.0f }, juce::ModifierKeys::ctrlModifier), { 0.0f, 0.5f, false, false, false });
    EXPECT_NEAR (view.viewLength, 100.0 / std::exp (1.0), 1e-9) << "scrolling up zooms in";
    EXPECT_NEAR (view.viewStart + 0.25 * view.viewLength, 25.0, 1e-9) << "the time under the mouse stays";
    EXPECT_FALSE (view.followSuspended);

    const double before = view.viewLength;
    view.mouseMagnify (editortest::mouseAt (view, { 300.0f, 50.0f }), 2.0f);
    EXPECT_NEAR (view.viewLength, before / 2.0, 1e-9);
    // A scale of 0 cannot be used as a divisor, so the view has to stay unchanged.
    view.mouseMagnify (editortest::mouseAt (view, { 300.0f, 50.0f }), 0.0f);
    EXPECT_NEAR (view.viewLength, before / 2.0, 1e-9) << "a scale of 0 is ignored";

    view.mouseMagnify (editortest::mouseAt (view, { 300.0f, 50.0f }), 1000.0f);
    EXPECT_DOUBLE_EQ (view.viewLength, 2.0) << "zoom stops at two seconds";
}

TEST_F (EditorLanesViewTest, WithoutLanesTheMouseAndZoomDoNothing)
{
    // Nothing has been published, so the view still has its initial start of 0 and length of 1.
    view.pressAt ({ 100.0f, 50.0f });
    view.wheelAt (100.0f, 0.0f, 1.0f, true);
    view.zoomIn();
    EXPECT_TRUE (host.seeks.empty());
    EXPECT_DOUBLE_EQ (view.viewLength, 1.0);
    EXPECT_DOUBLE_EQ (view.viewStart, 0.0);
}

TEST_F (EditorLanesViewTest, TheTimerFetchesThePlayheadOnlyWhilePlaying)
{
    publish (100.0);
    // The live position differs from the one in the snapshot, so the value shown tells which of
    // the two the view used.
    host.playhead = { true, true, 42.0, true };
    playheadAt (1.0, false);
    view.timerCallback();
    EXPECT_DOUBLE_EQ (view.display.playhead.seconds, 1.0);

    playheadAt (1.0, true);
    view.timerCallback();
    EXPECT_DOUBLE_EQ (view.display.playhead.seconds, 42.0);
}

TEST_F (EditorLanesViewTest, RulerStepsKeepSeventyPixelsAndLabelsShowWhatTheStepResolves)
{
    // The argument is seconds per pixel, and the result is the smallest step on the scale that
    // spans at least 70 px. At 0.2 s per pixel 70 px are 14 s, which gives 15. At 60 they are 4200
    // s, which gives two hours.
    EXPECT_DOUBLE_EQ (LiltLanesView::rulerStep (0.0001), 0.01);
    EXPECT_DOUBLE_EQ (LiltLanesView::rulerStep (0.0005), 0.05);
    EXPECT_DOUBLE_EQ (LiltLanesView::rulerStep (1.0 / 70.0), 1.0);
    EXPECT_DOUBLE_EQ (LiltLanesView::rulerStep (0.2), 15.0);
    EXPECT_DOUBLE_EQ (LiltLanesView::rulerStep (60.0), 7200.0);

    struct Case
    {
        double t, step;
        const char* label;
    };
    // The step decides the decimals: 0.05 shows two, 0.5 one, and whole seconds none. Hours appear
    // only once the time reaches 3600 s, so 720 s reads "12:00".
    const Case cases[] = {
        { 12.35, 0.05, "0:12.35" }, { 12.5, 0.5, "0:12.5" },  { 720.0, 60.0, "12:00" },
        { 3723.0, 1.0, "1:02:03" }, { 0.07, 0.01, "0:00.07" }, { 59.95, 0.05, "0:59.95" },
        { 7200.0, 3600.0, "2:00:00" },
    };
    for (const auto& c : cases)
        EXPECT_EQ (LiltLanesView::rulerLabel (c.t, c.step), c.label) << c.t << " s at step " << c.step;
}

TEST_F (EditorLanesViewTest, LanesKeepTwentyPixelsAndRunPastTheBottom)
{
    EXPECT_FLOAT_EQ (LiltLanesView::laneHeight (12, 300), 20.0f);
    EXPECT_NEAR (LiltLanesView::laneHeight (3, 292), (292.0f - 18.0f - 42.0f) / 3.0f, 1e-4);
    // With no height at all a lane's share would be negative, so the 20 px minimum applies.
    EXPECT_FLOAT_EQ (LiltLanesView::laneHeight (1, 0), 20.0f);
}

TEST_F (EditorLanesViewTest, ColumnsShowTheLoudestStepWithinThirtyFourDecibelsBelowTheLanesLoudLevel)
{
    auto lilts = std::make_shared<lilt::Lilts>();
    lilts->durationSeconds = 4.0;
    lilt::Lane lane;
    lane.loudDb = -20.0f;
    lane.levels = { -20.0f, -60.0f, -200.0f, -37.0f }; // 1 s per column at 400 px over 4 s: 100 steps each
    lane.levels.resize (300, -37.0f);                   // and the lane ends at 3 s
    // Gives each second its own level: -20 dB, then -200 dB with a single step at -60, then -37
    // dB. The lone step shows whether a column takes its loudest step.
    std::fill (lane.levels.begin(), lane.levels.begin() + 100, -20.0f);
    std::fill (lane.levels.begin() + 100, lane.levels.begin() + 200, -200.0f);
    lane.levels[150] = -60.0f;
    lane.gainDb.assign (300, -10.0f);
    lilts->lanes.push_back (lane);
    host.display.lilts = lilts;
    update();
    // Four pixels over 4 s make each column cover one second, or 100 steps.
    view.setSize (4, 300);
    view.ensureColumns();

    ASSERT_EQ (view.columns.size(), 1u);
    const auto& c = view.columns[0];
    EXPECT_FLOAT_EQ (c.heard[0], 1.0f);
    // The bar runs from 34 dB below loud up to loud. Turned down by 10 dB, the loud second keeps
    // 24 of the 34.
    EXPECT_FLOAT_EQ (c.passed[0], 24.0f / 34.0f);
    EXPECT_FLOAT_EQ (c.heard[1], 0.0f) << "-60 dB is more than 34 dB below loud";
    // -37 dB is 17 dB below loud, which leaves 17 of 34. The 10 dB of gain reduction takes the
    // passed part down to 7.
    EXPECT_FLOAT_EQ (c.heard[2], 17.0f / 34.0f);
    EXPECT_FLOAT_EQ (c.passed[2], 7.0f / 34.0f);
    EXPECT_FLOAT_EQ (c.heard[3], 0.0f) << "past the lane's last step";

    view.columns[0].heard[3] = 0.125f; // a mark that only a rebuild removes
    view.ensureColumns();
    update();
    view.ensureColumns();
    EXPECT_FLOAT_EQ (view.columns[0].heard[3], 0.125f) << "an unchanged view with the same lilts reuses the cache";

    view.zoomIn(); // 2.5 s about the centre: the last column now covers 2.75..3.25 s
    view.ensureColumns();
    // The lane ends at 3 s, but this column begins before that, so it now holds steps at -37 dB.
    // The new value also shows that the mark is gone.
    EXPECT_FLOAT_EQ (view.columns[0].heard[3], 17.0f / 34.0f);
}

TEST_F (EditorLanesViewTest, LabelsMarkTheOwnTrackAndWarnAboutALaneWithoutAnInstance)
{
    FamilyLookAndFeel lnf;
    view.setLookAndFeel (&lnf);
    host.display.ownTrack = editortest::laneKey (0);
    // Only lanes 0 and 2 report, so lane 1 is the one without an instance.
    host.display.liltReports = { { editortest::laneKey (0), -3.4f }, { editortest::laneKey (2), 0.0f } };
    publish (10.0);

    const auto& lanes = view.display.lilts->lanes;
    EXPECT_EQ (view.labelOf (lanes[0]), juce::String (juce::CharPointer_UTF8 ("MIC 1  \xe2\x80\xa2 this track   -3 dB")));
    EXPECT_EQ (view.labelOf (lanes[1]), "MIC 2   NO LILT ON THIS TRACK");
    EXPECT_EQ (view.labelOf (lanes[2]), "MIC 3   0 dB");

    const auto image = editortest::render (view);
    const auto laneStep = LiltLanesView::laneHeight (3, 300) + 6.0f;
    // Covers one lane's label in pixels. The step from lane to lane is the lane's height plus a 6
    // px gap.
    const auto labelRow = [&] (int lane) { return juce::Rectangle<int> (6, (int) (lane * laneStep) + 5, 200, 16); };
    // The wide tolerance also counts the blended edge pixels of the text. Lane 0 is checked the
    // same way, to show that the colour belongs to the warning alone.
    EXPECT_GT (editortest::countNear (image, labelRow (1), lnf.palette.warning, 40), 20);
    EXPECT_EQ (editortest::countNear (image, labelRow (0), lnf.palette.warning, 40), 0);

    host.display.liltReports.clear();
    update();
    EXPECT_EQ (view.labelOf (lanes[1]), "MIC 2") << "with no reports at all there is nothing to warn about";
    // The look and feel is a local that dies before the fixture's view, so the view has to let go
    // of it first.
    view.setLookAndFeel (nullptr);
}

TEST_F (EditorLanesViewTest, ALeadBadgeAsksTheHostToFlipTheMark)
{
    // makeLilts creates a non-const object and only returns it as const, so changing it through
    // the cast is well defined.
    auto lilts = std::const_pointer_cast<lilt::Lilts> (editortest::makeLilts (10.0, 2));
    lilts->lanes[1].lead = true;
    host.display.lilts = lilts;
    update();
    // Painting fills in the badge areas, so this call is needed although its image is dropped.
    // Without it there would be no badge to press.
    editortest::render (view); // the badges are where they were last painted

    ASSERT_EQ (view.badges.size(), 2u);
    const auto lane0 = view.badges[0].area, lane1 = view.badges[1].area;
    view.pressAt (lane0.getCentre());
    view.pressAt ({ lane1.getRight() + 2.5f, lane1.getY() - 2.5f }); // just outside: still the badge
    ASSERT_EQ (host.favouredCalls.size(), 2u);
    // The call carries the opposite of the current mark: lane 0 was not a lead and is to become
    // one, while lane 1 is to lose its mark.
    EXPECT_EQ (host.favouredCalls[0], std::make_pair (std::string ("lane0"), true));
    EXPECT_EQ (host.favouredCalls[1], std::make_pair (std::string ("lane1"), false));
    EXPECT_TRUE (host.seeks.empty()) << "a badge press does not seek";

    // 4 px outside is beyond the margin that 2.5 px was still within, so this press counts as one
    // on the lane and seeks.
    view.pressAt ({ lane0.getX() - 4.0f, lane0.getCentreY() });
    EXPECT_EQ (host.favouredCalls.size(), 2u);
    EXPECT_EQ (host.seeks.size(), 1u);
}
