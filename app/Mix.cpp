#include "app/Mix.h"

#include "app/Commands.h"
#include "app/FileChecks.h"
#include "app/Picture.h"
#include "base/Numbers.h"
#include "base/SettingsLimits.h"
#include "engine/LiltDocumentController.h"
#include "engine/Pieces.h"
#include "host/SessionHost.h"
#include "plugin/AutoSettings.h"
#include "plugin/PluginContext.h"
#include "plugin/PluginProcessor.h"

#include <barrier>
#include <chrono>
#include <functional>
#include <cmath>
#include <iomanip>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

namespace parloapp
{
const char* const mixHelp =
    "Usage: parlo mix [options] FILE... --out DIR\n"
    "       parlo mix [options] --session SESSION.json --out DIR\n"
    "\n"
    "Mixes one mic file per person the way the Parlo plug-in plays them in a workstation:\n"
    "every track is rendered by its own instance, turned down while others talk.\n"
    "Writes DIR/NAME.wav for every track (NAME is the file's name without extension) and\n"
    "DIR/mix.wav, the sum of all tracks, at the inputs' sample rate.\n"
    "\n"
    "Options (they apply to this run; your saved defaults stay as they are):\n"
    "  --out DIR           the folder to write to (required; created if missing)\n"
    "  --range DB          Turn down others: how far the other mics go down while someone\n"
    "                      talks, 3 to 24 dB\n"
    "  --between DB        Between talkers: where the other mics sit in pauses, -24 to 0 dB\n"
    "  --threshold DB      Speech starts at: how far above its own noise a mic must be to\n"
    "                      count as talking, 4 to 24 dB\n"
    "  --fade MS           Fade time when the talker changes, 100 to 2000 ms\n"
    "  --remove-bleed      subtract each voice's measured bleed from the other mics\n"
    "  --lead NAME         mark a lead mic, which wins close calls (repeatable; NAME is a\n"
    "                      track's name)\n"
    "  --auto              choose the threshold and turn-down from the recordings; the\n"
    "                      settings you give yourself are kept\n"
    "  --state FILE        read the document's settings and lead marks from FILE before the\n"
    "                      run (when it exists) and store them there afterwards; only a\n"
    "                      Parlo state (at most 1 MiB) is read or written over\n"
    "  --format 24|float   sample format of the written files (default 24-bit)\n"
    "  --picture FILE.png  also write a picture of the first track's window\n"
    "  --dark              draw the picture in the dark theme\n"
    "  --realtime          render through the real-time path, as a live host would\n"
    "  --quiet             no progress on standard error\n"
    "  --help              this text\n"
    "  --                  everything after it is a file, even a name that starts with '-'\n";

namespace
{
bool parseNumber (const std::string& text, float& value)
{
    const auto number = lilt::parseNumber (juce::String (text));
    value = (float) number.value_or (0.0);
    return number.has_value() && std::isfinite (value);
}

std::string oneDecimal (float v)
{
    std::ostringstream s;
    s << std::fixed << std::setprecision (1) << v;
    return s.str();
}

std::string seconds (double s)
{
    std::ostringstream out;
    out << std::fixed << std::setprecision (s < 10.0 ? 2 : 1) << s << " s";
    return out.str();
}

std::string clockTime (double s)
{
    const auto total = (int64_t) std::llround (s);
    char text[32];
    if (total >= 3600)
        std::snprintf (text, sizeof text, "%d:%02d:%02d", (int) (total / 3600), (int) (total / 60 % 60), (int) (total % 60));
    else
        std::snprintf (text, sizeof text, "%d:%02d", (int) (total / 60), (int) (total % 60));
    return text;
}

using Clock = std::chrono::steady_clock;

double since (Clock::time_point t)
{
    return std::chrono::duration<double> (Clock::now() - t).count();
}

/** Writes one output file under a temporary name of this run; finish() completes it on the disk,
    and the caller puts all outputs in place together (commitTogether). An unfinished or
    uncommitted temporary is removed. */
class OutputFile
{
public:
    OutputFile (const juce::File& target, double rate, int channels, bool floatFormat)
        : finalFile (target), tempFile (temporaryBeside (target))
    {
        auto stream = std::make_unique<juce::FileOutputStream> (tempFile);
        if (! stream->openedOk())
        {
            problem = stream->getStatus().getErrorMessage();
            return;
        }
        streamPointer = stream.get();
        juce::WavAudioFormat wav;
        writer.reset (wav.createWriterFor (stream.get(), rate, (unsigned int) channels, floatFormat ? 32 : 24, {}, 0));
        if (writer != nullptr)
            stream.release();
        else
            streamPointer = nullptr;
    }

