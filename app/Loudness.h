#pragma once

// Loudness for parlo mix: measuring a mix (ITU-R BS.1770-4 / EBU R128, as libebur128 does),
// levelling the talkers against each other, and bringing the mix to a target loudness under a
// true-peak ceiling with one gain and a look-ahead limiter whose gain curve every track shares,
// so the tracks still add up to the mix.
//
// The flow in parlo mix:
//   pass 1 renders every track into a PassTrack (in memory, or on the disk when memory is
//     short) while a LoudnessMeter on its own thread follows the mix (and the
//     tracks, as side chain);
//   between the passes, LoudnessMeter::gainForTargetDb gives the gain that lands the limited
//     mix on the target (the plain difference, loudnessGainDb, falls short by what the limiter
//     takes off: up to 1 LU on peaky speech);
//   pass 2 (renderLoudnessPass) reads the tracks back, sums them into the mix again, limits
//     it, gives every track the same gain curve and writes the final files, which the caller
//     then commits together.

#include "app/OutputWriter.h"
#include "app/PassTracks.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parloapp
{
//==============================================================================
// What the command line may ask for. A mono file is measured as one channel (as libebur128 and
// ffmpeg do); played on two speakers it sounds 3 dB louder, which is why -19 LUFS mono and
// -16 LUFS stereo are the usual podcast pair.

inline constexpr float minLoudnessLufs = -70.0f, maxLoudnessLufs = 0.0f;
inline constexpr float minTruePeakDbtp = -20.0f, maxTruePeakDbtp = 0.0f, defaultTruePeakDbtp = -1.0f;

// The beginnings of the refusals; the parsers end them with ", not '5'."
inline constexpr const char* loudnessLimitsSentence = "The option --loudness takes a number from -70 to 0 LUFS (podcasts use -16 for stereo, -19 for mono)";
inline constexpr const char* truePeakLimitsSentence = "The option --true-peak takes a number from -20 to 0 dBTP (-1 leaves room for MP3 and AAC encoders)";

/** Reads the value of --loudness. False with one sentence. */
bool parseLoudnessTarget (const std::string& text, float& lufs, std::string& error);

/** Reads the value of --true-peak. False with one sentence. */
bool parseTruePeakCeiling (const std::string& text, float& dbtp, std::string& error);

/** The gain (dB) that brings a mix measured at measuredLufs to targetLufs, or nothing when the
    mix is silent (-inf: nothing above the -70 LUFS gate). Then the caller writes the mix as
    rendered, without gain or limiter, and says that the mix is silent and was left as it is. */
std::optional<float> loudnessGainDb (double measuredLufs, float targetLufs);

//==============================================================================
/** A look-ahead limiter on the true peak, shaped like a juce::dsp processor (prepare, reset,
    process; process allocates nothing).

    It applies gainDb, then keeps the true peak at or under ceilingDbtp as libebur128 measures
    it: the peak detector is libebur128's own interpolator (4x below 96 kHz, 2x below 192 kHz,
    none above; 49-tap Hann-windowed sinc), run only where the samples nearby come within its
    largest possible overshoot of the ceiling (or of the largest peak so far). Every peak's gain
    is held flat over the interpolator's reach, so the oversampled values scale exactly; the
    ramp down is two moving averages over lookAheadMs (an S curve that ends as the peak
    arrives), the return an exponential with releaseMs as time constant. The gain is worked out
    every 16 samples and interpolated linearly in between, never above what either neighbour
    allows. The ceiling is kept 0.02 dB low for 16-bit dither and rounding.

    All channels share one gain. Side-chain channels steer it without being put out: the tracks
    that will be given the same curve (late by the same latency), so that none of them passes
    the ceiling (a track can peak higher than the mix where the others partly cancel it in the
    sum).

    The output is the input delayed by getLatencySamples(). getGainCurve() gives the total gain
    (gainDb and limiting) of every sample the last process() put out. */
class TruePeakLimiter
{
public:
    struct Parameters
    {
        float gainDb = 0.0f;
        float ceilingDbtp = defaultTruePeakDbtp;
        float lookAheadMs = 5.0f;
        float releaseMs = 100.0f;
    };

    TruePeakLimiter();
    ~TruePeakLimiter();

    /** Both take effect at the next prepare(). */
    void setParameters (const Parameters& p) { parameters = p; }
    void setSidechainChannels (int numChannels) { sidechainChannels = numChannels; }
    const Parameters& getParameters() const noexcept { return parameters; }

    /** setup.numChannels: the channels put out (the mix). */
    void prepare (const juce::dsp::ProcessSpec& setup);
    void reset() noexcept;

    /** Limits in place; numSamples up to the prepared maximumBlockSize. sidechain: the
        setSidechainChannels() channels' samples of the same block, read only. */
    void process (float* const* channels, int numSamples, const float* const* sidechain = nullptr) noexcept;

    /** For juce::dsp::ProcessContextReplacing<float>. */
    template <typename ProcessContext>
    void process (const ProcessContext& context) noexcept
    {
        auto&& block = context.getOutputBlock();
        jassert (context.usesSeparateInputAndOutputBlocks() == false);
        float* channels[maxChannels] = {};
        const int n = (int) std::min<size_t> (block.getNumChannels(), (size_t) maxChannels);
        for (int c = 0; c < n; ++c)
            channels[c] = block.getChannelPointer ((size_t) c);
        process (channels, (int) block.getNumSamples());
    }

    const float* getGainCurve() const noexcept;
    int getLatencySamples() const noexcept;

    /** The largest true peak (dBTP) of the input after gainDb so far: exact, as the detector
        always looks where a new largest one could be. */
    float getInputTruePeakDbtp() const noexcept;

    /** The deepest gain reduction so far (dB, 0 or less), limiting only (without gainDb). */
    float getMaxReductionDb() const noexcept;

    static constexpr int maxChannels = 8;

private:
    struct State;
    Parameters parameters;
    int sidechainChannels = 0;
    std::unique_ptr<State> state;
};

//==============================================================================
/** Integrated loudness, loudness range and peaks of one or two channels, fed planar blocks in
    order, measured as libebur128 measures them (EBU R128: 400 ms blocks, -70 LUFS absolute and
    -10 LU relative gates; LRA from 3 s blocks, -20 LU relative gate, 10th to 95th percentile),
    with libebur128's K-weighting coefficients; the tests hold it to libebur128 within 0.001 LU.
    It weighs the audio itself, four times faster than libebur128 would.

    The meter costs about 0.8 s of one core per hour of mono at 48 kHz (libebur128's true peak
    would add about 4 s; the sample peak comes from the meter's own 2 ms peaks), so ownThread
    moves it to a thread of its own: add() then only copies the block and returns, and the
    measurement takes its time where the renderer leaves a core idle.

    The meter also keeps what a loudness forecast needs (gainForTargetDb): the peak and energy
    of every 2 ms and the K-weighted energy of every 100 ms, about 15 MB per hour. */
class LoudnessMeter
{
public:
    struct Options
    {
        bool truePeak = false;     // also measure the true peak (libebur128's, 4x oversampled; slow)
        bool ownThread = false;    // measure on a thread of the meter's own
        int sidechainChannels = 0; // the tracks' channels, all together, when add() gets them
    };

    LoudnessMeter (double sampleRate, int numChannels, Options options);
    LoudnessMeter (double sampleRate, int numChannels);
    ~LoudnessMeter();

    LoudnessMeter (const LoudnessMeter&) = delete;
    LoudnessMeter& operator= (const LoudnessMeter&) = delete;

    /** Measures numSamples more samples of every channel. From one thread at a time.
        sidechain: the same stretch of every track's channels (Options::sidechainChannels of
        them), which the forecast needs because pass 2's limiter steers by them too (a track
        can peak higher than the mix); they are not measured. */
    void add (const float* const* channels, int numSamples, const float* const* sidechain = nullptr);
    void add (const juce::AudioBuffer<float>& buffer, int numSamples);

    /** Integrated loudness (LUFS). -inf when nothing passed the -70 LUFS gate: silence; see
        loudnessGainDb for what to do then. */
    double integratedLufs();

    /** Loudness range (LU); 0 for silence or less than 3 s. */
    double loudnessRangeLu();

    /** Largest sample magnitude (dBFS); -inf for silence. */
    double samplePeakDbfs();

    /** True peak (dBTP) as libebur128 measures it; NaN unless Options::truePeak. */
    double truePeakDbtp();

    /** The gain (dB) to give a TruePeakLimiter with these parameters (gainDb is ignored) so
        that the limited mix lands on targetLufs: the plain difference, plus what the limiter
        will take off. Worked out from the 2 ms peaks (sample peaks of the mix and the side
        chain; the true peaks pass them by a little) and energies, weighted by the 100 ms
        K-weighted energies, gated as BS.1770 gates. At most maxExtraDb over the plain
        difference, when the ceiling leaves no room for the target. Nothing for silence (see
        loudnessGainDb). */
    std::optional<float> gainForTargetDb (float targetLufs, const TruePeakLimiter::Parameters& limiter, float maxExtraDb = 6.0f);

    /** Integrated loudness (LUFS) the measured audio is expected to have after a
        TruePeakLimiter with these parameters (its gainDb included). */
    double forecastLufs (const TruePeakLimiter::Parameters& limiter);

    /** Integrated loudness (LUFS) of the measured audio with the energy of every 100 ms block
        (as libebur128 cuts them) scaled by blockPowerGains[b] (missing ones count 1): where
        a mix lands after a known gain curve, without measuring it again. */
    double lufsWithBlockGains (const std::vector<double>& blockPowerGains);

    /** Samples in each of the blocks lufsWithBlockGains takes (100 ms). */
    int blockSamples() const;

    int64_t samplesMeasured() const { return measured; }

private:
    class Impl;
    std::unique_ptr<Impl> impl;
    int64_t measured = 0;
};

//==============================================================================
// --level-voices: every talker at the same speech loudness.

/** Speech loudness of one track measured only over the 10 ms steps where its person talks
    alone (soloSteps[j] != 0 covers samples [j * stepSamples, (j + 1) * stepSamples)).
    The solo stretches are measured as if edited together, with BS.1770's gating over them
    (400 ms blocks, -70 LUFS and -10 LU gates), so pauses inside a turn do not lower it and
    the other people's speech in this mic never counts. */
class SoloSpeechMeter
{
public:
    /** monoIntoStereo: the track is mono and the mix stereo, so it is heard in both channels
        and counts 3 dB louder (dual mono), as it will in the mix. */
    SoloSpeechMeter (double sampleRate, int numChannels, int stepSamples, std::vector<char> soloSteps, bool monoIntoStereo = false);
    ~SoloSpeechMeter();
    SoloSpeechMeter (SoloSpeechMeter&&) noexcept;

    /** The track's next numSamples samples, from its start on. */
    void add (const float* const* channels, int numSamples);

    /** LUFS over the solo steps; -inf with less than minSoloSeconds of them (too little to
        say how loud someone speaks) or when they are silent. */
    double speechLufs() const;
    double soloSeconds() const;

    static constexpr double minSoloSeconds = 3.0;

private:
    class Impl;
    std::unique_ptr<Impl> impl;
};

/** The gain (dB) per track that brings every measured talker to the median speech loudness of
    them all, clamped to +-maxGainDb; 0 dB for tracks without a measure (-inf) and when fewer
    than two tracks have one. */
std::vector<float> voiceGainsDb (const std::vector<double>& speechLufs, float maxGainDb = 20.0f);

/** Both steps over tracks held whole in memory: every track's speech loudness over its solo
    steps, then voiceGainsDb. soloSteps[t] belongs to tracks[t]. */
std::vector<float> levelVoices (const std::vector<const juce::AudioBuffer<float>*>& tracks, const std::vector<std::vector<char>>& soloSteps,
                                double sampleRate, int stepSamples, int mixChannels, float maxGainDb = 20.0f);

//==============================================================================
// Pass 2.

struct LoudnessPass
{
    double sampleRate = 48000.0;
    float gainDb = 0.0f;
    float ceilingDbtp = defaultTruePeakDbtp;

    /** The tracks as pass 1 rendered them, finished, all of one length. */
    std::vector<PassTrack*> tracks;

    /** Where each track goes (same order as tracks); nullptr for none. */
    std::vector<OutputWriter*> trackOutputs;

    /** A gain (dB) per track, applied as it is read, before the sum (--level-voices); missing
        ones are 0 dB. */
    std::vector<float> trackGainsDb;

    /** The mix: the sum of the tracks, track channel min(c, channels - 1) into mix channel c
        (as parlo mix sums them). */
    int mixChannels = 1;
    std::vector<OutputWriter*> mixOutputs; // mix.wav, and the MP3 when asked for

    /** The meter that measured the mix in pass 1, for LoudnessOutcome::estimatedLufs. */
    LoudnessMeter* meter = nullptr;

    /** Fraction done (0 to 1), from the thread that called renderLoudnessPass. */
    std::function<void (double)> progress;

    /** Threads to share the work with (the caller's included); 0: the machine's cores, at most 4. */
    int threads = 0;

    /** Whether pass 2 gives every track's memory back as it reads it (PassTrack::release):
        for the last pass over the tracks, which can then not be read again. */
    bool releaseTracks = false;
};

struct LoudnessOutcome
{
    float inputTruePeakDbtp = -std::numeric_limits<float>::infinity(); // of the mix and tracks after the gain, before limiting
    float maxReductionDb = 0.0f;                                         // deepest limiting
    double estimatedLufs = std::numeric_limits<double>::quiet_NaN();     // of the written mix, with a meter
    int64_t samples = 0;
    double seconds = 0.0;
};

/** Measures the mix pass 2 will make before its gain and limiter: reads the tracks
    with their trackGainsDb, sums them as pass 2 does and feeds the sum (and the tracks, as side
    chain) to meter, which must have been made for pass.mixChannels channels and the tracks'
    channels as side chain. Used when the tracks' gains were not known while pass 1 measured.
    False with one sentence. */
bool measurePassInput (const LoudnessPass& pass, LoudnessMeter& meter, std::string& error);

/** Runs pass 2: reads every track in large chunks, limits the mix, applies the same gain
    curve to every track on the other threads, writes every output (not committed: the caller
    commits them together). False with one sentence; the outputs are then to be dropped. */
bool renderLoudnessPass (const LoudnessPass& pass, LoudnessOutcome& outcome, std::string& error);
} // namespace parloapp
