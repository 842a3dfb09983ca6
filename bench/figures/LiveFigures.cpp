// parlo_live_figures: the live mix against the offline mix on generated conversations.
//
// Every case is a conversation made here (talkers quiet and loud in their own mics, each voice
// reaching the other mics late and lower, or through a small room), mixed twice: offline, by the
// lilt computation on the whole recording's levels, and live, by one LiveMixer per mic linked in
// a room of this process and called block by block in turn, as a host calls its tracks. The live
// gain of every 10 ms step is measured on the audio itself (the output against the input the
// reported latency earlier), so delays, ramps and the latency compensation all count.
//
// Printed per case, rate and block size, after the first 10 s:
//   cut    talkers' solo steps where their own mic is more than 3 dB down
//   open   listeners' steps within 3 dB of unity while another person talks alone
//   onset  10th percentile over turns of the mean gain of a turn's first 100 ms (dB)
//   differ steps where the live and offline gains of a mic are more than 6 dB apart, split into
//          live lower (a cut the offline mix does not make) and live higher (an open listener)
//
// Usage: parlo_live_figures [--seconds S] [--blocks 64,512,2048] [--rates 16000,48000]
//                           [--case NAME] [--seed N] [--lookahead MS] [--dump FILE]
//   --seed N   adds N to every case's seed: other conversations and rooms of the same kinds
//   --lookahead the live mixers' look-ahead (default 20 ms, the plug-in's)
//   --dump     per-step CSV of the last run: each mic's truth, gains and level
// PARLO_FIGURES_REVERSE=1 calls the mics' mixers in the opposite order in every block period,
// PARLO_FIGURES_SHUFFLE=SEED in another order every period.

