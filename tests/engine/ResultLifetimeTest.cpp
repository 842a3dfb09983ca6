// A published result lives as long as a renderer may use it, by rule: the audio thread holds the
// state it took for its block, newer states wait for it, and what it hands back is freed on the
// message thread. Run under AddressSanitizer too (scripts/asan.sh), where a read of freed memory
// would stop the test.

#include "engine/HandOver.h"
#include "engine/LiltDocumentController.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <thread>

namespace
{
std::shared_ptr<parlohost::BufferAudio> turns (const std::string& name, int talker)
{
    return parlotest::memoryAudio (name, 48000, parlotest::makeBuffer (48000 * 6, 1, [talker] (int, int64_t i)
    {
        return ((i / 48000) % 2 == talker ? 0.3f : 0.02f) * std::sin ((float) i * (0.03f + 0.01f * (float) talker));
    }));
}
} // namespace

TEST (ResultLifetimeTest, ASlowBlockKeepsItsResultsWhileTheyAreReplacedManyTimes)
{
    // No decoded audio is kept, so the renderer reads every stretch through the (slow) host.
    parlohost::SessionHost host (parlotest::hostOptions (nullptr, 0));
    auto a = turns ("a.wav", 0), b = turns ("b.wav", 1);
    host.open (parlotest::sessionOf ({ a, b }));
    parlotest::settle (host);
    auto& dc = host.controller();
    host.prepare (48000, 512, false); // offline: the renderer reads on its own thread and waits

    std::weak_ptr<const lilt::Lilts> first = dc.getLilts();
    ASSERT_FALSE (first.expired());

    // About 190 reads of 20 ms: a block of several seconds.
    a->readDelayMs->store (20);
    const auto readsBefore = a->reads->load();
    std::atomic<bool> done { false };
    juce::AudioBuffer<float> block (1, 48000 * 2);
    std::thread audio ([&]
    {
        host.renderBlock (0, block, 0);
        done = true;
    });
    ASSERT_TRUE (parlotest::waitFor ([&] { return a->reads->load() > readsBefore; })) << "the block has started";

    int replaced = 0;
    while (! done.load())
    {
        auto s = dc.getSettings();
        s.range2 = 6.0f + (float) (replaced % 12);
        dc.setSettings (s);
        parlotest::settle (host);
        ++replaced;
        ASSERT_FALSE (first.expired()) << "freed while the block may still read it, after " << replaced << " replacements";
    }
    audio.join();
    EXPECT_GE (replaced, 5);
    EXPECT_GT (block.getMagnitude (0, 0, block.getNumSamples()), 0.0f);

    // The next block takes the newest state and hands the old one back; the next tick frees it.
    a->readDelayMs->store (0);
    juce::AudioBuffer<float> next (1, 512);
    host.renderBlock (0, next, 48000 * 2);
    host.tick();
    EXPECT_TRUE (first.expired()) << "nothing keeps a result alive once no renderer holds it";
}

TEST (ResultLifetimeTest, AStateNeverTakenIsFreedWhenANewerOneIsSent)
{
    liltara::HandOver<int> handOver;
    auto first = std::make_unique<int> (1);
    handOver.send (std::move (first));
    handOver.send (std::make_unique<int> (2)); // the first was never taken: freed here
    ASSERT_NE (handOver.receive(), nullptr);
    EXPECT_EQ (*handOver.receive(), 2);

    handOver.send (std::make_unique<int> (3));
    handOver.send (std::make_unique<int> (4));
    EXPECT_EQ (*handOver.receive(), 4) << "the newest one is taken";
    handOver.send (std::make_unique<int> (5));
    EXPECT_EQ (*handOver.receive(), 4) << "the replaced one waits to be collected before another is taken";
    handOver.collect();
    EXPECT_EQ (*handOver.receive(), 5);
}