    ~OutputFile()
    {
        writer.reset();
        tempFile.deleteFile(); // gone already once it was put in place
    }

    bool ok() const { return writer != nullptr && problem.isEmpty(); }

    /** Why the file cannot be written, as the system says it. */
    juce::String reason() const { return problem.isNotEmpty() ? problem : juce::String ("it cannot be created"); }

    void write (const juce::AudioBuffer<float>& buffer, int numSamples)
    {
        if (! ok() || (writer->writeFromAudioSampleBuffer (buffer, 0, numSamples) && streamPointer->getStatus().wasOk()))
            return;
        problem = streamPointer->getStatus().failed() ? streamPointer->getStatus().getErrorMessage() : whyWritingFails (tempFile);
    }

    /** Writes the header and flushes everything to the disk. */
    bool finish()
    {
        if (! ok())
            return false;
        writer->flush(); // also syncs the file to the disk
        if (streamPointer->getStatus().failed())
            problem = streamPointer->getStatus().getErrorMessage();
        writer.reset(); // writes the header
        return problem.isEmpty() && tempFile.existsAsFile();
    }

    juce::File finalFile, tempFile;

private:
    std::unique_ptr<juce::AudioFormatWriter> writer;
    juce::FileOutputStream* streamPointer = nullptr;
    juce::String problem;
};
} // namespace

bool parseMixOptions (const std::vector<std::string>& args, MixOptions& o, std::string& error)
{
    auto needValue = [&] (size_t& i, std::string& value) -> bool
    {
        if (i + 1 >= args.size())
        {
            error = "The option " + args[i] + " needs a value.";
            return false;
        }
        value = args[++i];
        return true;
    };

    // The settings' options, with the limits every setting from a file is checked against too.
    const std::pair<const char*, std::optional<float>*> settingOptions[] = {
        { "--range", &o.range }, { "--between", &o.between }, { "--threshold", &o.threshold }, { "--fade", &o.fade }
    };

    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i)
    {
        const auto& a = args[i];
        std::string value;

        if (optionsEnded)
        {
            o.files.push_back (a);
            continue;
        }
        if (a == "--")
        {
            optionsEnded = true; // everything after is a file, even a name that starts with '-'
            continue;
        }
        if (a == "--help" || a == "-h")
        {
            o.help = true;
            return true;
        }

        const auto limit = std::find_if (lilt::settingLimits().begin(), lilt::settingLimits().end(),
                                         [&] (const lilt::SettingLimit& l) { return a == l.option; });
        if (limit != lilt::settingLimits().end())
        {
            float v = 0.0f;
            if (! needValue (i, value))
                return false;
            if (! parseNumber (value, v) || ! lilt::withinLimit (*limit, v))
            {
                error = std::string ("The option ") + limit->option + " takes a number from " + juce::String (limit->lo).toStdString()
                        + " to " + juce::String (limit->hi).toStdString() + " " + limit->unit + ", not '" + value + "'.";
                return false;
            }
            for (const auto& [option, target] : settingOptions)
                if (a == option)
                    *target = v;
        }
        else if (a == "--out")
        {
            if (! needValue (i, o.outDir))
                return false;
        }
        else if (a == "--session")
        {
            if (! needValue (i, o.sessionFile))
                return false;
        }
        else if (a == "--state")
        {
            if (! needValue (i, o.stateFile))
                return false;
        }
        else if (a == "--picture")
        {
            if (! needValue (i, o.picture))
                return false;
        }
        else if (a == "--lead")
        {
            if (! needValue (i, value))
                return false;
            o.leads.push_back (value);
        }
        else if (a == "--format")
        {
            if (! needValue (i, value))
                return false;
            if (value == "24")
                o.floatOutput = false;
            else if (value == "float")
                o.floatOutput = true;
            else
            {
                error = "The option --format takes 24 or float, not '" + value + "'.";
                return false;
            }
        }
        else if (a == "--remove-bleed")
            o.removeBleed = true;
        else if (a == "--auto")
            o.autoSettings = true;
        else if (a == "--dark")
            o.dark = true;
        else if (a == "--realtime")
            o.realtime = true;
        else if (a == "--quiet")
            o.quiet = true;
        else if (a.size() > 1 && a[0] == '-' && a != "-")
        {
            error = "Unknown option '" + a + "'; run 'parlo mix --help' for the options.";
            return false;
        }
        else
            o.files.push_back (a);
    }

