/*
 * Turns a finished MixPlan into open writers. openOutputs() checks and locks the folders first,
 * then makes one writer per track, the mix, the MP3 if asked for and, for two passes, a kept track
 * for each track. The writers are not checked as they are made; firstError() looks over the whole
 * set at the end. takeMemoryMeanwhile() works on pass1 from a second thread, so it belongs after
 * openOutputs(), with waitForMemory() before pass1 is used again.
 */
#include "app/MixOutputs.h"

#include "app/FileChecks.h"
#include "app/MixChannels.h"

namespace parloapp
{
std::string MixOutputs::firstError() const
{
    for (const auto& t : pass1)
        if (! t->ok())
            return t->error();
    for (const auto& w : tracks)
        if (! w->ok())
            return w->error();
    for (auto* w : { mix.get(), mp3.get() })
        if (w != nullptr && ! w->ok())
            return w->error();
    return {};
}

void MixOutputs::takeMemoryMeanwhile()
{
    // The thread reaches pass1 through this, so the struct must stay where it is and pass1
    // unchanged until the join.
    reserving = std::jthread ([this]
    {
        for (const auto& track : pass1)
            track->reserve();
    });
}

void MixOutputs::waitForMemory()
{
    // Joining a thread that was never started or is already joined would throw; with this test the
    // call may be repeated or come without a start.
    if (reserving.joinable())
        reserving.join();
}

namespace
{
bool lockFolders (const MixPlan& plan, OutputTransaction& transaction, juce::String& error)
{
    for (const auto& [file, what] : { std::pair (plan.stateFile, "state file"), std::pair (plan.picture, "picture") })
    {
        if (file == juce::File())
            continue;
        if (file.getParentDirectory() != plan.outDir && ! canWriteBeside (file)) // the output folder is made next
        {
            error = "The " + juce::String (what) + " '" + file.getFullPathName() + "' cannot be written (its folder does not exist or takes no files).";
            return false;
        }
    }
    if (! plan.outDir.isDirectory() && ! plan.outDir.createDirectory())
    {
        error = "The output folder '" + plan.outDir.getFullPathName() + "' cannot be created.";
        return false;
    }
    // Every output goes in place with one transaction; its folders are this run's from now on.
    std::vector<juce::File> outputFolders { plan.outDir };
    for (const auto& file : { plan.stateFile, plan.picture, plan.mp3 })
        if (file != juce::File())
            outputFolders.push_back (file.getParentDirectory());
    for (const auto& turnFile : plan.turnFiles)
        outputFolders.push_back (turnFile.first.getParentDirectory());
    return transaction.lock (outputFolders, error);
}
} // namespace

bool openOutputs (const MixOptions& o, const MixPlan& plan, const TrackSource& host, OutputTransaction& transaction, MixOutputs& outputs,
                  juce::String& error)
{
    if (! lockFolders (plan, transaction, error))
        return false;
    const OutputFormat format { o.format, 0 };
    for (int t = 0; t < host.numTracks(); ++t)
        outputs.tracks.push_back (std::make_unique<OutputWriter> (plan.targets[(size_t) t], plan.rate, writtenChannels (host.channelsOf (t), plan.mixChannels), format));
    // planMix() puts the mix after the tracks, so the last target is its path.
    outputs.mix = std::make_unique<OutputWriter> (plan.targets.back(), plan.rate, plan.mixChannels, format);
    if (plan.mp3 != juce::File())
        outputs.mp3 = std::make_unique<OutputWriter> (plan.mp3, plan.rate, plan.mixChannels, OutputFormat { SampleFormat::mp3, o.bitrate });
    if (plan.twoPasses (o))
        for (int t = 0; t < host.numTracks(); ++t)
        {
            const auto name = plan.targets[(size_t) t].getFileNameWithoutExtension().toStdString();
            std::unique_ptr<PassTrack> track;
            if (plan.passInMemory)
                track = passTrackInMemory (writtenChannels (host.channelsOf (t), plan.mixChannels), plan.totalSamples, name);
            // Memory that was planned for but cannot be had falls back to a file in the output
            // folder. The same test covers a plan without passInMemory, where track is still null.
            if (track == nullptr || ! track->ok())
                track = passTrackOnDisk (plan.outDir, writtenChannels (host.channelsOf (t), plan.mixChannels), plan.totalSamples, name);
            outputs.pass1.push_back (std::move (track));
        }
    error = outputs.firstError();
    return error.isEmpty();
}
} // namespace parloapp