#include "dsp/LevelMeter.h"
#include "dsp/LiltShaping.h"
#include "engine/LiveMixer.h"
#include "engine/LiveRoom.h"
#include "fixtures/Conversation.h"
#include "fixtures/Room.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace
{
constexpr double settleSeconds = 10.0;

struct Case
{
    std::string name;
    int talkers = 3;
    bool room = false;
    std::vector<double> voiceDb; // own-mic speech level per talker
    uint32_t seed = 1;
};

struct Figures
{
    double cut = 0.0, open = 0.0, onsetP10 = 0.0;
    double liveLower = 0.0, liveHigher = 0.0;
    int turns = 0;
};

parlotest::Conversation makeCase (const Case& c, double rate, double seconds)
{
    parlotest::ConversationSetup setup;
    setup.sampleRate = rate;
    setup.seconds = seconds;
    setup.talkers = c.talkers;
    setup.seed = c.seed;
    setup.voiceDb = c.voiceDb;
    if (c.room)
    {
        parlotest::RoomSetup room;
        room.sampleRate = rate;
        room.seed = c.seed;
        room.reverbSeconds = 0.35 + 0.05 * (c.seed % 3);
        setup.roomResponses = parlotest::roomResponses (room, parlotest::tableLayout (room, c.talkers, 0.12 + 0.02 * (c.seed % 3)));
    }
    else
    {
        // Headsets: each voice 14 to 32 dB down in the other mics, 1 to 7 ms late.
        std::mt19937 rng (c.seed * 7919u);
        std::uniform_real_distribution<double> bleed (14.0, 32.0), delay (1.0, 7.0);
        setup.bleedDb.assign ((size_t) c.talkers, std::vector<double> ((size_t) c.talkers, 0.0));
        setup.delayMs.assign ((size_t) c.talkers, std::vector<double> ((size_t) c.talkers, 0.0));
        for (int k = 0; k < c.talkers; ++k)
            for (int i = 0; i < c.talkers; ++i)
                if (k != i)
                {
                    setup.bleedDb[(size_t) k][(size_t) i] = bleed (rng);
                    setup.delayMs[(size_t) k][(size_t) i] = delay (rng);
                }
    }
    return parlotest::makeConversation (setup);
}

/** Every mic's level of every step, as the offline analysis measures it. */
std::vector<std::vector<float>> levelsOf (const parlotest::Conversation& c)
{
    const int stepSamples = lilt::LiveDecision::stepSamplesAt (c.setup.sampleRate);
    std::vector<std::vector<float>> levels;
    for (size_t i = 0; i < c.mics.size(); ++i)
    {
        lilt::LevelMeter meter (1, stepSamples);
        const float* channel = c.mics[i].getReadPointer (0);
        meter.add (&channel, c.mics[i].getNumSamples());
        meter.finish();
        meter.values.resize ((size_t) c.steps(), meter.values.empty() ? -200.0f : meter.values.back());
        levels.push_back (std::move (meter.values));
    }
    return levels;
}

std::vector<std::vector<float>> offlineGains (const parlotest::Conversation& c)
{
    std::vector<lilt::Lane> lanes (c.mics.size());
    auto levels = levelsOf (c);
    for (size_t i = 0; i < c.mics.size(); ++i)
        lanes[i].levels = std::move (levels[i]);
    lilt::computeLilts (lanes, lilt::Settings {});
    std::vector<std::vector<float>> gains;
    for (auto& lane : lanes)
    {
        // The renderer interpolates between steps: a step's gain is the mean of its two ends.
        std::vector<float> g (lane.gainDb.size());
        for (size_t s = 0; s < g.size(); ++s)
        {
            const double a = std::pow (10.0, lane.gainDb[s] / 20.0), b = std::pow (10.0, lane.gainDb[s > 0 ? s - 1 : 0] / 20.0);
            g[s] = (float) (20.0 * std::log10 (0.5 * (a + b)));
        }
        gains.push_back (std::move (g));
    }
    return gains;
}

/** Each mic through its own live mixer, all linked, called in turn block by block; the gain of
    every step measured on the audio. */
std::vector<std::vector<float>> liveGains (const parlotest::Conversation& c, int blockSize, float lookaheadMs)
{
    static int runs = 0;
    const double rate = c.setup.sampleRate;
    const int n = (int) c.mics.size();
    const int length = c.mics[0].getNumSamples();
    auto room = liltlive::Room::open ("live-figures-" + std::to_string ((long) getpid()) + "-" + std::to_string (runs++),
                                      liltlive::Reach::process);
    std::vector<std::unique_ptr<liltlive::LiveMixer>> mixers;
    for (int i = 0; i < n; ++i)
    {
        auto m = std::make_unique<liltlive::LiveMixer>();
        m->prepare ({ rate, blockSize, 1, lookaheadMs });
        m->join (room, "mic " + std::to_string (i + 1), false);
        mixers.push_back (std::move (m));
    }
    const int latency = mixers[0]->latencySamples();
    const int stepSamples = lilt::LiveDecision::stepSamplesAt (rate);
    const int steps = c.steps();
    std::vector<std::vector<double>> inEnergy ((size_t) n, std::vector<double> ((size_t) steps, 0.0));
    std::vector<std::vector<double>> outEnergy = inEnergy;
    std::vector<float> block ((size_t) blockSize);
    // The host's order of the tracks: PARLO_FIGURES_REVERSE=1 calls them the other way round,
    // PARLO_FIGURES_SHUFFLE=SEED in another order every block period, as a host that runs its
    // tracks on several threads does.
    const bool reverse = std::getenv ("PARLO_FIGURES_REVERSE") != nullptr;
    const char* shuffleSeed = std::getenv ("PARLO_FIGURES_SHUFFLE");
    std::mt19937 shuffler (shuffleSeed != nullptr ? (uint32_t) std::strtoul (shuffleSeed, nullptr, 10) : 1u);
    std::vector<int> order ((size_t) n);
    for (int64_t at = 0; at < length + latency; at += blockSize)
    {
        for (int k = 0; k < n; ++k)
            order[(size_t) k] = reverse ? n - 1 - k : k;
        if (shuffleSeed != nullptr)
            std::shuffle (order.begin(), order.end(), shuffler);
        for (const int i : order)
        {
            const int count = (int) std::min<int64_t> (blockSize, length + latency - at);
            const float* in = c.mics[(size_t) i].getReadPointer (0);
            for (int k = 0; k < count; ++k)
                block[(size_t) k] = at + k < length ? in[at + k] : 0.0f;
            float* channel = block.data();
            mixers[(size_t) i]->process (&channel, 1, count, at);
            for (int k = 0; k < count; ++k)
            {
                const int64_t source = at + k - latency; // the input sample this output sample carries
                if (source < 0 || source >= length)
                    continue;
                const auto s = (size_t) (source / stepSamples);
                if (s >= (size_t) steps)
                    continue;
                inEnergy[(size_t) i][s] += (double) in[source] * in[source];
                outEnergy[(size_t) i][s] += (double) block[(size_t) k] * block[(size_t) k];
            }
        }
    }
    for (auto& m : mixers)
        m->leave();
    std::vector<std::vector<float>> gains ((size_t) n, std::vector<float> ((size_t) steps, 0.0f));
    for (int i = 0; i < n; ++i)
        for (int s = 0; s < steps; ++s)
            if (inEnergy[(size_t) i][(size_t) s] > 0.0)
                gains[(size_t) i][(size_t) s] = (float) std::min (0.0, 10.0 * std::log10 (std::max (1e-24, outEnergy[(size_t) i][(size_t) s])
                                                                                               / inEnergy[(size_t) i][(size_t) s]));
    return gains;
}

Figures figuresOf (const std::vector<std::vector<float>>& g, const std::vector<std::vector<float>>* reference,
                   const parlotest::Conversation& c)
{
    const auto solo = c.soloTalker();
    const int n = (int) c.truth.size(), steps = c.steps();
    const int first = (int) (settleSeconds / 0.01);
    Figures f;
    long soloSteps = 0, cut = 0, listenerSteps = 0, open = 0, compared = 0, lower = 0, higher = 0;
    for (int s = first; s < steps; ++s)
    {
        if (reference != nullptr)
            for (int i = 0; i < n; ++i)
            {
                ++compared;
                const float d = g[(size_t) i][(size_t) s] - (*reference)[(size_t) i][(size_t) s];
                lower += d < -6.0f ? 1 : 0;
                higher += d > 6.0f ? 1 : 0;
            }
        const int k = solo[(size_t) s];
        if (k < 0)
            continue;
        ++soloSteps;
        cut += g[(size_t) k][(size_t) s] < -3.0f ? 1 : 0;
        for (int i = 0; i < n; ++i)
            if (i != k)
            {
                ++listenerSteps;
                open += g[(size_t) i][(size_t) s] > -3.0f ? 1 : 0;
            }
    }
    std::vector<double> onsets;
    for (int k = 0; k < n; ++k)
        for (int s = std::max (1, first); s + 10 <= steps; ++s)
            if (c.truth[(size_t) k][(size_t) s] != 0 && c.truth[(size_t) k][(size_t) s - 1] == 0)
            {
                double sum = 0.0;
                for (int j = s; j < s + 10; ++j)
                    sum += std::pow (10.0, g[(size_t) k][(size_t) j] / 20.0);
                onsets.push_back (20.0 * std::log10 (std::max (sum / 10.0, 1e-12)));
            }
    std::sort (onsets.begin(), onsets.end());
    f.turns = (int) onsets.size();
    f.onsetP10 = onsets.empty() ? 0.0 : onsets[onsets.size() / 10];
    f.cut = 100.0 * (double) cut / (double) std::max (1L, soloSteps);
    f.open = 100.0 * (double) open / (double) std::max (1L, listenerSteps);
    f.liveLower = 100.0 * (double) lower / (double) std::max (1L, compared);
    f.liveHigher = 100.0 * (double) higher / (double) std::max (1L, compared);
    return f;
}

void dump (const std::string& path, const parlotest::Conversation& c, const std::vector<std::vector<float>>& offline,
           const std::vector<std::vector<float>>& live)
{
    std::ofstream out (path);
    const int n = (int) c.truth.size();
    const auto levels = levelsOf (c);
    out << "step";
    for (int i = 0; i < n; ++i)
        out << ",truth" << i << ",offline" << i << ",live" << i << ",level" << i;
    out << "\n";
    for (int s = 0; s < c.steps(); ++s)
    {
        out << s;
        for (int i = 0; i < n; ++i)
            out << "," << (int) c.truth[(size_t) i][(size_t) s] << "," << offline[(size_t) i][(size_t) s] << "," << live[(size_t) i][(size_t) s]
                << "," << levels[(size_t) i][(size_t) s];
        out << "\n";
    }
}

std::vector<double> numbersOf (const std::string& text)
{
    std::vector<double> out;
    std::stringstream in (text);
    std::string item;
    while (std::getline (in, item, ','))
        out.push_back (std::atof (item.c_str()));
    return out;
}
} // namespace

