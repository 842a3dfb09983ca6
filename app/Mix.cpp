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
namespace
{
/** The stages of the run after the plan, each with the seconds it took per second of audio (and
    per mic, or per ordered pair of mics) on a 60 min session of three mics on two cores; only
    their ratios matter. Stages that are not measured (the checks after the render, which read
    the written mix back and may encode the MP3 again) are given what they took there. */
std::vector<Progress::Step> mixSteps (const MixOptions& o, const MixPlan& plan)
{
    const double seconds = plan.rate > 0.0 ? (double) plan.totalSamples / plan.rate : 0.0;
    const double mics = (double) plan.session.tracks.size(), pairs = mics * (mics - 1.0);
    // The bleed is measured before the render where it is removed or drawn, else during it.
    const bool bleedFirst = o.removeBleed || plan.picture != juce::File();

    std::vector<Progress::Step> steps;
    if (o.denoise)
        steps.push_back ({ "cleaning", 2.5e-3 * seconds * mics }); // the mics side by side
    steps.push_back ({ "reading", 3.7e-4 * seconds * mics });
    steps.push_back ({ "analysing", (parlohost::SessionHost::arrivalPerMic * mics + (bleedFirst ? parlohost::SessionHost::bleedPerPair * pairs : 0.0)
                                     + 2.0e-4 * mics) * seconds }); // and who talks when, before and after the arrival times
    steps.push_back ({ "rendering", (7.0e-4 * mics + (o.removeBleed ? 5.5e-4 * pairs : 0.0)) * seconds });
    if (o.levelVoices && o.loudness.has_value())
        steps.push_back ({ "measuring the levelled mix", 6.5e-5 * seconds * mics });
    const bool ceiling = plan.twoPasses (o), mp3 = plan.mp3 != juce::File();
    if (ceiling)
        steps.push_back ({ o.loudness.has_value() ? "loudness" : "levelling voices", (1.1e-3 * mics + (mp3 ? 1.7e-3 : 0.0)) * seconds });
    steps.push_back ({ "finishing", (mp3 && ceiling ? 1.35e-2 : mp3 ? 5.0e-3 : ceiling ? 1.5e-3 : 3.0e-5) * seconds });
    return steps;
}
} // namespace

// parlo mix, stage by stage: the plan checks everything that can be checked before a file is
// read; the document is the plug-in's, in a host of this process; the outputs are opened (and
// their folders locked) before the long work; the analysis and the render take the time; the
// finish reads back, tags and hands every file to the transaction, which puts them all in place
// or none; the report says what was done.
int mix (const MixOptions& given, std::ostream& out, std::ostream& err)
{
    auto o = given; // --loudness podcast becomes a number once the mix's width is known
    const auto mode = Progress::modeForStderr (o.quiet);
    Progress progress (err, mode, {}, mode == Progress::Mode::terminal ? Progress::stderrColumns() : 0);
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
    progress.plan (mixSteps (o, plan));
    if (o.denoise)
    {
        // The copies that do not fit in memory go on the disk the outputs' room was counted on.
        const Cleaning how { nearestFolder (plan.outDir), plan.cleanedInMemory, 0, [&] (double f) { progress.fraction ("cleaning the mics", f); } };
        if (std::string why; ! denoiseSession (plan.session, how, why))
            return error = why, fail();
    }

    MixDocument document;
    if (! openDocument (o, plan, document, error))
        return fail();
    if (const bool bleedOn = document.host->controller().getSettings().bleedOn; bleedOn != o.removeBleed)
    {
        auto ahead = o; // a state file turned the bleed removal on: the stages ahead weigh more
        ahead.removeBleed = bleedOn;
        ahead.denoise = false;
        progress.plan (mixSteps (ahead, plan));
    }
    for (const auto& note : document.notes)
        progress.print ("parlo: warning: " + note);

    OutputTransaction transaction;
    MixOutputs outputs;
    if (! openOutputs (o, plan, *document.tracks, transaction, outputs, error))
        return fail();
    outputs.takeMemoryMeanwhile();

    MixAnalysis analysis;
    if (! analyseMix (o, plan, document, progress, analysis, error))
        return fail();
    if (analysis.snapshot.lilts->cut) // the session is longer than the analysis reaches
        progress.print ("parlo: warning: the session is longer than 24 hours; beyond 24:00:00 every mic plays at unity gain.");
    if (! drawPicture (o, plan, document, transaction, error))
        return fail();

    auto measures = prepareMeasures (o, plan, document, analysis);
    RenderOutcome rendered;
    outputs.waitForMemory();
    if (! renderMix (o, plan, document, outputs, measures, progress, rendered, error))
        return fail();
    progress.stage ("finishing");
    if (! finishMix (o, plan, document, analysis, outputs, rendered, transaction, error) || ! transaction.commit (error))
        return fail();
    progress.finish();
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
