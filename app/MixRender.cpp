/*
 * Renders the tracks into memory chunk by chunk, sums each chunk into the mix, and either writes
 * the files at once or holds the tracks for a second pass of gains and limiting. prepareMeasures
 * has to run before renderMix: it gives the music players their ducking curve and sets up the
 * meters the first pass feeds. renderMix then prepares the host, runs FirstPass and, when the
 * outputs take two passes, levelAndLimit. The passes share outputs.pass1 for the audio,
 * MixMeasures for what was heard and RenderOutcome for the numbers reported later.
 */
#include "app/MixRender.h"

#include "app/LiveTracks.h"
#include "app/MixChannels.h"
#include "app/MixText.h"
#include "dsp/MusicDucker.h"
#include "dsp/RumbleFilter.h"

#include <algorithm>
#include <barrier>
#include <thread>

namespace parloapp
{
namespace
{
/** Which steps each track's person talks alone, from the lanes of the track's sequence. */
std::vector<std::vector<char>> soloStepsOf (parlohost::SessionHost& host, const lilt::Lilts& lilts)
{
    // One entry per host track, borrowed from lilts; null where no lane is found, and such a track
    // counts as not talking.
    std::vector<const lilt::Lane*> lanes;
    for (int t = 0; t < host.numTracks(); ++t)
    {
        const lilt::Lane* found = nullptr;
        // The search runs on after a match, so of several lanes with the same key the last one
        // wins.
        for (const auto& lane : lilts.lanes)
            if (lane.key == host.sequence (t))
                found = &lane;
        // Without a matching key the lane at the same index stands in, but only when there are as
        // many lanes as host tracks; with 3 lanes for 4 tracks the track stays without one.
        if (found == nullptr && (size_t) t < lilts.lanes.size() && lilts.lanes.size() == (size_t) host.numTracks())
            found = &lilts.lanes[(size_t) t];
        lanes.push_back (found);
    }
    // The longest lane sets the length of every row; a shorter lane counts as silent past its end.
    size_t steps = 0;
    for (const auto* lane : lanes)
        if (lane != nullptr)
            steps = std::max (steps, lane->speaking.size());
    std::vector<std::vector<char>> solo (lanes.size(), std::vector<char> (steps, 0));
    for (size_t j = 0; j < steps; ++j)
    {
        // who is meaningful only when talking ends at 1. Speaking flags 0, 0, 1 give talking 1 and
        // who 2, so solo[2][j] is set; flags 1, 0, 1 give talking 2 and no row is marked.
        int talking = 0, who = -1;
        for (size_t t = 0; t < lanes.size(); ++t)
            if (lanes[t] != nullptr && j < lanes[t]->speaking.size() && lanes[t]->speaking[j] != 0)
            {
                ++talking;
                who = (int) t;
            }
        if (talking == 1)
            solo[(size_t) who][j] = 1;
    }
    return solo;
}

/** Pass 1: every track rendered chunk by chunk on a fixed set of workers (each track's
    processor on one worker only); between chunks one worker writes what all of them rendered,
    sums the mix and feeds the meters while the others wait. */
class FirstPass
{
public:
    // Most arguments are kept by reference or pointer, so they have to outlive the pass. A chunk
    // is 16 blocks, so blocks of 512 give 8192 samples. mixChunk and highpass are sized from
    // members that therefore have to stay declared before them.
    FirstPass (const MixOptions& options, const MixPlan& mixPlan, TrackSource& source, LiveTracks* liveTracks, int samplesPerBlock,
               MixOutputs& files, MixMeasures& meters, Progress& progressToUse, RenderOutcome& outcomeToFill)
        : o (options), plan (mixPlan), tracks (source), live (liveTracks), blockSize (samplesPerBlock), chunkSamples (samplesPerBlock * 16),
          numTracks (source.numTracks()), mixChannels (mixPlan.mixChannels), outputs (files), measures (meters), progress (progressToUse),
          outcome (outcomeToFill), mixChunk (mixChannels, chunkSamples), highpass ((size_t) numTracks)
    {
        for (int t = 0; t < numTracks; ++t)
            chunks.emplace_back (tracks.channelsOf (t), chunkSamples);
        // These pointers go into the chunks' own memory, so every chunk exists before the first
        // pointer is taken and none may be resized afterwards.
        for (auto& chunk : chunks)
            for (int c = 0; c < writtenChannels (chunk.getNumChannels(), mixChannels); ++c)
                sidechain.push_back (chunk.getReadPointer (c));
        // --highpass: every mic's rumble filter, run by the worker that renders the mic.
        for (int t = 0; t < numTracks; ++t)
            highpass[(size_t) t].prepare (plan.rate, tracks.channelsOf (t), o.highpassHz);
        // The first chunk's length; writeChunk sets the later ones. With 150000 samples and chunks
        // of 65536 they are 65536, 65536 and 18928.
        length = (int) std::min<int64_t> (chunkSamples, plan.totalSamples);
    }

