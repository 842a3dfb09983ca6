#include "app/MixFinish.h"

#include "app/MixText.h"
#include "app/TalkTurns.h"
#include "app/WrittenFiles.h"

namespace parloapp
{
namespace
{
/** The mix and its MP3 as written, read back and measured; an MP3 over the ceiling is encoded
    again under it. Only where a ceiling or an MP3 was asked for: a plain mix is not read again. */
bool checkWrittenMix (const MixOptions& o, const MixPlan& plan, MixOutputs& outputs, RenderOutcome& rendered, juce::String& error)
{
    const bool ceiling = plan.twoPasses (o);
    if (! ceiling && outputs.mp3 == nullptr)
        return true;
    const auto started = MixClock::now();
    std::string why;
    WrittenLoudness mix;
    if (! measureWrittenFile (outputs.mix->temporary(), mix, why))
        return error = why, false;
    rendered.written.emplace_back (plan.targets.back().getFileName().toStdString(), mix);
    if (outputs.mp3 != nullptr)
    {
        if (ceiling && ! rendered.silent)
        {
            if (! keepMp3UnderCeiling (outputs.mix->temporary(), plan.rate, o.truePeak, outputs.mp3, o.bitrate, rendered.mp3Ceiling, why))
                return error = why, false;
        }
        else if (! measureWrittenFile (outputs.mp3->temporary(), rendered.mp3Ceiling.mp3, why))
            return error = why, false;
        rendered.written.emplace_back (plan.mp3.getFileName().toStdString(), rendered.mp3Ceiling.mp3);
    }
    if (o.loudness.has_value() && ! rendered.silent)
        rendered.lufsAfter = mix.lufs;
    rendered.checkingSeconds = since (started);
    return true;
}

/** The episode's tags into the finished MP3 and a FLAC mix, before they are put in place. */
bool tagWrittenMix (const MixOptions& o, const MixPlan& plan, MixOutputs& outputs, juce::String& error)
{
    std::string why;
    const double seconds = (double) plan.totalSamples / plan.rate;
    if (plan.tags.any() && outputs.mp3 != nullptr && ! writeMp3Tags (outputs.mp3->temporary(), plan.mp3, plan.tags, seconds, why))
        return error = why, false;
    if (plan.tags.any() && o.format == SampleFormat::flac24 && ! writeFlacTags (outputs.mix->temporary(), plan.targets.back(), plan.tags, why))
        return error = why, false;
    return true;
}

bool finishWriters (const MixOptions& o, const MixPlan& plan, MixOutputs& outputs, RenderOutcome& rendered, OutputTransaction& transaction,
                    juce::String& error)
{
    std::vector<OutputWriter*> finals;
    for (auto& w : outputs.tracks)
        finals.push_back (w.get());
    finals.push_back (outputs.mix.get());
    if (outputs.mp3 != nullptr)
        finals.push_back (outputs.mp3.get());
    for (auto* w : finals)
        if (! w->finish())
            return error = nothingWritten (w->error()), false;
    if (! checkWrittenMix (o, plan, outputs, rendered, error) || ! tagWrittenMix (o, plan, outputs, error))
        return error = nothingWritten (error.toStdString()), false;
    // The MP3 may have been encoded again to keep under the ceiling.
    finals.back() = outputs.mp3 != nullptr ? outputs.mp3.get() : finals.back();
    for (auto* w : finals)
        if (! transaction.add (*w, error))
            return error = nothingWritten (error.toStdString()), false;
    return true;
}

/** Who talks when, from the decisions the mix was made with, in place with the rest. */
bool addTurnFiles (const MixPlan& plan, const MixAnalysis& analysis, OutputTransaction& transaction, juce::String& error)
{
    const auto& lilts = *analysis.snapshot.lilts;
    const auto turns = talkTurns (lilts, lilts.settings.hold / 1000.0);
    for (const auto& [file, kind] : plan.turnFiles)
    {
        const auto text = kind == "labels" ? audacityLabels (turns)
                        : kind == "rttm"   ? rttm (turns, plan.targets.back().getFileNameWithoutExtension().toStdString())
                                           : webVttCues (turns);
        if (! transaction.addBytes (file, juce::MemoryBlock (text.data(), text.size()), "The " + juce::String (kind) + " file", error))
            return error = nothingWritten (error.toStdString()), false;
    }
    return true;
}

/** The state goes in place together with the tracks and the mix: all of them or none. */
bool addState (const MixPlan& plan, MixDocument& document, OutputTransaction& transaction, juce::String& error)
{
    if (plan.stateFile == juce::File())
        return true;
    const auto stored = document.host->storeArchive();
    if (stored.isEmpty())
        return error = "The state file '" + plan.stateFile.getFullPathName() + "' cannot be written (the document could not be stored); nothing was written.", false;
    if (! transaction.addBytes (plan.stateFile, stored, "The state file", error))
        return error = nothingWritten (error.toStdString()), false;
    return true;
}
} // namespace

bool finishMix (const MixOptions& o, const MixPlan& plan, MixDocument& document, const MixAnalysis& analysis, MixOutputs& outputs,
                RenderOutcome& rendered, OutputTransaction& transaction, juce::String& error)
{
    if (analysis.settled != liltara::LiltDocumentController::Settling::everything && ! document.host->analyse ({}, error))
        return false;
    return finishWriters (o, plan, outputs, rendered, transaction, error) && addTurnFiles (plan, analysis, transaction, error)
           && addState (plan, document, transaction, error);
}
} // namespace parloapp
