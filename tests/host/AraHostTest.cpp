// The session host drives the plug-in through the ARA API: what it does keeps ARA's rules (readers
// made and destroyed on the model thread, no host reads inside a real-time render, every reader
// given back), and calls the API forbids leave the plug-in playing rather than crashing.

#include "engine/LiltPlaybackRenderer.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

namespace
{
std::shared_ptr<parlohost::BufferAudio> talker (const std::string& name, int turn)
{
    return parlotest::memoryAudio (name, 48000, parlotest::makeBuffer (48000 * 6, 1, [turn] (int, int64_t i)
    {
        return ((i / 48000) % 3 == turn ? 0.3f : 0.01f) * std::sin ((float) i * (0.02f + 0.01f * (float) turn));
    }));
}
} // namespace

TEST (AraHostTest, AWholeSessionKeepsAraRulesAndGivesEveryReaderBack)
{
    auto host = std::make_unique<parlohost::SessionHost> (parlotest::hostOptions());
    const auto readers = host->openReaders();
    const auto audios = std::vector { talker ("a.wav", 0), talker ("b.wav", 1), talker ("c.wav", 2) };
    host->open (parlotest::sessionOf (audios));
    parlotest::settle (*host);
    ASSERT_NE (host->controller().getLilts(), nullptr);

    // Rendered in real time on another thread (through the buffered readers), then offline.
    for (const bool realtime : { true, false })
    {
        host->prepare (48000, 512, realtime);
        std::thread audio ([&]
        {
            juce::AudioBuffer<float> block (1, 512);
            for (int64_t position = 0; position < 48000 * 2; position += 512)
                for (int t = 0; t < 3; ++t)
                    host->renderBlock (t, block, position);
        });
        audio.join();
    }

    const auto archive = host->storeArchive();
    EXPECT_TRUE (host->restoreArchive (archive));
    host->removeSource (*audios[2]);
    parlotest::settle (*host);

    const auto v = host->violations();
    EXPECT_EQ (v.readersOffModelThread, 0) << "readers are made and destroyed on the model thread only";
    EXPECT_EQ (v.readsInRealtimeRender, 0) << "no host read inside a real-time render";
    EXPECT_EQ (v.validation, 0) << "ARA's own validation (in builds that turn it on) found nothing";
    EXPECT_GT (readers->load(), 0) << "the renderers hold readers while they play";

    host.reset();
    EXPECT_EQ (readers->load(), 0) << "every host reader is destroyed with the document";
}

TEST (AraHostTest, ARegionTheHostDestroysWithoutTakingItFromItsRendererIsLetGo)
{
    parlohost::SessionHost host (parlotest::hostOptions());
    const auto audios = std::vector { talker ("a.wav", 0), talker ("b.wav", 1) };
    host.open (parlotest::sessionOf (audios));
    parlotest::settle (host);
    auto* renderer = host.processor (0).getPlaybackRenderer<liltara::LiltPlaybackRenderer>();
    ASSERT_EQ (renderer->getPlaybackRegions().size(), 1u);

    // Not allowed by ARA: the region is still assigned to the first track's renderer.
    host.destroyRegionStillAssigned (0, 0);
    EXPECT_TRUE (renderer->getPlaybackRegions().empty()) << "the renderer no longer holds a region that is gone";
   #if ARA_VALIDATE_API_CALLS
    EXPECT_GT (host.violations().validation, 0) << "ARA's validation saw the call it forbids";
   #endif

    host.prepare (48000, 512, false);
    juce::AudioBuffer<float> block (1, 512);
    host.renderBlock (0, block, 0);
    EXPECT_EQ (block.getMagnitude (0, 512), 0.0f) << "and plays silence where it was";
    host.renderBlock (1, block, 48000);
    EXPECT_GT (block.getMagnitude (0, 512), 0.0f) << "the other track plays on";
}

TEST (AraHostTest, EditsOutsideAnEditingBracketStillReachTheDocument)
{
    // ARA wants model changes inside beginEditing and endEditing; a host that changes a region
    // outside one still gets its change, computed on the next ticks.
    parlohost::SessionHost host (parlotest::hostOptions());
    const auto audios = std::vector { talker ("a.wav", 0), talker ("b.wav", 1) };
    host.open (parlotest::sessionOf (audios));
    parlotest::settle (host);

    const ARA::SizedStruct<ARA_STRUCT_MEMBER (ARAPlaybackRegionProperties, color)> placed {
        ARA::kARAPlaybackTransformationNoChanges, 0.0, 6.0, 2.0, 6.0, nullptr,
        (ARA::ARARegionSequenceRef) const_cast<void*> (host.sequence (1)), nullptr, nullptr };
    host.ara().updatePlaybackRegionProperties (host.regionRefs (1)[0], &placed);
   #if ARA_VALIDATE_API_CALLS
    EXPECT_GT (host.violations().validation, 0) << "ARA's validation saw the call it forbids";
   #endif
    parlotest::settle (host);
    const auto lilts = host.controller().getLilts();
    ASSERT_NE (lilts, nullptr);
    EXPECT_NEAR (lilts->durationSeconds, 8.0, 0.05) << "the moved region ends 2 s later";
}
