/*
 * Checks that a strict reader gives zeros once its data runs out or the host reports a failure,
 * and remembers that it failed.
 */
#include "engine/ArchiveStreams.h"

#include <gtest/gtest.h>

TEST (ArchiveStreamsTest, ReadingPastTheEndFailsAndTheFailureSticks)
{
    juce::MemoryOutputStream out;
    out.writeInt (5);
    out.writeFloat (1.5f);
    juce::MemoryInputStream archive (out.getMemoryBlock(), true);

    liltara::StrictInputStream in (archive);
    EXPECT_EQ (in.readInt(), 5);
    EXPECT_EQ (in.readFloat(), 1.5f);
    EXPECT_FALSE (in.failed());
    EXPECT_EQ (in.readInt(), 0) << "a short read gives zeros";
    EXPECT_TRUE (in.failed());
    // The stored 5 is in reach again, so the 0 read next can only come from the remembered
    // failure.
    EXPECT_TRUE (in.setPosition (0));
    EXPECT_EQ (in.readInt(), 0) << "and the failure sticks";
    EXPECT_TRUE (in.failed());
}

TEST (ArchiveStreamsTest, AFailureOfTheHostsStreamFailsTheReading)
{
    // A whole second integer, 6, is there, so its 0 comes from the callback.
    juce::MemoryInputStream archive ("\x05\x00\x00\x00\x06\x00\x00\x00", 8, false);
    bool hostFailed = false;
    liltara::StrictInputStream in (archive, [&] { return hostFailed; });
    EXPECT_EQ (in.readInt(), 5);
    hostFailed = true;
    EXPECT_EQ (in.readInt(), 0);
    EXPECT_TRUE (in.failed());
}
