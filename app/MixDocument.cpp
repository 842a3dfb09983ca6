#include "app/MixDocument.h"

#include "app/FileChecks.h"
#include "plugin/PluginContext.h"

#include <algorithm>
#include <thread>

namespace parloapp
{
namespace
{
/** What the command line asks of the document, over what a state file brought. */
void applyOptions (const MixOptions& o, liltara::LiltDocumentController& dc)
{
    auto s = dc.getSettings();
    applyGivenSettings (o, s);
    if (o.removeBleed) s.bleedOn = true;
    dc.setSettings (s);
    for (const auto& lead : o.leads)
        dc.setLead (lead, true);
}
} // namespace

void applyGivenSettings (const MixOptions& o, lilt::Settings& s)
{
    if (o.range) s.range2 = *o.range;
    if (o.between) s.idle2 = *o.between;
    if (o.threshold) s.threshold = *o.threshold;
    if (o.fade) s.release2 = *o.fade;
}

bool openDocument (const MixOptions& o, const MixPlan& plan, MixDocument& document, juce::String& error)
{
    // A state file is read only if it is one; anything else is left as it is.
    juce::MemoryBlock archive;
    if (plan.stateFile != juce::File() && plan.stateFile.existsAsFile() && plan.stateFile.getSize() > 0
        && ! readSmallFile (plan.stateFile, 1048576, "The state file", archive, error))
        return false;

    // The document is analysed on the host's own clock (as fast as the jobs run).
    document.opened = MixClock::now();
    document.notes = plan.warnings;
    parlohost::HostOptions hostOptions;
    hostOptions.engine = liltplugin::userContext (&document.notes);
    hostOptions.engine.workers = (int) std::clamp (std::thread::hardware_concurrency(), 1u, 16u); // offline: every core
    hostOptions.ownClock = true;
    document.host = std::make_unique<parlohost::SessionHost> (std::move (hostOptions));
    auto& host = *document.host;
    host.open (plan.session);
    auto& dc = host.controller();

    if (! archive.isEmpty())
    {
        if (! host.restoreArchive (archive))
        {
            error = "The state file '" + plan.stateFile.getFullPathName()
                    + "' is not a Parlo state, or was written by a newer Parlo; it is left as it is.";
            return false;
        }
        for (const auto& note : dc.getRestoreNotes())
            document.notes.push_back (note + " (" + plan.stateFile.getFullPathName().toStdString() + ")");
    }
    applyOptions (o, dc);

    for (const auto& m : plan.music)
        document.music.push_back (std::make_unique<MusicPlayer> (m, plan.rate, 16384));
    document.tracks = std::make_unique<TrackSource> (host, document.music);
    return true;
}
} // namespace parloapp
