/*
 * Has the host read and measure the opened document, lets the recordings choose the settings if
 * asked, and keeps a snapshot for the later stages. analyseMix must work on a document that
 * already has its host, and it fills the MixAnalysis step by step. drawPicture then draws from the
 * same host and hands the bytes to the output transaction.
 */
#include "app/MixAnalysis.h"

#include "app/Picture.h"
#include "plugin/AutoSettings.h"

namespace parloapp
{
namespace
{
/** Auto fills only what the person did not give, and leaves the saved defaults alone. */
bool chooseSettings (const MixOptions& o, MixDocument& document, MixAnalysis& analysis, juce::String& error)
{
    auto& dc = document.host->controller();
    const auto lilts = dc.getLilts();
    if (lilts == nullptr || lilts->lanes.empty())
        return error = "No audio could be analysed in the given files.", false;
    auto choice = liltauto::choose (*lilts, dc.getSettings());
    // Values given on the command line go over the chosen ones, so an explicit threshold or range
    // survives --auto.
    applyGivenSettings (o, choice.settings);
    dc.setSettings (choice.settings);
    analysis.autoSentence = liltauto::sentence (choice, o.range.has_value(), o.threshold.has_value());
    // The changed settings need another analysis, to the same settling level as the first and
    // without progress.
    return document.host->analyse ({}, error, analysis.settled);
}
} // namespace

bool analyseMix (const MixOptions& o, const MixPlan& plan, MixDocument& document, Progress& progress, MixAnalysis& analysis, juce::String& error)
{
    auto& host = *document.host;
    auto& dc = host.controller();
    // Bleed paths that are only reported (not subtracted, not drawn) are measured while the
    // tracks render; nothing rendered depends on them.
    using Settling = liltara::LiltDocumentController::Settling;
    // With no bleed removal and no picture, the bleed paths are left out here; finishMix completes
    // them later.
    analysis.settled = ! dc.getSettings().bleedOn && plan.picture == juce::File() ? Settling::allButBleed : Settling::everything;
    double readingSeconds = -1.0;
    const bool analysed = host.analyse ([&] (const parlohost::SessionHost::Progress& p)
    {
        if (p.tracks == 0 || p.analysed < p.tracks)
            return progress.count ("reading", p.analysed, p.tracks, "mics", p.reading);
        // Runs once, at the first report with every track read: it closes the reading count and
        // stamps the time.
        if (readingSeconds < 0.0)
        {
            progress.count ("reading", p.analysed, p.tracks, "mics", 1.0);
            readingSeconds = since (document.opened);
        }
        progress.fraction ("analysing", p.analysing);
    }, error, analysis.settled);
    if (! analysed)
        return false;
    // If no report came with all tracks read, the whole time counts as reading.
    if (readingSeconds < 0.0)
        readingSeconds = since (document.opened);
    if (o.autoSettings && ! chooseSettings (o, document, analysis, error))
        return false;
    analysis.readingSeconds = readingSeconds;
    analysis.analysingSeconds = since (document.opened) - readingSeconds;

    // Taken after chooseSettings, so the tracks are rendered with the final settings.
    analysis.snapshot = dc.snapshot();
    if (analysis.snapshot.lilts == nullptr || analysis.snapshot.lilts->lanes.empty())
        return error = "No audio could be analysed in the given files.", false;
    return true;
}

bool drawPicture (const MixOptions& o, const MixPlan& plan, MixDocument& document, OutputTransaction& transaction, juce::String& error)
{
    if (plan.picture == juce::File())
        return true;
    juce::MemoryBlock png;
    return drawEditorPicture (document.host->processor (0), o.dark, png, error) && transaction.addBytes (plan.picture, png, "The picture", error);
}
} // namespace parloapp
