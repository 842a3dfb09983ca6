// Writes a generated conversation as one 24-bit WAV file per mic, for timing parlo on long
// sessions: make_conversation FOLDER MINUTES [TALKERS]. A minute of conversation is generated
// and repeated to the requested length.

#include "fixtures/Conversation.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <iostream>

// Exit status is 2 for too few arguments, 1 when no writer can be made for a mic and 0 otherwise.
int main (int argc, char** argv)
{
    if (argc < 3)
    {
        std::cerr << "usage: make_conversation FOLDER MINUTES [TALKERS]\n";
        return 2;
    }
    const juce::File folder (juce::File::getCurrentWorkingDirectory().getChildFile (argv[1]));
    // atoi gives 0 for text that is not a number, which becomes 1 minute here and 2 talkers below.
    const int minutes = std::max (1, std::atoi (argv[2]));
    const int talkers = argc > 3 ? std::clamp (std::atoi (argv[3]), 2, 4) : 3;
    folder.createDirectory();

    auto setup = parlotest::uniformSetup (talkers, 60.0, 15.0, 3.0, 7);
    for (int k = 0; k < talkers; ++k)
        for (int i = 0; i < talkers; ++i)
        {
            // Varies the pairs, with bleed kept within 14 to 20 and delay within 1.5 to 5.5. For k
            // = 1 and i = 2 they are 14 + 2 * 1 = 16 and 1.5 + 0 = 1.5.
            setup.bleedDb[(size_t) k][(size_t) i] = 14.0 + 2.0 * ((k + 2 * i) % 4);
            setup.delayMs[(size_t) k][(size_t) i] = 1.5 + (k * 3 + i) % 5;
        }
    const auto c = parlotest::makeConversation (setup);

    juce::WavAudioFormat wav;
    for (int m = 0; m < talkers; ++m)
    {
        const auto file = folder.getChildFile ("mic" + juce::String (m + 1) + ".wav");
        // Without this the output stream would append to a file left by an earlier run.
        file.deleteFile();
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (new juce::FileOutputStream (file), setup.sampleRate, 1, 24, {}, 0));
        if (writer == nullptr)
        {
            std::cerr << "cannot write " << file.getFullPathName() << "\n";
            return 1;
        }
        // Writes the same samples once per minute, so memory use does not grow with the requested
        // length.
        for (int r = 0; r < minutes; ++r)
            writer->writeFromAudioSampleBuffer (c.mics[(size_t) m], 0, c.mics[(size_t) m].getNumSamples());
    }
    std::cout << "wrote " << talkers << " mics of " << minutes << " minutes to " << folder.getFullPathName() << "\n";
    return 0;
}
