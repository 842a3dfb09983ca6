#pragma once

// A music bed under speech: at unity while nobody talks, down by a chosen depth while anyone
// does, already down when a word starts (the fade down runs before it: the decisions are known
// for the whole timeline, so the look-ahead costs no latency), held down through pauses shorter
// than the hold so it does not bob between sentences, and faded back up after the talk.
//
// duckingGainsDb is pure: decisions per 10 ms step in, a gain per step out. MusicDucker applies
// such a curve to audio, shaped like the other processors (prepare, reset, process; process
// allocates nothing), interpolating linearly between steps so no step is heard.

#include <cstdint>
#include <vector>

namespace lilt
{
struct DuckShape
{
    float depthDb = 12.0f;      // how far the music goes down under speech
    double fadeDownMs = 300.0;  // the fade down, which ends as the talk starts
    double fadeUpMs = 1000.0;   // the fade back up, which starts as the hold ends
    double holdMs = 600.0;      // pauses shorter than this keep the music down
};

/** The music's gain (dB, 0 or less) per step, from whether anyone talks at each step. */
std::vector<float> duckingGainsDb (const std::vector<char>& anyoneTalks, double stepSeconds, const DuckShape& shape);

class MusicDucker
{
public:
    /** gainsDb: one per step of stepSamples samples from the timeline's start; past the last
        the music plays at unity. Allocates; not on the audio thread. */
    void prepare (std::vector<float> gainsDb, int stepSamples);
    void reset() noexcept {}

    /** Multiplies channels[c][0 .. numSamples), which lie at position on the timeline, by the
        curve. */
    void process (float* const* channels, int numChannels, int numSamples, int64_t position) const noexcept;

    /** The linear gain at a timeline position. */
    float gainAt (int64_t position) const noexcept;

private:
    std::vector<float> gains; // linear, one per step
    int step = 480;
};
} // namespace lilt