    // Uses one to four workers, no more than there are tracks or reported hardware threads; a
    // reported count of 0 still gives one. The calling thread is worker 0, so two tracks on eight
    // hardware threads start a single helper.
    bool run (juce::String& errorOut)
    {
        // Live instances read each other, so one worker plays them all in turn, block by block.
        workers = live != nullptr ? 1 : std::clamp ((int) std::thread::hardware_concurrency(), 1, std::max (1, std::min (numTracks, 4)));
        // The barrier runs writeChunk once per chunk, after every worker has arrived and before
        // any is released. That is why position, length and failed need no lock.
        std::barrier<Completion> sync (workers, Completion { this });
        if (plan.totalSamples > 0)
        {
            std::vector<std::thread> helpers;
            for (int w = 1; w < workers; ++w)
                helpers.emplace_back ([this, &sync, w] { work (w, sync); });
            // The barrier counts the calling thread too; without its share the helpers would wait
            // forever.
            work (0, sync);
            // The helpers hold a reference to sync, so they are joined before it goes out of
            // scope, and before error and failed are read.
            for (auto& h : helpers)
                h.join();
        }
        errorOut = error;
        return ! failed;
    }

private:
    // std::barrier requires a completion that cannot throw; an exception leaving writeChunk would
    // end the program.
    struct Completion
    {
        FirstPass* pass;
        void operator()() noexcept { pass->writeChunk(); }
    };

    /** Runs on one worker while the others wait: writes the chunk every worker has rendered. */
    void writeChunk() noexcept
    {
        for (int t = 0; t < numTracks; ++t)
        {
            // With two passes the workers have already put the chunk into pass1, and the files
            // wait for the second pass.
            if (! outputs.twoPasses())
                outputs.tracks[(size_t) t]->write (chunks[(size_t) t], length);
            // voices is empty unless voices are levelled, and then covers the host's mics only, so
            // the music tracks after them fall outside this test.
            if ((size_t) t < measures.voices.size())
                measures.voices[(size_t) t].process (chunks[(size_t) t].getArrayOfReadPointers(), length);
        }
        // The tracks are added on top of what is there, so the previous chunk has to go first.
        mixChunk.clear();
        // A mono track reaches both sides of a stereo mix: for c = 1 the source channel is min (1,
        // 0) = 0.
        for (int t = 0; t < numTracks; ++t)
            for (int c = 0; c < mixChannels; ++c)
                mixChunk.addFrom (c, 0, chunks[(size_t) t], std::min (c, tracks.channelsOf (t) - 1), 0, length);
        // The peak of the plain sum, before any gain or limiting of the second pass.
        outcome.mixPeak = std::max (outcome.mixPeak, mixChunk.getMagnitude (0, length));
        // Null unless there is a loudness target and the voices are not levelled; levelled voices
        // change the mix, so it is measured after pass 1 instead.
        if (measures.mix != nullptr)
            measures.mix->add (mixChunk.getArrayOfReadPointers(), length, sidechain.data());
        if (! outputs.twoPasses())
        {
            outputs.mix->write (mixChunk, length);
            if (outputs.mp3 != nullptr)
                outputs.mp3->write (mixChunk, length);
        }

        if (! failed)
            if (const auto why = outputs.firstError(); ! why.empty())
            {
                error = nothingWritten (why);
                failed = true;
            }

        progress.fraction ("rendering", (double) (position + length) / (double) std::max<int64_t> (1, plan.totalSamples));
        // The workers read position and length again once they are released, so all of them go on
        // with the same chunk. A failure moves position to the end, which makes them leave the
        // loop together and leaves none waiting at the barrier.
        position += length;
        length = (int) std::min<int64_t> (chunkSamples, plan.totalSamples - position);
        if (failed)
            position = plan.totalSamples;
    }

