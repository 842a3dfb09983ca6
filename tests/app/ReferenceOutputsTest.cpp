// parlo mix writes the same files, bit for bit, as it did before it drove the plug-in through the
// ARA API: every output of a generated conversation, mixed with a range of options, against a
// fingerprint of what the earlier parlo wrote from the same input. (Bleed removal is left out: its
// filters are designed with transforms planned by measuring, which may round differently from
// one run to the next.) The MP3 alone differs from the earlier parlo's: that one rang over its
// true-peak ceiling, and this one is encoded again under it.
//
// PARLO_WRITE_REFERENCE_INPUT=DIR writes the conversation to DIR instead, to mix it with another
// build of parlo.

#include "fixtures/Conversation.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

namespace
{
juce::File makeInput (const juce::File& folder)
{
    auto setup = parlotest::uniformSetup (3, 40.0, 14.0, 3.0, 11);
    setup.turns = { { 0, 0.5, 6.5 }, { 1, 7.2, 13.0 }, { 2, 13.8, 19.5 }, { 0, 20.2, 25.0 }, { 1, 25.6, 31.0 }, { 2, 31.8, 37.5 } };
    for (int k = 0; k < 3; ++k)
        for (int i = 0; i < 3; ++i)
        {
            setup.bleedDb[(size_t) k][(size_t) i] = 12.0 + 2.0 * ((k + i) % 3);
            setup.delayMs[(size_t) k][(size_t) i] = 2.0 + (k + 2 * i) % 4;
        }
    const auto conversation = parlotest::makeConversation (setup);
    folder.createDirectory();
    for (int m = 0; m < 3; ++m)
        parlotest::writeWav (folder.getChildFile ("mic" + juce::String (m) + ".wav"), conversation.mics[(size_t) m], setup.sampleRate);
    folder.getChildFile ("session.json").replaceWithText (R"({ "tracks": [
        { "name": "Host", "regions": [ { "file": "mic0.wav", "start": 0, "duration": 18 }, { "file": "mic0.wav", "start": 20, "offset": 19.5 } ] },
        { "name": "Guest", "regions": [ { "file": "mic1.wav", "start": 0.25 } ] },
        { "name": "Other", "regions": [ { "file": "mic2.wav", "start": 0, "offset": 1, "duration": 30 } ] } ] })");
    return folder;
}

/** FNV-1a over the file's bytes: any change of a byte changes it. */
std::string fingerprintOf (const juce::MemoryBlock& bytes)
{
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < bytes.getSize(); ++i)
        h = (h ^ (uint8_t) bytes[i]) * 0x100000001b3ull;
    return juce::String::toHexString ((juce::int64) h).paddedLeft ('0', 16).toStdString();
}

struct Case
{
    const char* name;
    std::vector<std::string> options;
    std::map<std::string, std::string> fingerprints; // output file -> what the earlier parlo's output had
};
} // namespace

TEST (ReferenceOutputsTest, ParloMixWritesTheSameFilesAsBefore)
{
    if (const char* dir = std::getenv ("PARLO_WRITE_REFERENCE_INPUT"))
    {
        makeInput (juce::File (juce::String (dir)));
        GTEST_SKIP() << "wrote the conversation to " << dir;
    }

    const auto work = parlotest::newTempFolder ("parlo-reference");
    const auto input = makeInput (work.getChildFile ("in"));
    const auto in = [&] (const char* file) { return input.getChildFile (file).getFullPathName().toStdString(); };
    const std::vector<std::string> mics { in ("mic0.wav"), in ("mic1.wav"), in ("mic2.wav") };

    const std::vector<Case> cases = {
        { "plain", {  },
          { { "mic0.wav", "bce77fb4706ead24" }, { "mic1.wav", "6f1ce0f1fd6d8807" }, { "mic2.wav", "c0b9356cc0c3cf32" }, { "mix.wav", "2b48eddc49eeb700" } } },
        { "settings", { "--format", "16", "--range", "14", "--between", "-10", "--threshold", "8", "--fade", "400", "--lead", "mic1" },
          { { "mic0.wav", "9722fd00267334d9" }, { "mic1.wav", "4ee3f57292e7321e" }, { "mic2.wav", "a5b15c4532f0eb05" }, { "mix.wav", "77d4fb1892841ba9" } } },
        { "episode", { "--loudness", "-16", "--level-voices", "--format", "flac", "--mix-mp3", "MP3" },
          { { "mic0.flac", "1ad5c3eafb7212d5" }, { "mic1.flac", "98c1c29981d8dfbe" }, { "mic2.flac", "ac6d220ee550b63e" }, { "mix.flac", "0b146517c51304f2" }, { "episode.mp3", "b6ee7beec7ab5e38" } } },
        { "realtime", { "--realtime", "--block", "512" },
          { { "mic0.wav", "bce77fb4706ead24" }, { "mic1.wav", "6f1ce0f1fd6d8807" }, { "mic2.wav", "c0b9356cc0c3cf32" }, { "mix.wav", "2b48eddc49eeb700" } } },
        { "live", { "--live" },
          { { "mic0.wav", "37ac03a00c11a53b" }, { "mic1.wav", "770639aeeb35835f" }, { "mic2.wav", "0c2221de2a168710" }, { "mix.wav", "99e11630cfcf3905" } } },
        { "session", { "--session", "SESSION" },
          { { "Host.wav", "3511d6718c94bb85" }, { "Guest.wav", "19ce377ebc0b9de7" }, { "Other.wav", "49d0910038c524db" }, { "mix.wav", "e1909e461682d32e" } } },
        { "auto", { "--auto" },
          { { "mic0.wav", "bc7d8fb7e4902954" }, { "mic1.wav", "cad404666fbbba3f" }, { "mic2.wav", "55df3724ffb44bb1" }, { "mix.wav", "c47f3648113de9f9" } } },
    };

    int compared = 0;
    for (const auto& c : cases)
    {
        parlotest::resetUserFiles();
        const auto out = work.getChildFile (c.name);
        std::vector<std::string> args;
        if (std::find (c.options.begin(), c.options.end(), "--session") == c.options.end())
            args = mics;
        args.insert (args.end(), c.options.begin(), c.options.end());
        for (auto& a : args)
            if (a == "SESSION")
                a = in ("session.json");
            else if (a == "MP3")
                a = out.getChildFile ("episode.mp3").getFullPathName().toStdString();
        args.insert (args.end(), { "--out", out.getFullPathName().toStdString(), "--quiet" });

        std::string stdoutText, stderrText;
        ASSERT_EQ (parlotest::runMix (args, stdoutText, stderrText), 0) << c.name << ": " << stderrText;
        for (const auto& [file, expected] : c.fingerprints)
        {
            juce::MemoryBlock bytes;
            ASSERT_TRUE (out.getChildFile (file).loadFileAsData (bytes)) << c.name << ": " << file << " was not written";
            EXPECT_EQ (fingerprintOf (bytes), expected) << c.name << ": " << file << " differs";
            ++compared;
        }
    }
    EXPECT_EQ (compared, 29);
    work.deleteRecursively();
}
