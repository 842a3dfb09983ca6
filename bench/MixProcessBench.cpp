// parlo mix against sox -m as whole processes: three mono 24-bit 48 kHz mics of generated
// speech-like noise bursts (turns of about 8 s, syllables at 4 Hz, each voice in the other mics
// 15 to 18 dB down and 2 to 3.5 ms late, a noise floor at -54 dBFS), made with sox once per run
// of the benchmark in the temporary folder. PARLO_BENCH_MIX_MINUTES sets their length (60).
// Each iteration is one whole process, read from a warm file cache; the ratio counter is the
// mix's time over sox's.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace
{
namespace fs = std::filesystem;

struct Mics
{
    fs::path folder;
    bool made = false;

    Mics()
    {
        const char* minutesText = std::getenv ("PARLO_BENCH_MIX_MINUTES");
        const int minutes = minutesText != nullptr ? std::max (1, std::atoi (minutesText)) : 60;
        folder = fs::temp_directory_path() / ("parlo-mix-bench-" + std::to_string (minutes));
        const auto seconds = std::to_string (minutes * 60);
        if (fs::exists (folder / "c.wav"))
        {
            made = true;
            return;
        }
        fs::create_directories (folder / "v");
        const auto f = folder.string();
        auto voice = [&] (const char* name, const char* noise, const char* phase, const char* pauses, const char* syllables, const char* volume)
        {
            return "sox -n -r 48000 -b 24 -c 1 " + f + "/v/" + name + ".wav synth " + seconds + " " + noise + " synth " + seconds
                   + " square amod 0.0435 0 " + phase + " 36 synth " + seconds + " square amod 0.13 0 " + pauses + " 88 synth " + seconds
                   + " sine amod " + syllables + " vol " + volume;
        };
        auto mic = [&] (const char* name, const char* own, const char* first, const char* d1, const char* second, const char* d2)
        {
            return std::string ("sox -m -v 1 ") + f + "/v/" + own + ".wav -v 0.18 \"|sox " + f + "/v/" + first + ".wav -p delay " + d1
                   + "\" -v 0.12 \"|sox " + f + "/v/" + second + ".wav -p delay " + d2 + "\" -v 1 \"|sox -n -r 48000 -b 24 -c 1 -p synth "
                   + seconds + " whitenoise vol 0.002\" -r 48000 -b 24 -c 1 " + f + "/" + name + ".wav 2>/dev/null";
        };
        made = std::system (voice ("va", "pinknoise", "0", "10", "4.1", "0.5").c_str()) == 0
            && std::system (voice ("vb", "pinknoise", "33.3", "40", "3.7", "0.45").c_str()) == 0
            && std::system (voice ("vc", "brownnoise", "66.6", "70", "4.6", "0.6").c_str()) == 0
            && std::system (mic ("a", "va", "vb", "0.0021", "vc", "0.0034").c_str()) == 0
            && std::system (mic ("b", "vb", "va", "0.0019", "vc", "0.0027").c_str()) == 0
            && std::system (mic ("c", "vc", "va", "0.0033", "vb", "0.0026").c_str()) == 0;
        fs::remove_all (folder / "v");
    }

    std::string inputs() const { return (folder / "a.wav").string() + " " + (folder / "b.wav").string() + " " + (folder / "c.wav").string(); }
};

Mics& mics()
{
    static Mics m;
    return m;
}

double secondsOf (const std::string& command)
{
    const auto start = std::chrono::steady_clock::now();
    if (std::system (command.c_str()) != 0)
        return -1.0;
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

void mixAgainstSox (benchmark::State& state, const std::string& options)
{
    auto& m = mics();
    if (! m.made)
    {
        state.SkipWithError ("sox could not make the mics");
        return;
    }
    const auto out = (m.folder / "out").string();
    const auto home = (m.folder / "home").string();
    const auto parlo = "HOME=" + home + " XDG_CONFIG_HOME=" + home + " XDG_STATE_HOME=" + home + " " PARLO_BINARY " mix --quiet "
                       + m.inputs() + " --out " + out + " " + options + " > /dev/null";
    const auto sox = "sox -m " + m.inputs() + " " + out + "-sox.wav";
    double parloTotal = 0.0, soxTotal = 0.0;
    for (auto _ : state)
    {
        const auto p = secondsOf (parlo), s = secondsOf (sox);
        if (p < 0.0 || s < 0.0)
        {
            state.SkipWithError ("a command failed");
            return;
        }
        state.SetIterationTime (p);
        parloTotal += p;
        soxTotal += s;
    }
    state.counters["sox_s"] = benchmark::Counter (soxTotal, benchmark::Counter::kAvgIterations);
    state.counters["ratio"] = soxTotal > 0.0 ? parloTotal / soxTotal : 0.0;
}

void plainMix (benchmark::State& state) { mixAgainstSox (state, ""); }
void mixRemovingBleed (benchmark::State& state) { mixAgainstSox (state, "--remove-bleed"); }
} // namespace

// On the 2-core build machine, three 1 h mics, medians of paired whole-process runs against sox -m
// (6.0 to 6.3 s): parlo mix took 17.0 s (2.71 times) before its measurements shared the cores,
// skipped what cannot change their result and let reported bleed paths be measured during the
// render, and its files wrote on threads of their own; 10.2 s (1.71 times) after (5 pairs each).
// With --remove-bleed: 22.8 s, 3.15 times (3 pairs).
BENCHMARK (plainMix)->Unit (benchmark::kSecond)->UseManualTime()->Iterations (3);
BENCHMARK (mixRemovingBleed)->Unit (benchmark::kSecond)->UseManualTime()->Iterations (3);
