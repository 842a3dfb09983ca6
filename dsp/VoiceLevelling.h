#pragma once

// Every talker at the same speech loudness: each track's loudness measured only where its
// person talks alone, then a gain per track that brings them all to the median of them.

#include <juce_audio_basics/juce_audio_basics.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace lilt
{
/** Speech loudness of one track measured only over the steps where its person talks alone
    (soloSteps[j] != 0 covers samples [j * stepSamples, (j + 1) * stepSamples)). The solo
    stretches are measured as if edited together, with BS.1770's gating over them (400 ms
    blocks, -70 LUFS and -10 LU gates), so pauses inside a turn do not lower it and the other
    people's speech in this mic never counts.

    Shaped like the other processors (prepare, reset, process). The measuring is libebur128's,
    which keeps every 400 ms block it gates in a list it allocates as it goes: this meter
    measures offline, never on the audio thread. */
class SoloSpeechMeter
{
public:
    SoloSpeechMeter();
    ~SoloSpeechMeter();
    SoloSpeechMeter (SoloSpeechMeter&&) noexcept;

    /** monoIntoStereo: the track is mono and the mix stereo, so it is heard in both channels
        and counts 3 dB louder (dual mono), as it will in the mix. Blocks may be of any length.
        Allocates. */
    void prepare (double sampleRate, int numChannels, std::vector<char> soloSteps, int stepSamples, bool monoIntoStereo = false);

    /** Back to the track's start, nothing measured. */
    void reset();

    /** The track's next numSamples samples, from its start on. */
    void process (const float* const* channels, int numSamples);

    /** LUFS over the solo steps; -inf with less than minSoloSeconds of them (too little to
        say how loud someone speaks) or when they are silent. */
    double speechLufs() const;
    double soloSeconds() const;

    static constexpr double minSoloSeconds = 3.0;

private:
    struct State;
    std::unique_ptr<State> state;
};

/** The gain (dB) per track that brings every measured talker to the median speech loudness of
    them all, clamped to +-maxGainDb; 0 dB for tracks without a measure (-inf) and when fewer
    than two tracks have one. */
std::vector<float> voiceGainsDb (const std::vector<double>& speechLufs, float maxGainDb = 20.0f);

/** Both steps over tracks held whole in memory: every track's speech loudness over its solo
    steps, then voiceGainsDb. soloSteps[t] belongs to tracks[t]. */
std::vector<float> levelVoices (const std::vector<const juce::AudioBuffer<float>*>& tracks, const std::vector<std::vector<char>>& soloSteps,
                                double sampleRate, int stepSamples, int mixChannels, float maxGainDb = 20.0f);
} // namespace lilt
