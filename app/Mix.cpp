#include "app/Mix.h"

#include "analysis/LiltShaping.h"
#include "app/Commands.h"
#include "app/Picture.h"
#include "family/FamilyPreferences.h"
#include "ara/LiltDocumentController.h"
#include "host/HostClock.h"
#include "host/SessionHost.h"
#include "plugin/AutoSettings.h"
#include "plugin/PluginProcessor.h"

#include <chrono>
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
    "  --lead NAME         mark a lead mic, which wins close calls (repeatable)\n"
    "  --auto              choose the threshold and turn-down from the recordings\n"
    "  --state FILE        read the document's settings and lead marks from FILE before the\n"
    "                      run (when it exists) and store them there afterwards\n"
    "  --format 24|float   sample format of the written files (default 24-bit)\n"
    "  --picture FILE.png  also write a picture of the first track's window\n"
    "  --dark              draw the picture in the dark theme\n"
    "  --realtime          render through the real-time path, as a live host would\n"
    "  --quiet             no progress on standard error\n"
    "  --help              this text\n";

namespace
{
bool parseNumber (const std::string& text, float& value)
{
    const auto number = family::parseNumber (juce::String (text));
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

/** Writes one output file under a temporary name; commit() renames it into place. */
class OutputFile
{
public:
    OutputFile (const juce::File& target, double rate, int channels, bool floatFormat)
        : finalFile (target), tempFile (target.getSiblingFile ("." + target.getFileName() + ".partial"))
    {
        tempFile.deleteFile();
        auto stream = std::make_unique<juce::FileOutputStream> (tempFile);
        if (! stream->openedOk())
            return;
        stream->setPosition (0);
        stream->truncate();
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
        if (! committed)
            tempFile.deleteFile();
    }

    bool ok() const { return writer != nullptr && ! failed; }

    void write (const juce::AudioBuffer<float>& buffer, int numSamples)
    {
        if (ok() && (! writer->writeFromAudioSampleBuffer (buffer, 0, numSamples) || streamPointer->getStatus().failed()))
            failed = true;
    }

    bool commit()
    {
        if (! ok())
            return false;
        writer->flush();
        const bool streamOk = streamPointer->getStatus().wasOk();
        writer.reset(); // writes the header
        if (! streamOk || ! tempFile.existsAsFile())
            return false;
        committed = tempFile.moveFileTo (finalFile);
        return committed;
    }

    juce::File finalFile, tempFile;

private:
    std::unique_ptr<juce::AudioFormatWriter> writer;
    juce::FileOutputStream* streamPointer = nullptr;
    bool failed = false, committed = false;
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

    struct Limit
    {
        const char* option;
        std::optional<float>* target;
        float lo, hi;
        const char* unit;
    };
    const Limit limits[] = {
        { "--range", &o.range, 3.0f, 24.0f, "dB" },
        { "--between", &o.between, -24.0f, 0.0f, "dB" },
        { "--threshold", &o.threshold, 4.0f, 24.0f, "dB" },
        { "--fade", &o.fade, 100.0f, 2000.0f, "ms" },
    };

    for (size_t i = 0; i < args.size(); ++i)
    {
        const auto& a = args[i];
        std::string value;

        if (a == "--help" || a == "-h")
        {
            o.help = true;
            return true;
        }

        const auto limit = std::find_if (std::begin (limits), std::end (limits), [&] (const Limit& l) { return a == l.option; });
        if (limit != std::end (limits))
        {
            float v = 0.0f;
            if (! needValue (i, value))
                return false;
            if (! parseNumber (value, v) || v < limit->lo || v > limit->hi)
            {
                error = std::string ("The option ") + limit->option + " takes a number from " + juce::String (limit->lo).toStdString()
                        + " to " + juce::String (limit->hi).toStdString() + " " + limit->unit + ", not '" + value + "'.";
                return false;
            }
            *limit->target = v;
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

    //==========================================================================
    // The session and its checks: nothing is written until all of them pass.
    parlohost::Session session;
    juce::String error;
    if (! o.sessionFile.empty())
    {
        if (! parlohost::Session::fromSessionFile (juce::File::getCurrentWorkingDirectory().getChildFile (o.sessionFile), session, error))
            return fail (error);
    }
    else
    {
        juce::StringArray paths;
        for (const auto& f : o.files)
            paths.add (f);
        if (! parlohost::Session::fromFiles (paths, session, error))
            return fail (error);
    }

    if (session.tracks.size() < 2)
        return fail ("Parlo mixes two or more mics, one file per person; it was given one.");

    std::set<const parlohost::SessionAudio*> distinct;
    std::vector<juce::File> inputs;
    double rate = 0.0;
    for (const auto& track : session.tracks)
    {
        for (const auto& region : track.regions)
        {
            if (! distinct.insert (region.audio.get()).second)
                continue;
            const auto* file = dynamic_cast<const parlohost::FileAudio*> (region.audio.get());
            if (file != nullptr)
                inputs.push_back (file->file);
            if (rate == 0.0)
                rate = region.audio->sampleRate;
            else if (std::abs (region.audio->sampleRate - rate) > 0.5)
                return fail ("The files have different sample rates (" + juce::String (rate) + " Hz and "
                             + juce::String (region.audio->sampleRate) + " Hz); convert them to one rate first.");
        }
    }

    const auto outDir = juce::File::getCurrentWorkingDirectory().getChildFile (o.outDir);
    for (const auto& input : inputs)
        if (input == outDir)
            return fail ("The output folder '" + outDir.getFullPathName() + "' is one of the input files.");
    if (outDir.existsAsFile())
        return fail ("The output folder '" + outDir.getFullPathName() + "' is a file.");

    std::vector<juce::File> targets;
    std::set<juce::String> names;
    for (size_t t = 0; t < session.tracks.size(); ++t)
    {
        const auto name = juce::File::createLegalFileName (juce::String (session.tracks[t].name.value_or ("track " + std::to_string (t + 1))));
        if (name.isEmpty() || name.equalsIgnoreCase ("mix") || ! names.insert (name.toLowerCase()).second)
            return fail ("Two tracks would be written to the same file '" + name + ".wav' (or to mix.wav); rename one of the inputs.");
        targets.push_back (outDir.getChildFile (name + ".wav"));
    }
    targets.push_back (outDir.getChildFile ("mix.wav"));
    for (const auto& target : targets)
        for (const auto& input : inputs)
            if (target == input)
                return fail ("Writing '" + target.getFullPathName() + "' would overwrite an input; choose another --out folder.");

    if (! outDir.isDirectory() && ! outDir.createDirectory())
        return fail ("The output folder '" + outDir.getFullPathName() + "' cannot be created.");

    //==========================================================================
    // The document, analysed on the host's own clock (as fast as the jobs run).
    const auto started = Clock::now();
    parlohost::hostclock::install (juce::Time::getMillisecondCounter());
    struct ClockGuard { ~ClockGuard() { parlohost::hostclock::uninstall(); } } clockGuard;

    parlohost::SessionHost host;
    host.open (session);
    auto& dc = host.controller();

    const auto stateFile = o.stateFile.empty() ? juce::File() : juce::File::getCurrentWorkingDirectory().getChildFile (o.stateFile);
    if (stateFile.existsAsFile())
    {
        juce::MemoryBlock archive;
        if (! stateFile.loadFileAsData (archive) || ! host.restoreArchive (archive))
            return fail ("The state file '" + stateFile.getFullPathName() + "' could not be read.");
    }

    if (o.range) dc.range2 = *o.range;
    if (o.between) dc.idle2 = *o.between;
    if (o.threshold) dc.threshold = *o.threshold;
    if (o.fade) dc.release2 = *o.fade;
    if (o.removeBleed) dc.bleedOn = true;
    if (! o.leads.empty())
    {
        const juce::ScopedLock sl (dc.favouredLock);
        for (const auto& lead : o.leads)
            dc.favoured.insert (lead);
    }
    ++dc.settingsGeneration;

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
            progress ("analysing: who talks when" + std::string (dc.bleedOn.load() ? ", bleed and arrival times\n" : " and arrival times\n"));
        }
    }, error);
    if (! analysed)
        return fail (error);
    if (readingSeconds < 0.0)
        readingSeconds = since (started);

    std::string autoSentence;
    if (o.autoSettings)
    {
        autoSentence = host.processor (0).autoSettings();
        if (! host.analyse ({}, error))
            return fail (error);
    }
    const double analysingSeconds = since (started) - readingSeconds;

    std::shared_ptr<const lilt::Lilts> lilts;
    std::shared_ptr<const lilt::BleedPlan> plan;
    {
        const juce::ScopedLock sl (dc.resultsLock);
        lilts = dc.currentLilts;
        plan = dc.currentBleed;
    }
    if (lilts == nullptr || lilts->lanes.empty())
        return fail ("No audio could be analysed in the given files.");

    if (! o.picture.empty())
    {
        const auto png = juce::File::getCurrentWorkingDirectory().getChildFile (o.picture);
        for (const auto& input : inputs)
            if (input == png)
                return fail ("Writing the picture '" + png.getFullPathName() + "' would overwrite an input.");
        if (! writeEditorPicture (host.processor (0), png, o.dark, error))
            return fail (error);
        progress ("picture: " + png.getFullPathName().toStdString() + "\n");
    }

    //==========================================================================
    // Render every track block by block, as a workstation bounces a project.
    const auto renderStarted = Clock::now();
    int64_t totalSamples = 0;
    for (const auto& track : session.tracks)
        for (const auto& region : track.regions)
        {
            const double length = (double) region.audio->numSamples / region.audio->sampleRate;
            const double duration = region.duration >= 0.0 ? region.duration : std::max (0.0, length - region.offset);
            totalSamples = std::max (totalSamples, (int64_t) std::ceil ((region.start + duration) * rate));
        }

    const int blockSize = std::max (16, o.blockSize);
    host.prepare (rate, blockSize, o.realtime);

    const int numTracks = host.numTracks();
    int mixChannels = 1;
    std::vector<std::unique_ptr<OutputFile>> files;
    for (int t = 0; t < numTracks; ++t)
    {
        mixChannels = std::max (mixChannels, host.channelsOf (t));
        files.push_back (std::make_unique<OutputFile> (targets[(size_t) t], rate, host.channelsOf (t), o.floatOutput));
    }
    files.push_back (std::make_unique<OutputFile> (targets.back(), rate, mixChannels, o.floatOutput));
    for (auto& f : files)
        if (! f->ok())
            return fail ("'" + f->finalFile.getFullPathName() + "' cannot be written.");

    // The tracks render in chunks of blocks, split between two threads (each track's processor
    // on one thread at a time, block by block as a workstation bounces); the mix is summed and
    // written after each chunk.
    const int chunkBlocks = 16;
    std::vector<juce::AudioBuffer<float>> chunks;
    for (int t = 0; t < numTracks; ++t)
        chunks.emplace_back (host.channelsOf (t), blockSize * chunkBlocks);
    juce::AudioBuffer<float> mixChunk (mixChannels, blockSize * chunkBlocks);

    auto renderTracks = [&] (int first, int64_t from, int length)
    {
        juce::AudioBuffer<float> block;
        for (int t = first; t < numTracks; t += 2)
        {
            auto& chunk = chunks[(size_t) t];
            for (int done = 0; done < length; done += blockSize)
            {
                const int n = std::min (blockSize, length - done);
                block.setDataToReferTo (chunk.getArrayOfWritePointers(), chunk.getNumChannels(), done, n);
                block.clear();
                host.renderBlock (t, block, from + done);
            }
            juce::AudioBuffer<float> whole (chunk.getArrayOfWritePointers(), chunk.getNumChannels(), length);
            files[(size_t) t]->write (whole, length);
        }
    };

    float mixPeak = 0.0f;
    int lastPercent = -1;
    for (int64_t position = 0; position < totalSamples; position += (int64_t) blockSize * chunkBlocks)
    {
        const int length = (int) std::min<int64_t> ((int64_t) blockSize * chunkBlocks, totalSamples - position);
        std::thread second (renderTracks, 1, position, length);
        renderTracks (0, position, length);
        second.join();

        mixChunk.clear();
        for (int t = 0; t < numTracks; ++t)
            for (int c = 0; c < mixChannels; ++c)
                mixChunk.addFrom (c, 0, chunks[(size_t) t], std::min (c, host.channelsOf (t) - 1), 0, length);
        mixPeak = std::max (mixPeak, mixChunk.getMagnitude (0, length));
        files.back()->write (mixChunk, length);

        for (auto& f : files)
            if (! f->ok())
                return fail ("Writing '" + f->finalFile.getFullPathName() + "' failed (is the disk full?).");

        const int percent = (int) (100 * (position + length) / std::max<int64_t> (1, totalSamples));
        if (percent / 10 != lastPercent / 10)
        {
            lastPercent = percent;
            progress ("rendering: " + std::to_string (percent) + "%\n");
        }
    }

    for (auto& f : files)
        if (! f->commit())
            return fail ("Writing '" + f->finalFile.getFullPathName() + "' failed (is the disk full?).");
    const double renderingSeconds = since (renderStarted);

    if (stateFile != juce::File())
    {
        const auto archive = host.storeArchive();
        if (archive.isEmpty() || ! stateFile.replaceWithData (archive.getData(), archive.getSize()))
            return fail ("The state file '" + stateFile.getFullPathName() + "' could not be written.");
    }

    //==========================================================================
    // Summary.
    if (! autoSentence.empty())
        out << autoSentence << "\n";

    std::vector<std::vector<char>> speaking;
    {
        auto lanes = lilts->lanes;
        lilt::computeLilts (lanes, lilts->settings, &speaking);
    }

    const auto& s = lilts->settings;
    out << "mixed " << numTracks << " mics, " << clockTime ((double) totalSamples / rate) << " at "
        << juce::String (rate).toStdString() << " Hz\n";
    size_t nameWidth = 4;
    for (const auto& lane : lilts->lanes)
        nameWidth = std::max (nameWidth, lane.name.size());
    for (size_t i = 0; i < lilts->lanes.size(); ++i)
    {
        const auto& lane = lilts->lanes[i];
        int64_t heard = 0, talking = 0;
        for (size_t j = 0; j < lane.levels.size(); ++j)
        {
            if (lane.levels[j] > -199.0f)
            {
                ++heard;
                talking += i < speaking.size() && speaking[i][j] != 0 ? 1 : 0;
            }
        }
        out << "  " << std::left << std::setw ((int) nameWidth) << lane.name << "  talks "
            << std::right << std::setw (3) << (heard > 0 ? (int) std::lround (100.0 * (double) talking / (double) heard) : 0) << "%"
            << (lane.lead ? "  (lead)" : "") << "\n";
    }
    out << "settings: turn down others " << oneDecimal (s.range2) << " dB, between talkers " << oneDecimal (s.idle2)
        << " dB, speech starts at " << oneDecimal (s.threshold) << " dB, fade " << (int) std::lround (s.release2)
        << " ms, bleed removal " << (s.bleedOn ? "on" : "off") << "\n";
    if (plan != nullptr && ! plan->links.empty())
    {
        out << "bleed paths:\n";
        for (const auto& link : plan->links)
            out << "  " << link.from << " in " << link.to << ": " << oneDecimal (link.leakDb) << " dB, "
                << juce::String ((double) link.delayMs, 2).toStdString() << " ms\n";
    }
    else if (plan != nullptr)
    {
        out << "bleed paths: none found\n";
    }
    if (mixPeak > 1.0f)
        out << "note: mix.wav peaks at " << oneDecimal (20.0f * std::log10 (mixPeak)) << " dBFS and clips; lower the tracks before summing\n";
    out << "took: reading " << seconds (readingSeconds) << ", analysing " << seconds (analysingSeconds)
        << ", rendering " << seconds (renderingSeconds) << "\n";
    out << "wrote " << (numTracks + 1) << " files to " << outDir.getFullPathName() << "\n";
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
