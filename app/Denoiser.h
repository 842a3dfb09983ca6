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
// 15, anlmdn 23 to 27) with the speech level within 0.5 dB, at 3 s (16 kHz) to 10 s (48 kHz)
// of one core per hour of a mic (afftdn 9 to 17 s, anlmdn 33 to 220 s), from a small C library
// in Debian. Its price: 4 % (16 kHz) to 6 % (48 kHz) of a talker's loud 10 ms steps come out
// more than 3 dB lower, where ffmpeg's two leave none (webrtc 9 to 11 %). afftdn left to track the
// noise itself (tn=1) takes the pauses down by only 0 to 3 dB; with pink noise, a rumble or a
// fan's hum at the same level speexdsp takes them down 13 to 30 dB (webrtc 16 to 19, afftdn with
// its floor told 0 to 4).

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
    denoiseAudio takes that back. Works in 10 ms frames at any sample rate.

    The preprocessor hears the samples at 16 bits, times gain (gainFor the channel's peak, so
    that nothing above full scale is clipped and a quiet recording uses the 16 bits in full),
    and what it does is added to the samples as a difference: the part of a sample below its
    16-bit step, and so whatever it leaves alone, keeps every bit of the recording. */
class Denoiser final
{
public:
    explicit Denoiser (double sampleRate, float gain = 1.0f);
    ~Denoiser();
    Denoiser (const Denoiser&) = delete;
    Denoiser& operator= (const Denoiser&) = delete;

    /** Cleans numSamples samples in place. */
    void process (float* samples, int numSamples);

    /** The frame gathered before it is cleaned, and the preprocessor's own overlap of a frame. */
    int latencySamples() const { return 2 * frame; }

    /** The power of two that puts a channel peaking at peak (the largest magnitude, 1 is full
        scale) between -12 and -6 dB of 16-bit full scale; 1 for silence. A power of two, so
        scaling there and back changes no bit. */
    static float gainFor (float peak);

private:
    SpeexPreprocessState_* state = nullptr;
    int frame = 0, filled = 0;
    float gain = 1.0f;
    // One frame each: the scaled samples gathered, those of the frame before, and the cleaned
    // frame being handed back; the first two as the preprocessor heard them at 16 bits; and its
    // own buffer, which it hands back cleaned.
    std::vector<float> gathered, before, handed;
    std::vector<short> heard, heardBefore, cleaned;
};

/** A cleaned copy of audio, read back as session audio. Null with one sentence in error when
    the audio cannot be read or the copy cannot be kept. progress gets 0 to 1. The copy is held
    in memory when passTracksFitInMemory says so, else on the disk of spillFolder. */
std::shared_ptr<parlohost::SessionAudio> denoiseAudio (const parlohost::SessionAudio& audio, const juce::File& spillFolder,
                                                        const std::function<void (double)>& progress, std::string& error);

/** The audio of the session's tracks that --denoise cleans, each once (an audio shared by
    regions once), in the order the copies are made. */
std::vector<std::shared_ptr<parlohost::SessionAudio>> audiosToClean (const parlohost::Session& session);

/** Bytes of the cleaned copy of audio. */
int64_t cleanedBytes (const parlohost::SessionAudio& audio);

struct Cleaning
{
    juce::File spillFolder;                 // the copies that are not held in memory go on its disk
    std::vector<bool> inMemory;             // per audio of audiosToClean; empty: keptInMemory of them all
    int threads = 0;                        // mics cleaned at once; 0: one per core (never more than mics)
    std::function<void (double)> progress;  // 0 to 1 over every mic, on the calling thread
};

/** Every region's audio of the session's tracks replaced by its cleaned copy, the mics cleaned
    side by side on how.threads threads. The copies are the same whatever the threads. False
    with the sentence of the first failure, which stops the others. */
bool denoiseSession (parlohost::Session& session, const Cleaning& how, std::string& error);
} // namespace parloapp
