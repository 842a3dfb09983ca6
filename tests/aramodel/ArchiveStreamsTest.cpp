/*
 * Checks that ints and floats written to an in-memory archive read back in order, and that the
 * first short read or refused write leaves its stream failed for good.
 */
#include "aramodel/ArchiveStreams.h"

#include <gtest/gtest.h>

TEST (ArchiveStreamsTest, ReadingPastTheEndFailsAndTheFailureSticks)
{
    aramodel::MemoryArchive archive;
    {
        aramodel::OutputStream out (archive);
        EXPECT_TRUE (out.writeInt (5));
        EXPECT_TRUE (out.writeFloat (1.5f));
        EXPECT_FALSE (out.failed());
    }
    ASSERT_EQ (archive.getArchiveSize(), 8);

    aramodel::InputStream in (archive);
    EXPECT_EQ (in.readInt(), 5);
    EXPECT_EQ (in.readFloat(), 1.5f);
    EXPECT_FALSE (in.failed());
    EXPECT_EQ (in.readInt(), 0) << "a short read gives zeros";
    EXPECT_TRUE (in.failed());
    // Seeking back succeeds but does not clear the failure.
    EXPECT_TRUE (in.setPosition (0));
    EXPECT_EQ (in.readInt(), 0) << "and the failure sticks";
    EXPECT_TRUE (in.failed());
}

TEST (ArchiveStreamsTest, AWriteTheHostRefusesFailsTheStream)
{
    aramodel::MemoryArchive archive;
    archive.maxSize = 6;
    aramodel::OutputStream out (archive);
    EXPECT_TRUE (out.writeInt (1));
    // Four bytes are in and four more would make 8, over the limit of 6; none of them is written.
    EXPECT_FALSE (out.writeInt (2));
    EXPECT_TRUE (out.failed());
    // One byte would still fit (5 of 6), so it is the earlier failure that refuses it.
    EXPECT_FALSE (out.writeByte (3)) << "nothing more is written after a failure";
    EXPECT_EQ (archive.getArchiveSize(), 4);
}
