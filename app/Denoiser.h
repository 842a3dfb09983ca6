#pragma once

// --denoise: steady noise (hiss, air conditioning, fans) taken out of every mic's recording by
// speexdsp's preprocessor (spectral subtraction with a minimum-statistics noise estimate; no gain
// control, voice detection or dereverberation), before anything else sees the audio. Each mic's
// audio is cleaned once, whole, into a kept copy (in memory when it fits, else on the outputs'
// disk, PassTracks.h), and the session then reads that copy: the levels, the decisions, the
// live mix and the rendered tracks all hear the same cleaned mic, so the tracks still add up to
// the mix.
//
// Chosen over webrtc-audio-processing, ffmpeg's afftdn and anlmdn by parlo_denoise_figures:
// with white noise 30 dB under the voice it takes the pauses down by 29 dB (webrtc 18, afftdn
// 15, anlmdn 20 to 27) with the speech level within 0.5 dB, at 4 s (16 kHz) to 14 s (48 kHz)
// of one core per hour of a mic (afftdn 25 to 36 s, anlmdn 50 to 260 s), from a small C library
// in Debian. Its price: 6 % (16 kHz) to 12 % (48 kHz) of a talker's loud 10 ms steps come out
// more than 3 dB lower, where ffmpeg's two leave none (webrtc 18 %).

#include "host/SessionAudio.h"
#include "host/SessionHost.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

struct SpeexPreprocessState_;

namespace parloapp
{
/** One channel's noise reducer, fed any block sizes. Its output is late by latencySamples();
    denoiseAudio takes that back. Works in 10 ms frames at any sample rate. */
class Denoiser final
{
public:
    explicit Denoiser (double sampleRate);
    ~Denoiser();
    Denoiser (const Denoiser&) = delete;
    Denoiser& operator= (const Denoiser&) = delete;

    /** Cleans numSamples samples in place. */
    void process (float* samples, int numSamples);

    /** The frame gathered before it is cleaned, and the preprocessor's own overlap of a frame. */
    int latencySamples() const { return 2 * frame; }

private:
    SpeexPreprocessState_* state = nullptr;
    int frame = 0, filled = 0;
    std::vector<short> in, out; // one frame each: what is gathered and what is handed back
};

/** A cleaned copy of audio, read back as session audio. Null with one sentence in error when
    the audio cannot be read or the copy cannot be kept. progress gets 0 to 1. */
std::shared_ptr<parlohost::SessionAudio> denoiseAudio (const parlohost::SessionAudio& audio, const juce::File& spillFolder,
                                                        const std::function<void (double)>& progress, std::string& error);

/** Every region's audio of the session's tracks replaced by its cleaned copy (an audio shared by
    regions is cleaned once). False with one sentence. */
bool denoiseSession (parlohost::Session& session, const juce::File& spillFolder,
                     const std::function<void (const std::string& name, double fraction)>& progress, std::string& error);
} // namespace parloapp
