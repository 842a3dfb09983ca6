/*
 * Saves and restores the plug-in's settings through the ARA archive calls, and checks both the
 * exact bytes and what the document holds afterwards. One helper builds archives of any version by
 * hand, so reading is tested independently of the code that writes. A restore either takes effect
 * as a whole and raises settingsGeneration by one, or leaves both the settings and that counter
 * alone. Its return value is a separate matter: a damaged archive is refused, while one of an
 * unknown version is accepted and ignored.
 */
#include "ara/LiltDocumentController.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
class ArchiveTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        parlotest::resetUserFiles();
        // Without the timer, the settings and the generation change through the test's own calls,
        // so an exact count of generations can be expected.
        host.controller().stopTicking();
    }

    /** An archive of the given version, with the fields that version has. */
    static juce::MemoryBlock archive (int version, float range2, bool bleed, std::vector<std::string> ids, int count = -1,
                                      float amount = 1.0f)
    {
        juce::MemoryOutputStream out;
        out.writeInt (version);
        // The order is fixed: amount, range2, idle2, threshold, release2. The last three are
        // constants here, which is why the tests expect -9, 12 and 500 wherever the stored values
        // are used.
        for (float f : { amount, range2, -9.0f, 12.0f, 500.0f })
            out.writeFloat (f);
        // Later versions only append: version 1 ends after the floats, version 2 adds the bleed
        // switch, and version 3 adds the list of ids.
        if (version >= 2)
            out.writeBool (bleed);
        if (version >= 3)
        {
            // A count given by the caller replaces the true one, so that an archive can claim more
            // ids than it holds. Each id is followed by its terminating zero, hence size() + 1.
            out.writeInt (count >= 0 ? count : (int) ids.size());
            for (const auto& id : ids)
                out.write (id.c_str(), id.size() + 1);
        }
        return out.getMemoryBlock();
    }

    // host has to be declared before dc, which is a reference into it: members are initialised in
    // the order of their declaration.
    parlohost::SessionHost host;
    liltara::LiltDocumentController& dc = host.controller();
};
} // namespace

TEST_F (ArchiveTest, TheStoredLayoutIsVersion5WithAmountOne)
{
    // Set to something other than 1 to show that the store does not write it: the first float
    // expected below is 1.0, and the restored document has 1.0 too.
    dc.amount = 0.5f;
    dc.range2 = 14.0f;
    dc.idle2 = -3.0f;
    dc.threshold = 9.5f;
    dc.release2 = 900.0f;
    dc.bleedOn = true;
    dc.favoured = { "Tom", "Anna" };

    const auto stored = host.storeArchive();
    juce::MemoryOutputStream expected;
    expected.writeInt (5);
    for (float f : { 1.0f, 14.0f, -3.0f, 9.5f, 900.0f })
        expected.writeFloat (f);
    expected.writeBool (true);
    expected.writeInt (2);
    // The length is given because the literal contains zeros: "Anna" and "Tom" with their
    // terminators are 5 + 4 bytes.
    expected.write ("Anna\0Tom\0", 9); // ascending byte order
    EXPECT_EQ (stored, expected.getMemoryBlock());

    parlohost::SessionHost other;
    ASSERT_TRUE (other.restoreArchive (stored));
    EXPECT_EQ (other.controller().range2.load(), 14.0f);
    EXPECT_EQ (other.controller().amount.load(), 1.0f);
    EXPECT_TRUE (other.controller().bleedOn.load());
    EXPECT_EQ (other.controller().getFavoured(), (std::set<std::string> { "Anna", "Tom" }));

    aramodel::MemoryArchive tooSmall;
    // The whole archive takes 38 bytes: 4 for the version, 20 for the floats, 1 for the switch, 4
    // for the count and 9 for the ids.
    tooSmall.maxSize = 10;
    EXPECT_FALSE (dc.storeObjectsToArchive (tooSmall)) << "a failed write fails the store";
}