    if (o.outDir.empty())
        error = "Say where to write the mix with --out DIR.";
    else if (! o.sessionFile.empty() && ! o.files.empty())
        error = "Give either mic files or --session, not both.";
    else if (o.sessionFile.empty() && o.files.empty())
        error = "Give the mic files to mix, one per person.";
    return error.empty();
}

namespace
{
//==============================================================================
// Step 1: the session, its checks and the files it will write. Nothing is written until every
// check passes.
struct MixPlan
{
    parlohost::Session session;
    std::vector<juce::File> inputs;
    double rate = 0.0;
    juce::File outDir;
    std::vector<juce::File> targets;   // one per track, then mix.wav
    juce::File stateFile, picture;
    int64_t totalSamples = 0;
    std::vector<std::string> warnings; // for the person, before the mix starts
};

bool planMix (const MixOptions& o, MixPlan& plan, juce::String& error)
{
    auto& session = plan.session;
    const auto cwd = juce::File::getCurrentWorkingDirectory();
    if (! o.sessionFile.empty())
    {
        if (! parlohost::Session::fromSessionFile (cwd.getChildFile (o.sessionFile), session, error))
            return false;
    }
    else
    {
        juce::StringArray paths;
        for (const auto& f : o.files)
            paths.add (f);
        if (! parlohost::Session::fromFiles (paths, session, error))
            return false;
    }
    plan.warnings = session.warnings;

    if (session.tracks.size() < 2)
    {
        error = "Parlo mixes two or more mics, one file per person; it was given one.";
        return false;
    }

    // Every input, by identity: an output, the state or the picture is compared with them by what
    // the path leads to, not by how it is spelt (links, "..", another spelling of one folder).
    std::vector<std::pair<FileIdentity, juce::File>> inputs;
    std::set<const parlohost::SessionAudio*> distinct;
    for (const auto& track : session.tracks)
    {
        for (const auto& region : track.regions)
        {
            if (! distinct.insert (region.audio.get()).second)
                continue;
            if (const auto* file = dynamic_cast<const parlohost::FileAudio*> (region.audio.get()))
            {
                plan.inputs.push_back (file->file);
                if (const auto id = identityOf (file->file))
                    inputs.emplace_back (*id, file->file);
            }
            if (region.audio->numChannels > 2)
                plan.warnings.push_back ("'" + region.audio->name + "' has " + std::to_string (region.audio->numChannels)
                                         + " channels; its track plays the first two.");
            if (plan.rate == 0.0)
                plan.rate = region.audio->sampleRate;
            else if (std::abs (region.audio->sampleRate - plan.rate) > 0.5)
            {
                error = "The files have different sample rates (" + juce::String (plan.rate) + " Hz and "
                        + juce::String (region.audio->sampleRate) + " Hz); convert them to one rate first.";
                return false;
            }
        }
    }
    auto inputAt = [&inputs] (const juce::File& file) -> const juce::File*
    {
        if (const auto id = identityOf (file))
            for (const auto& [inputId, input] : inputs)
                if (inputId == *id)
                    return &input;
        return nullptr;
    };

    plan.outDir = cwd.getChildFile (o.outDir);
    if (const auto* input = inputAt (plan.outDir))
    {
        error = "The output folder '" + plan.outDir.getFullPathName() + "' is the input file '" + input->getFullPathName() + "'.";
        return false;
    }
    if (const auto kind = kindOf (plan.outDir); kind == PathKind::regularFile || kind == PathKind::other)
    {
        error = "The output folder '" + plan.outDir.getFullPathName() + "' is a file.";
        return false;
    }

    std::set<juce::String> names;
    for (size_t t = 0; t < session.tracks.size(); ++t)
    {
        auto name = juce::File::createLegalFileName (juce::String::fromUTF8 (session.tracks[t].name.value_or ("").c_str()));
        if (name.isEmpty())
            name = "track " + juce::String ((int) t + 1);
        if (name.equalsIgnoreCase ("mix"))
        {
            error = "The track '" + name + "' would be written to mix.wav, where the sum of all tracks goes; rename the input"
                    " or name the track in a session file.";
            return false;
        }
        if (! names.insert (name.toLowerCase()).second)
        {
            error = "Two tracks would be written to the same file '" + name + ".wav'; rename one of the inputs.";
            return false;
        }
        plan.targets.push_back (plan.outDir.getChildFile (name + ".wav"));
    }
    plan.targets.push_back (plan.outDir.getChildFile ("mix.wav"));
    for (const auto& target : plan.targets)
    {
        if (const auto* input = inputAt (target))
        {
            error = "Writing '" + target.getFullPathName() + "' would overwrite the input '" + input->getFullPathName()
                    + "'; choose another --out folder.";
            return false;
        }
        if (kindOf (target) == PathKind::folder)
        {
            error = "'" + target.getFullPathName() + "' is a folder, so the track cannot be written there.";
            return false;
        }
    }

    // Lead marks name tracks; a name that matches none is a slip worth a word, not silence.
    for (const auto& lead : o.leads)
    {
        const bool known = std::any_of (session.tracks.begin(), session.tracks.end(), [&lead] (const parlohost::TrackSpec& t)
        {
            return t.name.has_value() && liltara::cleanName (*t.name) == lead;
        });
        if (! known)
        {
            juce::StringArray trackNames;
            for (const auto& t : session.tracks)
                if (t.name.has_value())
                    trackNames.add ("'" + juce::String::fromUTF8 (t.name->c_str()) + "'");
            error = "There is no track called '" + juce::String::fromUTF8 (lead.c_str()) + "' to mark as a lead; the tracks are "
                    + trackNames.joinIntoString (", ") + ".";
            return false;
        }
    }

    for (const auto& track : session.tracks)
        for (const auto& region : track.regions)
        {
            const double length = (double) region.audio->numSamples / region.audio->sampleRate;
            const double duration = region.duration >= 0.0 ? region.duration : std::max (0.0, length - region.offset);
            plan.totalSamples = std::max (plan.totalSamples, (int64_t) std::ceil ((region.start + duration) * plan.rate));
        }

    auto checkOwnFile = [&] (const juce::File& file, const juce::String& what) -> bool
    {
        const auto path = file.getFullPathName();
        if (const auto* input = inputAt (file))
        {
            error = what + " '" + path + "' is the input '" + input->getFullPathName() + "'; choose another file.";
            return false;
        }
        for (const auto& target : plan.targets)
            if (identityOf (file).has_value() ? identityOf (file) == identityOf (target) : file == target)
            {
                error = what + " '" + path + "' is one of the mixed tracks; choose another file.";
                return false;
            }
        switch (kindOf (file))
        {
            case PathKind::folder: error = "'" + path + "' is a folder; " + what.toLowerCase() + " must be a file."; return false;
            case PathKind::other: error = "'" + path + "' is not a regular file (a device or a pipe); " + what.toLowerCase() + " must be one."; return false;
            default: return true;
        }
    };
    if (! o.stateFile.empty())
    {
        plan.stateFile = cwd.getChildFile (o.stateFile);
        if (! checkOwnFile (plan.stateFile, "The state file"))
            return false;
    }
    if (! o.picture.empty())
    {
        plan.picture = cwd.getChildFile (o.picture);
        if (! checkOwnFile (plan.picture, "The picture"))
            return false;
        if (plan.picture == plan.stateFile || (identityOf (plan.picture).has_value() && identityOf (plan.picture) == identityOf (plan.stateFile)))
        {
            error = "The picture and the state file are the same file '" + plan.picture.getFullPathName() + "'.";
            return false;
        }
    }

    // Room on the disk for every output, before hours of work are done for nothing.
    const int bytesPerSample = o.floatOutput ? 4 : 3;
    int64_t channels = 0;
    for (const auto& track : session.tracks)
    {
        int c = 1;
        for (const auto& region : track.regions)
            c = std::max (c, std::min (2, region.audio->numChannels));
        channels += c;
    }
    channels += 2;
    const auto needed = channels * plan.totalSamples * bytesPerSample;
    const auto available = bytesFreeFor (plan.outDir);
    if (available > 0 && needed > available)
    {
        error = "The tracks and the mix need about " + juce::File::descriptionOfSizeInBytes (needed) + ", but the disk of '"
                + plan.outDir.getFullPathName() + "' has " + juce::File::descriptionOfSizeInBytes (available) + " free.";
        return false;
    }
    return true;
}

//==============================================================================
// Step 2: what the command line asks of the document, over what a state file brought.
void applyOptions (const MixOptions& o, liltara::LiltDocumentController& dc)
{
    auto s = dc.getSettings();
    if (o.range) s.range2 = *o.range;
    if (o.between) s.idle2 = *o.between;
    if (o.threshold) s.threshold = *o.threshold;
    if (o.fade) s.release2 = *o.fade;
    if (o.removeBleed) s.bleedOn = true;
    dc.setSettings (s);
    for (const auto& lead : o.leads)
        dc.setLead (lead, true);
}

//==============================================================================
// Step 4: every track rendered block by block, as a workstation bounces a project, on a fixed
// set of workers; after each chunk of blocks the tracks and their sum are written.
struct RenderOutcome
{
    float mixPeak = 0.0f;
    double seconds = 0.0;
};

using OutputFiles = std::vector<std::unique_ptr<OutputFile>>;

/** The mix has as many channels as the widest track (one or two). */
int mixChannelsOf (parlohost::SessionHost& host)
{
    int channels = 1;
    for (int t = 0; t < host.numTracks(); ++t)
        channels = std::max (channels, host.channelsOf (t));
    return channels;
}

/** The files the tracks and the mix are written to, under temporary names: made before the long
    work starts, so a folder that cannot take them is known at once. */
bool openOutputs (parlohost::SessionHost& host, const MixPlan& plan, const MixOptions& o, OutputFiles& files, juce::String& error)
{
    for (int t = 0; t < host.numTracks(); ++t)
        files.push_back (std::make_unique<OutputFile> (plan.targets[(size_t) t], plan.rate, host.channelsOf (t), o.floatOutput));
    files.push_back (std::make_unique<OutputFile> (plan.targets.back(), plan.rate, mixChannelsOf (host), o.floatOutput));
    for (auto& f : files)
        if (! f->ok())
        {
            error = "'" + f->finalFile.getFullPathName() + "' cannot be written (" + f->reason() + ").";
            return false;
        }
    return true;
}

bool renderAll (parlohost::SessionHost& host, const MixPlan& plan, const MixOptions& o, OutputFiles& files,
                const std::function<void (const std::string&)>& progress, RenderOutcome& outcome, juce::String& error)
{
    const auto started = Clock::now();
    const int blockSize = std::max (16, o.blockSize);
    host.prepare (plan.rate, blockSize, o.realtime);

    const int numTracks = host.numTracks();
    const int mixChannels = mixChannelsOf (host);

    const int chunkSamples = blockSize * 16;
    std::vector<juce::AudioBuffer<float>> chunks;
    for (int t = 0; t < numTracks; ++t)
        chunks.emplace_back (host.channelsOf (t), chunkSamples);
    juce::AudioBuffer<float> mixChunk (mixChannels, chunkSamples);

    int64_t position = 0;
    int length = (int) std::min<int64_t> (chunkSamples, plan.totalSamples);
    bool failed = false;
    int lastPercent = -1;

    // Runs on one worker while the others wait: writes the chunk every worker has rendered.
    auto writeChunk = [&]() noexcept
    {
        for (int t = 0; t < numTracks; ++t)
        {
            juce::AudioBuffer<float> whole (chunks[(size_t) t].getArrayOfWritePointers(), chunks[(size_t) t].getNumChannels(), length);
            files[(size_t) t]->write (whole, length);
        }
        mixChunk.clear();
        for (int t = 0; t < numTracks; ++t)
            for (int c = 0; c < mixChannels; ++c)
                mixChunk.addFrom (c, 0, chunks[(size_t) t], std::min (c, host.channelsOf (t) - 1), 0, length);
        outcome.mixPeak = std::max (outcome.mixPeak, mixChunk.getMagnitude (0, length));
        files.back()->write (mixChunk, length);

        for (auto& f : files)
            if (! f->ok() && ! failed)
            {
                error = "Writing '" + f->finalFile.getFullPathName() + "' failed (" + f->reason() + "); nothing was written.";
                failed = true;
            }

        const int percent = (int) (100 * (position + length) / std::max<int64_t> (1, plan.totalSamples));
        if (percent / 10 != lastPercent / 10)
        {
            lastPercent = percent;
            progress ("rendering: " + std::to_string (percent) + "%\n");
        }

        position += length;
        length = (int) std::min<int64_t> (chunkSamples, plan.totalSamples - position);
        if (failed)
            position = plan.totalSamples;
    };

    // Each track's processor renders on one worker only, block by block.
    const int workers = std::clamp ((int) std::thread::hardware_concurrency(), 1, std::max (1, std::min (numTracks, 4)));
    std::barrier sync (workers, writeChunk);
    auto work = [&] (int worker)
    {
        juce::AudioBuffer<float> block;
        while (position < plan.totalSamples)
        {
            for (int t = worker; t < numTracks; t += workers)
            {
                auto& chunk = chunks[(size_t) t];
                for (int done = 0; done < length; done += blockSize)
                {
                    const int n = std::min (blockSize, length - done);
                    block.setDataToReferTo (chunk.getArrayOfWritePointers(), chunk.getNumChannels(), done, n);
                    block.clear();
                    host.renderBlock (t, block, position + done);
                }
            }
            sync.arrive_and_wait();
        }
    };

    if (plan.totalSamples > 0)
    {
        std::vector<std::thread> helpers;
        for (int w = 1; w < workers; ++w)
            helpers.emplace_back (work, w);
        work (0);
        for (auto& h : helpers)
            h.join();
    }
    if (failed)
        return false;

    for (auto& f : files)
        if (! f->finish())
        {
            error = "Writing '" + f->finalFile.getFullPathName() + "' failed (" + f->reason() + "); nothing was written.";
            return false;
        }
    outcome.seconds = since (started);
    return true;
}

//==============================================================================
// Step 5: what was done, for the person who ran it.
void summarise (std::ostream& out, const MixPlan& plan, const lilt::Lilts& lilts, const lilt::BleedPlan* bleed,
                const std::string& autoSentence, const RenderOutcome& rendered, double readingSeconds, double analysingSeconds)
{
    if (! autoSentence.empty())
        out << autoSentence << "\n";

    const auto& s = lilts.settings;
    out << "mixed " << plan.session.tracks.size() << " mics, " << clockTime ((double) plan.totalSamples / plan.rate) << " at "
        << juce::String (plan.rate).toStdString() << " Hz\n";
    size_t nameWidth = 4;
    for (const auto& lane : lilts.lanes)
        nameWidth = std::max (nameWidth, lane.name.size());
    for (size_t i = 0; i < lilts.lanes.size(); ++i)
    {
        const auto& lane = lilts.lanes[i];
        int64_t heard = 0, talking = 0;
        for (size_t j = 0; j < lane.levels.size(); ++j)
        {
            if (lane.levels[j] > -199.0f)
            {
                ++heard;
                talking += j < lane.speaking.size() && lane.speaking[j] != 0 ? 1 : 0;
            }
        }
        out << "  " << std::left << std::setw ((int) nameWidth) << lane.name << "  talks "
            << std::right << std::setw (3) << (heard > 0 ? (int) std::lround (100.0 * (double) talking / (double) heard) : 0) << "%"
            << (lane.lead ? "  (lead)" : "") << "\n";
    }
    out << "settings: turn down others " << oneDecimal (s.range2) << " dB, between talkers " << oneDecimal (s.idle2)
        << " dB, speech starts at " << oneDecimal (s.threshold) << " dB, fade " << (int) std::lround (s.release2)
        << " ms, bleed removal " << (s.bleedOn ? "on" : "off") << "\n";
    if (bleed != nullptr && ! bleed->links.empty())
    {
        out << "bleed paths:\n";
        for (const auto& link : bleed->links)
            out << "  " << link.from << " in " << link.to << ": " << oneDecimal (link.leakDb) << " dB, "
                << juce::String ((double) link.delayMs, 2).toStdString() << " ms\n";
    }
    else if (bleed != nullptr)
    {
        out << "bleed paths: none found\n";
    }
    if (rendered.mixPeak > 1.0f)
        out << "note: mix.wav peaks at " << oneDecimal (20.0f * std::log10 (rendered.mixPeak)) << " dBFS and clips; lower the tracks before summing\n";
    out << "took: reading " << seconds (readingSeconds) << ", analysing " << seconds (analysingSeconds)
        << ", rendering " << seconds (rendered.seconds) << "\n";
    out << "wrote " << plan.targets.size() << " files to " << plan.outDir.getFullPathName() << "\n";
}
} // namespace