    // Goes through the blocks outside and the tracks inside, so every instance has reached the
    // same block before any goes on to the next. Each block is a view into its track's chunk, so
    // nothing is copied.
    void renderLive (juce::AudioBuffer<float>& block)
    {
        for (int done = 0; done < length; done += blockSize)
            for (int t = 0; t < numTracks; ++t)
            {
                auto& chunk = chunks[(size_t) t];
                block.setDataToReferTo (chunk.getArrayOfWritePointers(), chunk.getNumChannels(), done, std::min (blockSize, length - done));
                if (tracks.isMusic (t))
                    tracks.renderBlock (t, block, position + done);
                else
                    live->render (t, block, position + done);
            }
    }

    void renderTrack (int t, juce::AudioBuffer<float>& block)
    {
        auto& chunk = chunks[(size_t) t];
        for (int done = 0; done < length; done += blockSize)
        {
            // The last block may be shorter: a length of 10000 in blocks of 4096 gives 4096, 4096
            // and 1808.
            const int n = std::min (blockSize, length - done);
            block.setDataToReferTo (chunk.getArrayOfWritePointers(), chunk.getNumChannels(), done, n);
            // The chunk still holds the audio of the previous round, so each block starts from
            // silence.
            block.clear();
            tracks.renderBlock (t, block, position + done);
        }
    }

    // Each worker takes every workers-th track: with five tracks and two workers, 0, 2, 4 and 1,
    // 3. The split is the same for each chunk, because the rumble filters and track processors
    // carry state from one chunk to the next.
    void work (int worker, std::barrier<Completion>& sync)
    {
        // Each worker has its own view, since it is pointed at another track or block all the
        // time.
        juce::AudioBuffer<float> block;
        while (position < plan.totalSamples)
        {
            // Live mixing has a single worker, so this renders every track and the loops below
            // then cover all of them too.
            if (live != nullptr)
                renderLive (block);
            for (int t = worker; live == nullptr && t < numTracks; t += workers)
                renderTrack (t, block);
            // The filters run before the fold because they were prepared for the track's own
            // channel count. Music is left unfiltered.
            for (int t = worker; o.highpassHz > 0.0f && t < numTracks; t += workers)
                if (! tracks.isMusic (t))
                    highpass[(size_t) t].process (chunks[(size_t) t].getArrayOfWritePointers(), chunks[(size_t) t].getNumChannels(), length);
            // From here on the chunk is as it will be written, measured and summed, so this comes
            // before pass1 and the barrier.
            for (int t = worker; t < numTracks; t += workers)
                foldForMix (chunks[(size_t) t], length, writtenChannels (tracks.channelsOf (t), mixChannels));
            // Held for the second pass by the worker that rendered them, all at once.
            for (int t = worker; outputs.twoPasses() && t < numTracks; t += workers)
                outputs.pass1[(size_t) t]->write (chunks[(size_t) t].getArrayOfReadPointers(), length);
            sync.arrive_and_wait();
        }
    }