int main (int argc, char** argv)
{
    double seconds = 120.0;
    std::vector<double> blocks { 64, 512, 2048 }, rates { 16000, 48000 };
    std::string only, dumpPath;
    uint32_t seedOffset = 0;
    float lookaheadMs = 20.0f;
    for (int a = 1; a < argc; ++a)
    {
        const std::string arg = argv[a];
        const bool hasValue = a + 1 < argc;
        if (arg == "--seconds" && hasValue)
            seconds = std::max (20.0, std::atof (argv[++a]));
        else if (arg == "--blocks" && hasValue)
            blocks = numbersOf (argv[++a]);
        else if (arg == "--rates" && hasValue)
            rates = numbersOf (argv[++a]);
        else if (arg == "--case" && hasValue)
            only = argv[++a];
        else if (arg == "--seed" && hasValue)
            seedOffset = (uint32_t) std::strtoul (argv[++a], nullptr, 10);
        else if (arg == "--lookahead" && hasValue)
            lookaheadMs = (float) std::atof (argv[++a]);
        else if (arg == "--dump" && hasValue)
            dumpPath = argv[++a];
        else
        {
            std::cerr << "usage: parlo_live_figures [--seconds S] [--blocks 64,512,2048] [--rates 16000,48000] [--case NAME] [--seed N] [--lookahead MS] [--dump FILE]\n";
            return 2;
        }
    }

    const std::vector<Case> cases {
        { "headsets-4", 4, false, { -18.0, -34.0, -24.0, -28.0 }, 3 },
        { "headsets-3", 3, false, { -30.0, -16.0, -22.0 }, 5 },
        { "room-3", 3, true, { -20.0, -30.0, -24.0 }, 7 },
        { "room-4", 4, true, { -22.0, -18.0, -31.0, -26.0 }, 9 },
    };

    std::printf ("%-11s %6s %5s | %6s %6s %7s | %6s %6s %7s | %7s %7s\n", "case", "rate", "block", "cut%", "open%", "onset", "cut%",
                 "open%", "onset", "lower%", "higher%");
    std::printf ("%-11s %6s %5s | %-22s | %-22s | %s\n", "", "", "", "offline", "live", "live vs offline > 6 dB");
    for (auto c : cases)
    {
        if (! only.empty() && c.name != only)
            continue;
        c.seed += seedOffset;
        for (const double rate : rates)
        {
            const auto conversation = makeCase (c, rate, seconds);
            const auto offline = offlineGains (conversation);
            const auto reference = figuresOf (offline, nullptr, conversation);
            for (const double b : blocks)
            {
                const auto live = liveGains (conversation, std::max (1, (int) b), lookaheadMs);
                const auto f = figuresOf (live, &offline, conversation);
                std::printf ("%-11s %6.0f %5.0f | %6.2f %6.2f %7.2f | %6.2f %6.2f %7.2f | %7.2f %7.2f\n", c.name.c_str(), rate, b,
                             reference.cut, reference.open, reference.onsetP10, f.cut, f.open, f.onsetP10, f.liveLower, f.liveHigher);
                std::fflush (stdout);
                if (! dumpPath.empty())
                    dump (dumpPath, conversation, offline, live);
            }
        }
    }
    return 0;
}
