// Speed of the lanes view: one repaint of a four-hour, three-mic document at 1200 px width
// with the column cache warm (what playback costs at up to 60 frames per second; it must stay
// under 4 ms), and the cache rebuild that a zoom or scroll costs once.

#include "dsp/LiltShaping.h"
#include "editor/LiltLanesView.h"
#include "family/FamilyLookAndFeel.h"
#include "fixtures/Conversation.h"
#include "plugin/LiltDisplay.h"

#include <benchmark/benchmark.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
constexpr int fourHoursOfSteps = 1440000;

class QuietHost final : public LiltEditorHost
{
public:
    LiltDisplay getDisplay() const override { return {}; }
    bool isBoundToHost() const override { return true; }
    lilt::Settings getSettings() const override { return {}; }
    void setSettings (const lilt::Settings&) override {}
    void seekTo (double) override {}
    LiltPlayhead playheadNow() const override { return playhead; }
    void setFavoured (const std::string&, bool) override {}
    std::string autoSettings() override { return {}; }
    bool isDarkMode() const override { return false; }
    void setDarkMode (bool) override {}

    LiltPlayhead playhead { true, true, 5000.0, true };
};

std::shared_ptr<const lilt::Lilts> fourHourLilts()
{
    static const auto lilts = []
    {
        const auto curves = parlotest::levelCurves (3, fourHoursOfSteps, 15.0, 3);
        auto l = std::make_shared<lilt::Lilts>();
        l->durationSeconds = fourHoursOfSteps * 0.01;
        static int keys[3];
        const char* names[] = { "Host", "Guest", "Producer" };
        for (int i = 0; i < 3; ++i)
        {
            lilt::Lane lane;
            lane.key = &keys[i];
            lane.id = names[i];
            lane.name = names[i];
            lane.levels = curves[(size_t) i];
            l->lanes.push_back (std::move (lane));
        }
        lilt::computeLilts (l->lanes, l->settings);
        return std::shared_ptr<const lilt::Lilts> (l);
    }();
    return lilts;
}

/** The view of one instance on the four-hour document, 1200 x 292 px, light theme. */
struct Fixture
{
    Fixture()
    {
        view.setLookAndFeel (&lnf);
        view.stopTimer();
        view.setSize (1200, 292);
        LiltDisplay d;
        d.lilts = fourHourLilts();
        d.ownTrack = d.lilts->lanes[0].key;
        d.trackCount = d.readyTrackCount = 3;
        for (const auto& lane : d.lilts->lanes)
            d.liltReports.push_back ({ lane.key, -4.0f });
        d.playhead = host.playhead;
        view.setDisplay (d, true);
    }

    ~Fixture() { view.setLookAndFeel (nullptr); }

    void paint()
    {
        juce::Graphics g (image);
        view.paint (g);
    }

    const juce::ScopedJuceInitialiser_GUI juce;
    FamilyLookAndFeel lnf;
    QuietHost host;
    LiltLanesView view { host };
    juce::Image image { juce::Image::ARGB, 1200, 292, true };
};

/** One repaint with the cache warm, the whole four hours in view. */
void lanesRepaintWarm (benchmark::State& state)
{
    Fixture f;
    f.paint(); // builds the cache
    for (auto _ : state)
    {
        f.paint();
        benchmark::ClobberMemory();
    }

}

/** One repaint with the cache warm, zoomed in to ten minutes while the hint stresses the lines. */
void lanesRepaintWarmZoomedWithHint (benchmark::State& state)
{
    Fixture f;
    f.view.viewStart = 3600.0;
    f.view.viewLength = 600.0;
    f.view.hintKind = 1;
    f.view.hintText = "TURN DOWN OTHERS  10.0 dB";
    f.paint();
    for (auto _ : state)
    {
        f.paint();
        benchmark::ClobberMemory();
    }

}

/** The cache rebuild of the whole four hours (a zoom or scroll pays it once). */
void lanesColumnRebuild (benchmark::State& state)
{
    Fixture f;
    for (auto _ : state)
    {
        f.view.columnsValid = false;
        f.view.ensureColumns();
        benchmark::DoNotOptimize (f.view.columns.data());
    }
}
} // namespace

BENCHMARK (lanesRepaintWarm)->Unit (benchmark::kMillisecond);
BENCHMARK (lanesRepaintWarmZoomedWithHint)->Unit (benchmark::kMillisecond);
BENCHMARK (lanesColumnRebuild)->Unit (benchmark::kMillisecond);
