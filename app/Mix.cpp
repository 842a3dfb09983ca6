#include "app/Mix.h"

#include "app/Commands.h"
#include "app/Denoiser.h"
#include "app/FileChecks.h"
#include "app/Loudness.h"
#include "app/MixAnalysis.h"
#include "app/MixChannels.h"
#include "app/MixDocument.h"
#include "app/MixFinish.h"
#include "app/MixOutputs.h"
#include "app/MixPlan.h"
#include "app/MixRender.h"
#include "app/MixReport.h"
#include "app/OutputTransaction.h"
#include "app/Progress.h"

#include <iostream>

namespace parloapp
{
// parlo mix, stage by stage: the plan checks everything that can be checked before a file is
// read; the document is the plug-in's, in a host of this process; the outputs are opened (and
// their folders locked) before the long work; the analysis and the render take the time; the
// finish reads back, tags and hands every file to the transaction, which puts them all in place
// or none; the report says what was done.
int mix (const MixOptions& given, std::ostream& out, std::ostream& err)
{
    auto o = given; // --loudness podcast becomes a number once the mix's width is known
    Progress progress (err, Progress::modeForStderr (o.quiet));
    juce::String error;
    auto fail = [&]
    {
        progress.finish();
        err << "parlo: " << error << "\n";
        return 1;
    };

    MixPlan plan;
    if (! planMix (o, plan, progress, error))
        return fail();
    if (o.podcastLoudness)
        o.loudness = podcastLufs (plan.mixChannels);
    if (o.denoise)
    {
        // The copies that do not fit in memory go on the disk the outputs' room was counted on.
        const Cleaning how { nearestFolder (plan.outDir), plan.cleanedInMemory, 0, [&] (double f) { progress.fraction ("cleaning the mics", f); } };
        if (std::string why; ! denoiseSession (plan.session, how, why))
            return error = why, fail();
    }
    progress.finish();

    MixDocument document;
    if (! openDocument (o, plan, document, error))
        return fail();
    for (const auto& note : document.notes)
        err << "parlo: warning: " << note << "\n";

    OutputTransaction transaction;
    MixOutputs outputs;
    if (! openOutputs (o, plan, *document.tracks, transaction, outputs, error))
        return fail();
    outputs.takeMemoryMeanwhile();

    MixAnalysis analysis;
    if (! analyseMix (o, plan, document, progress, analysis, error))
        return fail();
    if (analysis.snapshot.lilts->cut) // the session is longer than the analysis reaches
        err << "parlo: warning: the session is longer than 24 hours; beyond 24:00:00 every mic plays at unity gain.\n";
    if (! drawPicture (o, plan, document, transaction, error))
        return fail();

    auto measures = prepareMeasures (o, plan, document, analysis);
    RenderOutcome rendered;
    outputs.waitForMemory();
    if (! renderMix (o, plan, document, outputs, measures, progress, rendered, error)
        || ! finishMix (o, plan, document, analysis, outputs, rendered, transaction, error) || ! transaction.commit (error))
        return fail();
    if (plan.picture != juce::File())
        progress.note ("picture: " + plan.picture.getFullPathName().toStdString());

    reportMix (out, o, plan, document, analysis, rendered);
    return 0;
}

int runMix (const std::vector<std::string>& args)
{
    MixOptions options;
    std::string error;
    if (! parseMixOptions (args, options, error))
    {
        std::cerr << "parlo: " << error << "\n";
        return 2;
    }
    if (options.help)
    {
        std::cout << mixHelp;
        return 0;
    }
    return mix (options, std::cout, std::cerr);
}
} // namespace parloapp