TEST_F (ArchiveTest, OlderVersionsAreReadWithTheirSubstitutions)
{
    // Each archive stores range2 20, idle2 -9, release2 500 and, where the version has the field,
    // bleed on. Up to version 4 those three numbers are replaced by 10, -6 and 700; the bleed
    // switch counts from version 4 and the ids from version 3. Threshold and amount are taken from
    // every version.
    struct Case
    {
        int version;
        bool bleedAfter;
        std::set<std::string> favouredAfter;
        float range2After, idle2After, release2After;
    } cases[] = {
        { 1, false, {}, 10.0f, -6.0f, 700.0f },
        { 2, false, {}, 10.0f, -6.0f, 700.0f },
        { 3, false, { "Ben" }, 10.0f, -6.0f, 700.0f },
        { 4, true, { "Ben" }, 10.0f, -6.0f, 700.0f },
        { 5, true, { "Ben" }, 20.0f, -9.0f, 500.0f },
    };
    for (const auto& c : cases)
    {
        // An earlier favourite shows that versions 1 and 2, which store no ids, empty the set
        // instead of leaving it as it was.
        dc.favoured = { "someone" };
        const auto generation = dc.settingsGeneration.load();
        ASSERT_TRUE (host.restoreArchive (archive (c.version, 20.0f, true, { "Ben" }, -1, 0.75f))) << c.version;
        EXPECT_EQ (dc.range2.load(), c.range2After) << c.version;
        EXPECT_EQ (dc.idle2.load(), c.idle2After) << c.version;
        EXPECT_EQ (dc.release2.load(), c.release2After) << c.version;
        EXPECT_EQ (dc.threshold.load(), 12.0f) << c.version;
        EXPECT_EQ (dc.amount.load(), 0.75f) << c.version << ": the stored amount is restored";
        EXPECT_EQ (dc.bleedOn.load(), c.bleedAfter) << c.version;
        EXPECT_EQ (dc.getFavoured(), c.favouredAfter) << c.version;
        EXPECT_EQ (dc.settingsGeneration.load(), generation + 1) << c.version;
    }

    ASSERT_TRUE (host.restoreArchive (archive (5, 11.0f, false, {})));
    EXPECT_TRUE (dc.getFavoured().empty()) << "a count of 0 empties the favoured set";
}

TEST_F (ArchiveTest, DamagedOrUnknownArchivesChangeNothing)
{
    dc.range2 = 13.0f;
    dc.favoured = { "keep" };
    const auto generation = dc.settingsGeneration.load();

    auto cut = archive (5, 20.0f, true, { "Anna", "Bob" });
    // Removes the "b" and the terminator of "Bob", so the last id has no end although the count
    // promises two.
    cut.setSize (cut.getSize() - 2);
    EXPECT_FALSE (host.restoreArchive (cut)) << "cut off in the middle of the ids";
    EXPECT_FALSE (host.restoreArchive (archive (5, 20.0f, true, { "Anna" }, 2000000000))) << "a huge count over a short archive";
    // Two bytes are not even a whole version number, which takes four.
    EXPECT_FALSE (host.restoreArchive (juce::MemoryBlock ("\x05\x00", 2)));
    EXPECT_FALSE (host.restoreArchive ({}));

    EXPECT_TRUE (host.restoreArchive (archive (6, 20.0f, true, { "Anna" }))) << "version 6 reads and ignores";
    EXPECT_TRUE (host.restoreArchive (archive (0, 20.0f, true, {})));
    EXPECT_TRUE (host.restoreArchive (archive (-3, 20.0f, true, {})));

    // Checked once after all the attempts, as each of them would have set range2 to 20 and raised
    // the generation.
    EXPECT_EQ (dc.range2.load(), 13.0f);
    EXPECT_EQ (dc.getFavoured(), std::set<std::string> { "keep" });
    EXPECT_EQ (dc.settingsGeneration.load(), generation);
}

// A value that is not finite is skipped on its own: the restore succeeds, range2 keeps its 13, and
// the fields around it are still read.
TEST_F (ArchiveTest, SettingsThatAreNotNumbersKeepTheDocumentsValues)
{
    dc.range2 = 13.0f;
    ASSERT_TRUE (host.restoreArchive (archive (5, std::nanf (""), false, {})));
    EXPECT_EQ (dc.range2.load(), 13.0f);
    EXPECT_EQ (dc.threshold.load(), 12.0f) << "the other fields are taken";
    ASSERT_TRUE (host.restoreArchive (archive (5, INFINITY, false, {})));
    EXPECT_EQ (dc.range2.load(), 13.0f);
}