int mix (const MixOptions& o, std::ostream& out, std::ostream& err)
{
    auto fail = [&] (const juce::String& sentence)
    {
        err << "parlo: " << sentence << "\n";
        return 1;
    };
    auto progress = [&] (const std::string& line)
    {
        if (! o.quiet)
            err << line << std::flush;
    };

    MixPlan plan;
    juce::String error;
    if (! planMix (o, plan, error))
        return fail (error);
    auto warn = [&] (const std::string& sentence) { err << "parlo: warning: " << sentence << "\n"; };

    // A state file is read only if it is one; anything else is left as it is.
    juce::MemoryBlock archive;
    if (plan.stateFile != juce::File() && plan.stateFile.existsAsFile() && plan.stateFile.getSize() > 0
        && ! readSmallFile (plan.stateFile, 1048576, "The state file", archive, error))
        return fail (error);

    // Step 3: the document, analysed on the host's own clock (as fast as the jobs run).
    const auto started = Clock::now();
    std::vector<std::string> notes = plan.warnings;
    parlohost::HostOptions hostOptions;
    hostOptions.engine = liltplugin::userContext (&notes);
    hostOptions.ownClock = true;
    parlohost::SessionHost host (std::move (hostOptions));
    host.open (plan.session);
    auto& dc = host.controller();

    if (! archive.isEmpty())
    {
        if (! host.restoreArchive (archive))
            return fail ("The state file '" + plan.stateFile.getFullPathName()
                         + "' is not a Parlo state, or was written by a newer Parlo; it is left as it is.");
        for (const auto& note : dc.getRestoreNotes())
            notes.push_back (note + " (" + plan.stateFile.getFullPathName().toStdString() + ")");
    }
    applyOptions (o, dc);
    for (const auto& note : notes)
        warn (note);

    // Every output can be written before the long work starts: the folders of the state and the
    // picture take files, and the tracks and the mix are opened under temporary names.
    for (const auto& [file, what] : { std::pair (plan.stateFile, "state file"), std::pair (plan.picture, "picture") })
    {
        if (file == juce::File())
            continue;
        if (! canWriteBeside (file))
            return fail ("The " + juce::String (what) + " '" + file.getFullPathName() + "' cannot be written (its folder does not exist or takes no files).");
    }
    if (! plan.outDir.isDirectory() && ! plan.outDir.createDirectory())
        return fail ("The output folder '" + plan.outDir.getFullPathName() + "' cannot be created.");
    OutputFiles files;
    if (! openOutputs (host, plan, o, files, error))
        return fail (error);

    double readingSeconds = -1.0;
    int lastReported = -1;
    const bool analysed = host.analyse ([&] (const parlohost::SessionHost::Progress& p)
    {
        if (p.analysed != lastReported)
        {
            lastReported = p.analysed;
            progress ("reading: " + std::to_string (p.analysed) + " of " + std::to_string (p.tracks) + " mics\n");
        }
        if (readingSeconds < 0.0 && p.tracks > 0 && p.analysed == p.tracks)
        {
            readingSeconds = since (started);
            progress ("analysing: who talks when" + std::string (dc.getSettings().bleedOn ? ", bleed and arrival times\n" : " and arrival times\n"));
        }
    }, error);
    if (! analysed)
        return fail (error);
    if (readingSeconds < 0.0)
        readingSeconds = since (started);

    // Auto fills only what the person did not give, and leaves the saved defaults alone.
    std::string autoSentence;
    if (o.autoSettings)
    {
        const auto lilts = dc.getLilts();
        if (lilts == nullptr || lilts->lanes.empty())
            return fail ("No audio could be analysed in the given files.");
        auto choice = liltauto::choose (*lilts, dc.getSettings());
        if (o.range)
            choice.settings.range2 = *o.range;
        if (o.threshold)
            choice.settings.threshold = *o.threshold;
        if (o.between)
            choice.settings.idle2 = *o.between;
        if (o.fade)
            choice.settings.release2 = *o.fade;
        dc.setSettings (choice.settings);
        autoSentence = liltauto::sentence (choice, o.range.has_value(), o.threshold.has_value());
        if (! host.analyse ({}, error))
            return fail (error);
    }
    const double analysingSeconds = since (started) - readingSeconds;

    const auto snapshot = dc.snapshot();
    if (snapshot.lilts == nullptr || snapshot.lilts->lanes.empty())
        return fail ("No audio could be analysed in the given files.");
    if (snapshot.lilts->cut)
        warn ("the session is longer than 24 hours; beyond 24:00:00 every mic plays at unity gain.");

    std::vector<std::pair<juce::File, juce::File>> commits;
    juce::File pictureTemp;
    if (plan.picture != juce::File())
    {
        pictureTemp = temporaryBeside (plan.picture);
        if (! writeEditorPicture (host.processor (0), pictureTemp, o.dark, error))
        {
            pictureTemp.deleteFile();
            return fail (error);
        }
        commits.emplace_back (pictureTemp, plan.picture);
    }

    RenderOutcome rendered;
    const bool renderedAll = renderAll (host, plan, o, files, progress, rendered, error);
    if (! renderedAll)
    {
        pictureTemp.deleteFile();
        return fail (error);
    }
    for (const auto& f : files)
        commits.emplace_back (f->tempFile, f->finalFile);

    // The state goes in place together with the tracks and the mix: all of them or none.
    if (plan.stateFile != juce::File())
    {
        const auto stored = host.storeArchive();
        const auto stateTemp = temporaryBeside (plan.stateFile);
        juce::String why;
        if (stored.isEmpty() || ! writeFileSafely (stateTemp, stored, why))
        {
            pictureTemp.deleteFile();
            return fail ("The state file '" + plan.stateFile.getFullPathName() + "' cannot be written (" + why + "); nothing was written.");
        }
        commits.emplace_back (stateTemp, plan.stateFile);
    }
    if (! commitTogether (commits, error))
        return fail (error);
    if (plan.picture != juce::File())
        progress ("picture: " + plan.picture.getFullPathName().toStdString() + "\n");

    summarise (out, plan, *snapshot.lilts, snapshot.bleed.get(), autoSentence, rendered, readingSeconds, analysingSeconds);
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
