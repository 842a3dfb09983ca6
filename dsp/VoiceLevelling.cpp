/*
 * Turns the loudness of each track's solo speech into one gain per track. levelVoices runs a fresh
 * meter over every whole track and hands the loudnesses to voiceGainsDb, where a value that is not
 * finite means "not measured". Within a meter, the running sample position ties incoming blocks to
 * the step list, so blocks have to arrive in track order without gaps. prepare() comes before any
 * other call, since it creates the state they use.
 */
#include "dsp/VoiceLevelling.h"

#include "dsp/Ebur128Feed.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lilt
{
struct SoloSpeechMeter::State
{
    // At least one sample per step, because add() divides by stepSamples.
    State (double rate, int numChannels, int step, std::vector<char> solo, bool mono)
        : sampleRate (rate), trackChannels (numChannels), stepSamples (std::max (1, step)), steps (std::move (solo)), monoIntoStereo (mono)
    {
        clear();
    }

    void clear()
    {
        // A new feed drops everything gathered so far. The dual mono setting belongs to the feed's
        // libebur128 state, so it is applied again each time.
        feed = std::make_unique<Ebur128Feed> (sampleRate, trackChannels, EBUR128_MODE_I);
        if (monoIntoStereo && trackChannels == 1 && feed->state() != nullptr)
            ebur128_set_channel (feed->state(), 0, EBUR128_DUAL_MONO);
        position = soloSamples = 0;
    }

    void add (const float* const* channels, int numSamples)
    {
        // Runs of solo steps within [position, position + numSamples), each fed in one go.
        int i = 0;
        while (i < numSamples)
        {
            // Example with 480-sample steps, position 1000, a block of 1000 and only steps 2 and 3
            // solo: i = 0 falls in step 2, the run extends over step 3, and runEnd is 4 * 480 -
            // 1000 = 920. Samples 0 to 919 are fed, the other 80 belong to step 4 and are skipped.
            auto step = (size_t) ((position + i) / stepSamples);
            // Audio beyond the end of the list counts as not solo, so an empty list measures
            // nothing.
            if (step >= steps.size())
                break;
            const bool solo = steps[step] != 0;
            while (step + 1 < steps.size() && (steps[step + 1] != 0) == solo && (int64_t) (step + 1) * stepSamples < position + numSamples)
                ++step;
            // The end of a step lies past position + i, so every pass moves i forward.
            const int runEnd = (int) std::min<int64_t> (numSamples, (int64_t) (step + 1) * stepSamples - position);
            if (solo)
            {
                feed->add (channels, i, runEnd - i);
                soloSamples += runEnd - i;
            }
            i = runEnd;
        }
        // Advances by the whole block even after an early break, which keeps the next block
        // aligned with the steps.
        position += numSamples;
    }

    double sampleRate;
    int trackChannels, stepSamples;
    std::vector<char> steps;
    bool monoIntoStereo;
    std::unique_ptr<Ebur128Feed> feed;
    // position counts all samples since the start, soloSamples only those fed to the meter.
    int64_t position = 0, soloSamples = 0;
};

SoloSpeechMeter::SoloSpeechMeter() = default;
SoloSpeechMeter::~SoloSpeechMeter() = default;
SoloSpeechMeter::SoloSpeechMeter (SoloSpeechMeter&&) noexcept = default;

void SoloSpeechMeter::prepare (double sampleRate, int numChannels, std::vector<char> soloSteps, int stepSamples, bool monoIntoStereo)
{
    state = std::make_unique<State> (sampleRate, numChannels, stepSamples, std::move (soloSteps), monoIntoStereo);
}

void SoloSpeechMeter::reset()
{
    state->clear();
}

void SoloSpeechMeter::process (const float* const* channels, int numSamples)
{
    state->add (channels, numSamples);
}

double SoloSpeechMeter::soloSeconds() const
{
    return (double) state->soloSamples / state->sampleRate;
}

double SoloSpeechMeter::speechLufs() const
{
    if (soloSeconds() < minSoloSeconds)
        return -std::numeric_limits<double>::infinity();
    return state->feed->global();
}

std::vector<float> voiceGainsDb (const std::vector<double>& speechLufs, float maxGainDb)
{
    std::vector<double> measured;
    for (double l : speechLufs)
        if (std::isfinite (l))
            measured.push_back (l);

    // Tracks without a measure keep this 0 dB.
    std::vector<float> gains (speechLufs.size(), 0.0f);
    if (measured.size() < 2)
        return gains;
    // Sorts the copy; speechLufs keeps its order, so gains[t] still belongs to track t.
    std::sort (measured.begin(), measured.end());
    const size_t m = measured.size();
    // An even count takes the mean of the middle two: -18 and -24 LUFS give -21, hence gains of -3
    // and +3 dB.
    const double median = m % 2 == 1 ? measured[m / 2] : 0.5 * (measured[m / 2 - 1] + measured[m / 2]);
    for (size_t t = 0; t < speechLufs.size(); ++t)
        if (std::isfinite (speechLufs[t]))
            gains[t] = (float) std::clamp (median - speechLufs[t], (double) -maxGainDb, (double) maxGainDb);
    return gains;
}

std::vector<float> levelVoices (const std::vector<const juce::AudioBuffer<float>*>& tracks, const std::vector<std::vector<char>>& soloSteps,
                                double sampleRate, int stepSamples, int mixChannels, float maxGainDb)
{
    std::vector<double> lufs;
    for (size_t t = 0; t < tracks.size(); ++t)
    {
        const auto& audio = *tracks[t];
        SoloSpeechMeter meter;
        // A track without an entry in soloSteps gets an empty list, so it ends up unmeasured with
        // 0 dB.
        meter.prepare (sampleRate, audio.getNumChannels(), t < soloSteps.size() ? soloSteps[t] : std::vector<char>(), stepSamples,
                       audio.getNumChannels() == 1 && mixChannels == 2);
        meter.process (audio.getArrayOfReadPointers(), audio.getNumSamples());
        lufs.push_back (meter.speechLufs());
    }
    return voiceGainsDb (lufs, maxGainDb);
}

} // namespace lilt
