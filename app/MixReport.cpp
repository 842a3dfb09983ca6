/*
 * Prints the summary of a rendered mix as text, from numbers gathered earlier. reportMix calls the
 * helpers in reading order: tracks and settings, bleed paths, loudness, then times and files.
 * Unset values decide which lines appear: a negative time or latency, an empty list or a missing
 * option leaves its line or phrase out, and a loudness that is not finite is put into words. Lane,
 * music and bleed names pass through shownName before they are printed.
 */
#include "app/MixReport.h"

#include "app/MixChannels.h"
#include "app/MixText.h"
#include "app/TalkTurns.h"

#include <cmath>
#include <iomanip>
#include <ostream>

namespace parloapp
{
namespace
{
/** The width of the name column, in characters: the longest name shown. */
size_t nameWidthOf (const lilt::Lilts& lilts)
{
    // Starts at 4 and grows with the longest lane name, counted as it will be shown: "Al" and
    // "Marcus" give 6. Music names are not counted, and padded leaves a longer one whole.
    size_t nameWidth = 4;
    for (const auto& lane : lilts.lanes)
        nameWidth = std::max (nameWidth, charactersIn (shownName (lane.name)));
    return nameWidth;
}

/** What was mixed: the mics, how much each one talks, the music and the settings. */
void reportTracks (std::ostream& out, const MixPlan& plan, const MixOptions& o, const lilt::Lilts& lilts, const RenderOutcome& rendered)
{
    const auto nameWidth = nameWidthOf (lilts);
    const auto& s = lilts.settings;
    // The length is samples over rate: 8880000 samples at 48000 Hz are 185 s, shown as 3:05.
    out << "mixed " << plan.session.tracks.size() << " mics, " << clockTime ((double) plan.totalSamples / plan.rate) << " at "
        << juce::String (plan.rate).toStdString() << " Hz\n";
    for (const auto& file : plan.resampled)
        out << "  resampled: " << file << "\n";
    // An empty sentence means there is nothing to say about the width, so no blank line is
    // printed.
    if (const auto width = channelsSentence (plan.mixChannels, o.channels, plan.stereoInput); ! width.empty())
        out << width << "\n";
    for (size_t i = 0; i < lilts.lanes.size(); ++i)
    {
        const auto& lane = lilts.lanes[i];
        // The share is of heard steps, not of the whole length: a step at -199 or below is left
        // out of both counts. With 1000 steps, 200 of them left out and 300 talking, it is 300 of
        // 800, 37.5, shown as 38%.
        int64_t heard = 0, talking = 0;
        for (size_t j = 0; j < lane.levels.size(); ++j)
        {
            if (lane.levels[j] > -199.0f)
            {
                ++heard;
                // speaking may be shorter than levels; a step past its end counts as heard but not
                // talking.
                talking += j < lane.speaking.size() && lane.speaking[j] != 0 ? 1 : 0;
            }
        }
        // A lane that was never heard shows 0% instead of dividing by zero. Three places keep 5%
        // and 100% in line.
        out << "  " << padded (shownName (lane.name), nameWidth) << "  talks "
            << std::right << std::setw (3) << (heard > 0 ? (int) std::lround (100.0 * (double) talking / (double) heard) : 0) << "%"
            << (lane.lead ? "  (lead)" : "") << "\n";
    }
    for (const auto& m : plan.music)
        out << "  " << padded (shownName (m.name), nameWidth) << "  music, " << oneDecimal (o.duckDb) << " dB down under speech\n";
    out << "settings: turn down others " << oneDecimal (s.range2) << " dB, between talkers " << oneDecimal (s.idle2)
        << " dB, speech starts at " << oneDecimal (s.threshold) << " dB, fade " << (int) std::lround (s.release2)
        << " ms, bleed removal " << (s.bleedOn ? "on" : "off") << "\n";
    // Zero is a real latency, so only a negative value means the mix was not live. 480 samples at
    // 48000 Hz show as 10 ms.
    if (rendered.liveLatency >= 0)
        out << "mixed live: one linked instance per track in blocks of " << rendered.blockSize << " samples, look-ahead "
            << (int) std::lround (rendered.liveLatency * 1000.0 / plan.rate) << " ms (" << rendered.liveLatency << " samples, compensated)\n";
}

// A null plan prints nothing at all, while a plan without links says that none were found.
void reportBleed (std::ostream& out, const lilt::BleedPlan* bleed)
{
    if (bleed != nullptr && ! bleed->links.empty())
    {
        out << "bleed paths:\n";
        for (const auto& link : bleed->links)
            out << "  " << shownName (link.from) << " in " << shownName (link.to) << ": " << oneDecimal (link.leakDb) << " dB, "
                << juce::String ((double) link.delayMs, 2).toStdString() << " ms\n";
    }
    else if (bleed != nullptr)
    {
        out << "bleed paths: none found\n";
    }
}

/** The voices' levels, the loudness and the mix as written. */
void reportLoudness (std::ostream& out, const MixPlan& plan, const MixOptions& o, const lilt::Lilts& lilts, const RenderOutcome& rendered)
{
    const auto nameWidth = nameWidthOf (lilts);
    if (o.levelVoices)
    {
        out << "voices (speech loudness where each one talks alone):\n";
        // The gains cover the mics, which come before the music in the track order, so t picks the
        // same track in targets, speechLufs and voiceGainsDb.
        for (size_t t = 0; t < rendered.voiceGainsDb.size() && t < plan.session.tracks.size(); ++t)
        {
            const auto name = plan.targets[t].getFileNameWithoutExtension().toStdString();
            out << "  " << padded (name, nameWidth) << "  ";
            // A voice without a finite loudness still has a gain, so its line gives the reason and
            // the gain.
            if (std::isfinite (rendered.speechLufs[t]))
                out << oneDecimal ((float) rendered.speechLufs[t]) << " LUFS, gain " << signedDb (rendered.voiceGainsDb[t]) << "\n";
            else
                out << "too little talk alone to measure; gain " << signedDb (rendered.voiceGainsDb[t]) << "\n";
        }
    }
    if (o.loudness.has_value())
    {
        // A silent mix has no useful before and after, so the figures and the note below are both
        // skipped.
        if (rendered.silent)
            out << "loudness: the mix is silent, so it was left as it is\n";
        else
            out << "loudness: " << oneDecimal ((float) rendered.lufsBefore) << " LUFS before, " << oneDecimal ((float) rendered.lufsAfter)
                << " LUFS after (target " << oneDecimal (*o.loudness) << "), true peak at most " << oneDecimal (o.truePeak) << " dBTP\n";
        // Half a unit of shortfall is accepted: for a target of -16, a result of -16.4 passes and
        // -16.6 brings the note. A NaN result compares false and brings none.
        if (! rendered.silent && rendered.lufsAfter < *o.loudness - 0.5)
            out << "note: the target was not reached: under a " << oneDecimal (o.truePeak) << " dBTP ceiling the peaks of this mix leave"
                << " no more room without crushing them; a lower target or a higher --true-peak gets there\n";
    }
    // The list holds only files that were read back, so without that check the heading is left out
    // as well.
    if (! rendered.written.empty())
        out << "as written (read back and measured):\n";
    // These are file names with their extension, as the comparison with the MP3's name shows; the
    // column is four wider, the length of ".mp3".
    for (const auto& [name, w] : rendered.written)
    {
        out << "  " << padded (name, nameWidth + 4) << "  ";
        if (std::isfinite (w.lufs))
            out << oneDecimal ((float) w.lufs) << " LUFS, true peak " << oneDecimal ((float) w.truePeakDbtp) << " dBTP, loudness range "
                << oneDecimal ((float) w.rangeLu) << " LU";
        else
            out << "silent";
        // Only the MP3's own line gets this, and only when one encoding was not enough. The gain
        // is added when it is below zero.
        if (plan.mp3 != juce::File() && name == plan.mp3.getFileName().toStdString() && rendered.mp3Ceiling.encodings > 1)
            out << " (encoded " << rendered.mp3Ceiling.encodings << " times to stay under the ceiling: limiter at "
                << juce::String (rendered.mp3Ceiling.aimedDbtp, 2).toStdString() << " dBTP"
                << (rendered.mp3Ceiling.gainDb < 0.0f ? ", " + juce::String (rendered.mp3Ceiling.gainDb, 2).toStdString() + " dB" : std::string()) << ")";
        out << "\n";
    }
    // The reduction is held as a negative number and printed as a positive one: -2.34 reads 2.3
    // dB. Anything smaller than 0.05 would round to 0.0, so it is not mentioned.
    if ((o.loudness.has_value() || o.levelVoices) && rendered.maxReductionDb < -0.05f)
        out << "limiter: at most " << oneDecimal (-rendered.maxReductionDb) << " dB of gain reduction on the loudest peaks\n";
    // Applies only without the second pass, whose limiter would have dealt with the peaks. A peak
    // of 1.0 is full scale; 1.26 is about 2.0 dB above it.
    if (! o.loudness.has_value() && ! o.levelVoices && rendered.mixPeak > 1.0f)
        out << "note: the mix peaks at " << oneDecimal (20.0f * std::log10 (rendered.mixPeak))
            << " dBFS and clips; lower the tracks before summing, or give --loudness\n";
}

/** How long each stage took and what was written where. */
void reportFiles (std::ostream& out, const MixPlan& plan, const MixOptions& o, const lilt::Lilts& lilts, const RenderOutcome& rendered,
                  double readingSeconds, double analysingSeconds)
{
    // checkingSeconds is -1 when nothing was read back, and the phrase is then dropped.
    out << "took: reading " << seconds (readingSeconds) << ", analysing " << seconds (analysingSeconds)
        << ", rendering " << seconds (rendered.seconds)
        << (rendered.checkingSeconds >= 0.0 ? ", checking the written mix " + seconds (rendered.checkingSeconds) : std::string()) << "\n";
    out << "wrote " << plan.targets.size() << " files to " << plan.outDir.getFullPathName() << "\n";
    if (plan.mp3 != juce::File())
        out << "wrote the MP3 " << plan.mp3.getFullPathName() << "\n";
    if (! plan.turnFiles.empty())
    {
        // The turns are worked out again here just to count them. hold is divided by 1000 on the
        // way in, so 250 becomes 0.25.
        out << "who talks when (" << talkTurns (lilts, lilts.settings.hold / 1000.0).size() << " turns):";
        // A kind other than "labels" or "rttm" is announced as WebVTT.
        for (const auto& [file, kind] : plan.turnFiles)
            out << " " << file.getFullPathName() << (kind == "labels" ? " (Audacity labels)" : kind == "rttm" ? " (RTTM)" : " (WebVTT)");
        out << "\n";
    }
    // The word "and" appears only when both an MP3 and a FLAC mix are named; chapters and cover
    // art follow only if the tags have them.
    if (plan.tags.any())
        out << "tagged " << (plan.mp3 != juce::File() ? "the MP3 (ID3v2.4)" : "") << (plan.mp3 != juce::File() && o.format == SampleFormat::flac24 ? " and " : "")
            << (o.format == SampleFormat::flac24 ? "the FLAC mix (Vorbis comments)" : "")
            << (plan.tags.chapters.empty() ? "" : ", " + std::to_string (plan.tags.chapters.size()) + " chapters")
            << (plan.tags.artwork.getSize() > 0 ? ", cover art " + std::to_string (plan.tags.artworkWidth) + "x" + std::to_string (plan.tags.artworkHeight) : "")
            << "\n";
}
} // namespace

void reportMix (std::ostream& out, const MixOptions& o, const MixPlan& plan, MixDocument& document, const MixAnalysis& analysis,
                const RenderOutcome& rendered)
{
    const auto& lilts = *analysis.snapshot.lilts;
    // Empty when the analysis has nothing to say about automatic choices, and then no line is
    // printed.
    if (! analysis.autoSentence.empty())
        out << analysis.autoSentence << "\n";
    reportTracks (out, plan, o, lilts, rendered);
    reportBleed (out, document.host->controller().snapshot().bleed.get()); // measured to the end by now
    reportLoudness (out, plan, o, lilts, rendered);
    reportFiles (out, plan, o, lilts, rendered, analysis.readingSeconds, analysis.analysingSeconds);
}
} // namespace parloapp
