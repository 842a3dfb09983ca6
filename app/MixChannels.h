#pragma once

// Mono or stereo: what the mix is, and what that makes of each track. A mix is as wide as its
// widest input unless --channels says otherwise. A stereo track in a mono mix is folded to mono
// (the mean of its channels, so a voice that sits in both keeps its level) before anything is
// written or measured, and its file is mono too, so the tracks still add up to the mix exactly;
// a mono track in a stereo mix is heard in both channels and its file stays mono.
//
// The loudness target "podcast" is the usual pair: -16 LUFS for a stereo mix, -19 for a mono
// one (a mono file is measured as one channel, and played on two speakers it sounds 3 dB louder).

#include <juce_audio_basics/juce_audio_basics.h>

#include <string>

namespace parloapp
{
/** Reads the value of --channels: "mono" (1) or "stereo" (2). False with one sentence. */
bool parseMixChannels (const std::string& text, int& channels, std::string& error);

inline constexpr float podcastLufsStereo = -16.0f, podcastLufsMono = -19.0f;

/** The target of --loudness podcast for a mix of this many channels. */
inline float podcastLufs (int mixChannels) { return mixChannels >= 2 ? podcastLufsStereo : podcastLufsMono; }

/** The channels a track of trackChannels is written and measured with in a mix of mixChannels. */
inline int writtenChannels (int trackChannels, int mixChannels) { return std::max (1, std::min (trackChannels, mixChannels)); }

/** Folds samples [0, numSamples) of every channel of chunk into its first channel as their mean,
    when the track is written with fewer channels than it has (a stereo track in a mono mix). */
void foldForMix (juce::AudioBuffer<float>& chunk, int numSamples, int written) noexcept;

/** What the summary says of the mix's width: how wide it is and what decided it; empty for a
    mono mix of mono inputs. */
std::string channelsSentence (int mixChannels, int asked, const std::string& stereoInput);
} // namespace parloapp