    const MixOptions& o;
    const MixPlan& plan;
    TrackSource& tracks;
    // Null when the mix is not live; renderMix owns it.
    LiveTracks* live;
    const int blockSize, chunkSamples, numTracks, mixChannels;
    MixOutputs& outputs;
    MixMeasures& measures;
    Progress& progress;
    RenderOutcome& outcome;

    std::vector<juce::AudioBuffer<float>> chunks;
    std::vector<const float*> sidechain; // every track's channels, for the loudness forecast
    juce::AudioBuffer<float> mixChunk;
    std::vector<lilt::RumbleFilter> highpass;
    int workers = 1;
    // The timeline sample where the current chunk starts. While workers run, only writeChunk
    // changes it.
    int64_t position = 0;
    int length = 0;
    bool failed = false;
    juce::String error;
};

/** Between the passes: the voices' gains, then the one gain that lands the mix on the target;
    then pass 2 limits the mix and writes every output. */
bool levelAndLimit (const MixOptions& o, const MixPlan& plan, MixOutputs& outputs, MixMeasures& measures, Progress& progress,
                    RenderOutcome& outcome, juce::String& error)
{
    // A held track is finished before anything reads it back, so an error that shows only at the
    // end of writing still stops the mix here.
    for (auto& track : outputs.pass1)
        if (! track->finish())
        {
            error = nothingWritten (track->error());
            return false;
        }
    // The pass borrows plain pointers; outputs keeps ownership. Entry t of tracks and of
    // trackOutputs belongs to the same track.
    LoudnessPass pass;
    pass.sampleRate = plan.rate;
    pass.ceilingDbtp = o.truePeak;
    pass.mixChannels = plan.mixChannels;
    for (size_t t = 0; t < outputs.pass1.size(); ++t)
    {
        pass.tracks.push_back (outputs.pass1[t].get());
        pass.trackOutputs.push_back (outputs.tracks[t].get());
    }
    pass.mixOutputs.push_back (outputs.mix.get());
    if (outputs.mp3 != nullptr)
        pass.mixOutputs.push_back (outputs.mp3.get());
    // speechLufs gets one entry per mic in track order and none for music. The gains go into pass
    // before the measuring below, which has to hear the voices levelled.
    if (o.levelVoices)
    {
        for (auto& voice : measures.voices)
            outcome.speechLufs.push_back (voice.speechLufs());
        outcome.voiceGainsDb = lilt::voiceGainsDb (outcome.speechLufs);
        pass.trackGainsDb = outcome.voiceGainsDb;
    }
    std::string why;
    lilt::LoudnessMeter levelled;
    if (o.loudness.has_value())
    {
        // The mix pass 1 measured is the mix before the voices' gains; with them it is measured again.
        const lilt::LoudnessMeter* measured = nullptr;
        if (o.levelVoices)
        {
            progress.stage ("measuring the levelled mix");
            levelled.setOptions ({ false, measures.trackChannels, plan.totalSamples });
            levelled.prepare (plan.rate, plan.mixChannels);
            if (! measurePassInput (pass, levelled, why))
            {
                error = why;
                return false;
            }
            measured = &levelled;
        }
        else
            measured = &measures.mix->measured();
        // Both values describe the mix before its own gain, though with the voices' gains where
        // those are asked for.
        outcome.lufsBefore = measured->integratedLufs();
        outcome.rangeLu = measured->loudnessRangeLu();
        // No gain is taken to mean a silent mix: it gets 0 dB, and lufsAfter later repeats
        // lufsBefore.
        const auto gain = measured->gainForTargetDb (*o.loudness, { 0.0f, o.truePeak });
        outcome.silent = ! gain.has_value();
        pass.gainDb = gain.value_or (0.0f);
        pass.meter = measured;
    }
    // Levelled voices without a loudness target come this way too; pass.gainDb and pass.meter then
    // keep their defaults.
    LoudnessOutcome limited;
    pass.releaseTracks = true; // nothing reads them after this pass
    pass.progress = [&] (double f) { progress.fraction (o.loudness.has_value() ? "loudness" : "levelling voices", f); };
    const bool limitedAll = renderLoudnessPass (pass, limited, why);
    if (! limitedAll)
    {
        error = nothingWritten (why);
        return false;
    }
    // Without a target lufsAfter stays NaN.
    if (o.loudness.has_value())
        outcome.lufsAfter = outcome.silent ? outcome.lufsBefore : limited.estimatedLufs;
    outcome.maxReductionDb = limited.maxReductionDb;
    return true;
}
} // namespace

MixMeasures prepareMeasures (const MixOptions& o, const MixPlan& plan, MixDocument& document, const MixAnalysis& analysis)
{
    auto& host = *document.host;
    const auto& lilts = *analysis.snapshot.lilts;
    MixMeasures measures;
    // FirstPass collects one side chain pointer per written channel by the same rule, so this
    // count and that list have to stay in step.
    for (int t = 0; t < document.tracks->numTracks(); ++t)
        measures.trackChannels += writtenChannels (document.tracks->channelsOf (t), plan.mixChannels);
    // Music goes down under anyone's speech, by the decisions the mics were mixed with.
    const int stepSamples = std::max (1, (int) std::lround (plan.rate * lilts.stepSeconds));
    // The curve has one gain per analysis step, in whole samples and at least one: a step of 0.01
    // s at 48000 Hz is 480 samples.
    for (auto& player : document.music)
        player->prepare (lilt::duckingGainsDb (anyoneTalks (lilts), lilts.stepSeconds, { o.duckDb }), stepSamples);
    // The meter is made only when the sum of pass 1 is the mix whose loudness counts.
    if (o.loudness.has_value() && ! o.levelVoices)
        measures.mix = std::make_unique<MeterThread> (plan.rate, plan.mixChannels, lilt::LoudnessMeter::Options { false, measures.trackChannels, plan.totalSamples });
    if (o.levelVoices)
    {
        // One row per host track, so the loop below may index it by t.
        const auto solo = soloStepsOf (host, lilts);
        for (int t = 0; t < host.numTracks(); ++t)
        {
            const int channels = writtenChannels (host.channelsOf (t), plan.mixChannels);
            measures.voices.emplace_back();
            // The last argument is true for a mono voice in a stereo mix, which writeChunk adds to
            // both sides.
            measures.voices.back().prepare (plan.rate, channels, solo[(size_t) t], stepSamples, channels == 1 && plan.mixChannels == 2);
        }
    }
    return measures;
}

bool renderMix (const MixOptions& o, const MixPlan& plan, MixDocument& document, MixOutputs& outputs, MixMeasures& measures,
                Progress& progress, RenderOutcome& outcome, juce::String& error)
{
    const auto started = MixClock::now();
    auto& host = *document.host;
    // A live host calls every instance with one block size; 512 is a common one.
    const int blockSize = o.blockSize > 0 ? o.blockSize : o.live ? 512 : 4096;
    // The host is prepared before the live instances are made from it and before any block is
    // asked for.
    host.prepare (plan.rate, blockSize, o.realtime);
    outcome.blockSize = blockSize;
    std::unique_ptr<LiveTracks> live;
    // liveLatency keeps its -1 for a mix that is not live, and the report goes by that.
    if (o.live)
    {
        live = std::make_unique<LiveTracks> (host, o, host.controller().getSettings(), plan.rate, blockSize);
        live->preroll (blockSize);
        outcome.liveLatency = live->latencySamples();
    }

    FirstPass first (o, plan, *document.tracks, live.get(), blockSize, outputs, measures, progress, outcome);
    if (! first.run (error))
        return false;
    // Covers the first pass; after a second pass it is replaced by the time of both, counted from
    // the same start.
    outcome.seconds = since (started);
    if (! outputs.twoPasses())
        return true;
    if (! levelAndLimit (o, plan, outputs, measures, progress, outcome, error))
        return false;
    outcome.seconds = since (started);
    return true;
}
} // namespace parloapp
