// Fuzzes the session-file reader: any text must give a session or one sentence, never a crash.

#include "fuzz/FuzzSupport.h"
#include "host/SessionHost.h"

#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    parlofuzz::initialise();
    static const juce::File folder = []
    {
        auto f = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("parlo-fuzz-session", "");
        f.createDirectory();
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (f.getChildFile ("a.wav")), 48000, 1, 16, {}, 0));
        juce::AudioBuffer<float> b (1, 4800);
        b.clear();
        writer->writeFromAudioSampleBuffer (b, 0, 4800);
        return f;
    }();

    parlohost::Session session;
    juce::String error;
    if (! parlohost::Session::parse (data, std::min<size_t> (size, 1 << 20), folder, session, error) && error.isEmpty())
        __builtin_trap(); // a refusal always says why
    return 0;
}
