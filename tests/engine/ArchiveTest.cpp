/*
 * Checks how a document's settings and lead marks are written to an archive and read back. Most
 * tests put known values into a document, hand it bytes built field by field, and compare what the
 * controller then holds. Archives of versions 1 to 5 are read, damaged ones change nothing, and
 * ones of unknown version are held and stored again unchanged until the user edits something.
 * Changes take effect on a tick of the host, so the helpers tick to separate one step from the
 * next.
 */
#include "engine/DocumentArchive.h"
#include "engine/LiltDocumentController.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

namespace
{
class ArchiveTest : public ::testing::Test
{
protected:
    void SetUp() override { host.tick(); }

    /** Whether the document computes anew on the next tick (as it does after any change of its
        settings or lead marks). */
    bool recomputes()
    {
        // The tick uses up a pending change, so a second call with nothing altered in between
        // gives false.
        const auto before = dc.snapshot().activity.liltsAdopted;
        host.tick();
        return dc.snapshot().activity.liltsAdopted != before;
    }

    void set (float amount, float range2, float idle2, float threshold, float release2, bool bleed, std::set<std::string> leads)
    {
        lilt::Settings s;
        s.amount = amount;
        s.range2 = range2;
        s.idle2 = idle2;
        s.threshold = threshold;
        s.release2 = release2;
        s.bleedOn = bleed;
        dc.setSettings (s);
        // Marks left from an earlier step are cleared first, so the document ends with exactly the
        // given ones.
        for (const auto& id : dc.getLeads())
            dc.setLead (id, false);
        for (const auto& id : leads)
            dc.setLead (id, true);
        // Takes in the change now, so that a later recomputes() answers only for what happened
        // after this call.
        host.tick();
    }

    /** An archive of the given version, with the fields that version has. */
    static juce::MemoryBlock archive (int version, float range2, bool bleed, std::vector<std::string> ids, int count = -1,
                                      float amount = 1.0f)
    {
        juce::MemoryOutputStream out;
        out.writeInt (version);
        // The order is amount, range2, idle2, threshold, release2. The last three are fixed at
        // values that differ from those the tests set beforehand, so a restored field can be told
        // from an untouched one.
        for (float f : { amount, range2, -9.0f, 12.0f, 500.0f })
            out.writeFloat (f);
        if (version >= 2)
            out.writeBool (bleed);
        if (version >= 3)
        {
            // A count of 0 or more replaces the true one, which lets a test announce more ids than
            // follow.
            out.writeInt (count >= 0 ? count : (int) ids.size());
            for (const auto& id : ids)
                out.write (id.c_str(), id.size() + 1);
        }
        return out.getMemoryBlock();
    }

    parlohost::SessionHost host { parlotest::hostOptions() };
    // Must stay below host, since members are initialised in the order they are declared and this
    // one is taken from it.
    liltara::LiltDocumentController& dc = host.controller();
};
} // namespace

TEST_F (ArchiveTest, TheStoredLayoutIsVersion5WithAmountOne)
{
    // The amount is 0.5 here, yet the archive is expected to hold 1.
    set (0.5f, 14.0f, -3.0f, 9.5f, 900.0f, true, { "Tom", "Anna" });

    const auto stored = host.storeArchive();
    juce::MemoryOutputStream expected;
    expected.writeInt (5);
    for (float f : { 1.0f, 14.0f, -3.0f, 9.5f, 900.0f })
        expected.writeFloat (f);
    expected.writeBool (true);
    expected.writeInt (2);
    // Nine bytes are four letters and a zero, then three letters and a zero. The length is given
    // because the text contains zeros.
    expected.write ("Anna\0Tom\0", 9); // ascending byte order
    EXPECT_EQ (stored, expected.getMemoryBlock());

    parlohost::SessionHost other (parlotest::hostOptions());
    ASSERT_TRUE (other.restoreArchive (stored));
    EXPECT_EQ (other.controller().getSettings().range2, 14.0f);
    EXPECT_EQ (other.controller().getSettings().amount, 1.0f);
    EXPECT_TRUE (other.controller().getSettings().bleedOn);
    EXPECT_EQ (other.controller().getLeads(), (std::set<std::string> { "Anna", "Tom" }));

    // The result is empty rather than the first part of an archive.
    EXPECT_TRUE (host.storeArchive (10).isEmpty()) << "a failed write fails the store";
}

TEST_F (ArchiveTest, OlderVersionsAreReadWithTheirSubstitutions)
{
    // Each archive carries 20, -9 and 500 for range2, idle2 and release2, but only version 5 has
    // them taken over; the older ones end at 10, -6 and 700. The bleed flag is written as true
    // from version 2 on and counts only from version 4. Threshold and amount are taken from every
    // version.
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
        // Starts each case from the same state. The mark "someone" must be gone afterwards, even
        // for versions 1 and 2, which store no ids.
        set (1.0f, 10.0f, -6.0f, 10.0f, 700.0f, false, { "someone" });
        ASSERT_TRUE (host.restoreArchive (archive (c.version, 20.0f, true, { "Ben" }, -1, 0.75f))) << c.version;
        const auto s = dc.getSettings();
        EXPECT_EQ (s.range2, c.range2After) << c.version;
        EXPECT_EQ (s.idle2, c.idle2After) << c.version;
        EXPECT_EQ (s.release2, c.release2After) << c.version;
        EXPECT_EQ (s.threshold, 12.0f) << c.version;
        EXPECT_EQ (s.amount, 0.75f) << c.version << ": the stored amount is restored";
        EXPECT_EQ (s.bleedOn, c.bleedAfter) << c.version;
        EXPECT_EQ (dc.getLeads(), c.favouredAfter) << c.version;
        EXPECT_TRUE (recomputes()) << c.version;
    }

    // The last case left "Ben" marked, so an empty set shows that the restore removed it.
    ASSERT_TRUE (host.restoreArchive (archive (5, 11.0f, false, {})));
    EXPECT_TRUE (dc.getLeads().empty()) << "a count of 0 empties the lead marks";
}

TEST_F (ArchiveTest, DamagedOrUnknownArchivesChangeNothing)
{
    set (1.0f, 13.0f, -6.0f, 10.0f, 700.0f, false, { "keep" });

    auto cut = archive (5, 20.0f, true, { "Anna", "Bob" });
    // Takes away the "b" and the closing zero of "Bob", so the last id has no end.
    cut.setSize (cut.getSize() - 2);
    EXPECT_FALSE (host.restoreArchive (cut)) << "cut off in the middle of the ids";
    EXPECT_FALSE (host.restoreArchive (archive (5, 20.0f, true, { "Anna" }, 2000000000))) << "a huge count over a short archive";
    // Shorter than the four bytes of the version number itself.
    EXPECT_FALSE (host.restoreArchive (juce::MemoryBlock ("\x05\x00", 2)));
    EXPECT_FALSE (host.restoreArchive ({}));

    EXPECT_EQ (dc.getSettings().range2, 13.0f);
    EXPECT_EQ (dc.getLeads(), std::set<std::string> { "keep" });
    // set() has already ticked, so a recomputation here could only come from one of the refused
    // restores.
    EXPECT_FALSE (recomputes());
}

TEST_F (ArchiveTest, AnArchiveOfAnUnknownVersionIsRefusedAndKeptAsItWas)
{
    // A newer Parlo's archive may be large: it is kept whatever its size.
    auto large = archive (6, 20.0f, true, { "Anna" });
    const auto head = large.getSize();
    // Adds 3 MiB without clearing it; the loop below gives every added byte a known value, so the
    // comparison after storing is exact.
    large.setSize (head + (3 << 20), false);
    for (size_t i = head; i < large.getSize(); ++i)
        large[i] = (char) (i * 7);

    lilt::MemoryLog log;
    parlohost::SessionHost logged (parlotest::hostOptions (&log));
    // One host takes all four in turn, so each refused archive also has to replace the one kept
    // before it.
    for (const auto& unknown : { archive (6, 20.0f, true, { "Anna" }), archive (0, 20.0f, true, {}), archive (-3, 20.0f, true, {}), large })
    {
        const int version = juce::MemoryInputStream (unknown, false).readInt();
        EXPECT_FALSE (logged.restoreArchive (unknown)) << version << ": a newer Parlo's settings are not ours to read";
        EXPECT_TRUE (log.contains ("the document's archive has version " + juce::String (version)
                                   + ", which this Parlo does not read; it is kept as it is"));
        // 10 is the factory value; the archives held 20.
        EXPECT_EQ (logged.controller().getSettings().range2, 10.0f) << "nothing restored";
        EXPECT_TRUE (logged.storeArchive() == unknown) << version << ", " << unknown.getSize() << " bytes: the project keeps the archive as it was";
    }

    // Once the user changes something here, by a setting or by a lead mark, the archive is ours.
    auto s = logged.controller().getSettings();
    s.range2 = 15.0f;
    logged.controller().setSettings (s);
    EXPECT_EQ (juce::MemoryInputStream (logged.storeArchive(), false).readInt(), 5);

    // The edit above ended the first kept archive, so another must be held before the lead mark
    // can be tested.
    ASSERT_FALSE (logged.restoreArchive (large));
    logged.controller().setLead ("Anna", true);
    const auto ours = logged.storeArchive();
    EXPECT_EQ (juce::MemoryInputStream (ours, false).readInt(), 5) << "a lead mark ends the kept archive too";
    // One id makes 34 bytes: 4 for the version, 20 for the numbers, 1 for the flag, 4 for the
    // count and 5 for "Anna". None of the 3 MiB may remain.
    EXPECT_LT (ours.getSize(), 100u);
}

TEST (ArchiveKeeping, TheWholeArchiveIsKeptFromStreamsThatCannotGoBackAndNothingFromOnesThatFail)
{
    juce::MemoryOutputStream bytes;
    bytes.writeInt (7);
    for (int i = 0; i < 200000; ++i)
        bytes.writeByte ((char) (i * 7));
    const auto original = bytes.getMemoryBlock();

    /** Reads forward only, as a host's stream may; can stop early to play a host that fails. */
    struct ForwardOnly final : juce::MemoryInputStream
    {
        ForwardOnly (const juce::MemoryBlock& b, int64_t stopAt) : juce::MemoryInputStream (b, false), end (stopAt) {}
        // Accepts only the position it is already at, so any real move is refused.
        bool setPosition (juce::int64 p) override { return p == getPosition(); }
        int read (void* dest, int n) override
        {
            // Nothing is delivered past end: with a stop at 100000, a read of 64 bytes at 99990
            // gives 10, and later reads give 0. The total length still reports all 200004 bytes.
            const auto allowed = (int) std::min<juce::int64> (n, std::max<juce::int64> (0, end - getPosition()));
            return juce::MemoryInputStream::read (dest, allowed);
        }
        int64_t end;
    };

    struct Case { const char* what; int64_t stopAt; bool kept; };
    for (const auto& c : { Case { "a stream that cannot go back", INT64_MAX, true },
                           Case { "a stream that fails halfway", 100000, false } })
    {
        ForwardOnly in (original, c.stopAt);
        const int version = in.readInt();
        // The version has already been read and this stream cannot return to it, so it is passed
        // in to make the result complete.
        const auto kept = liltara::wholeArchive (in, version);
        EXPECT_EQ (kept == original, c.kept) << c.what;
        // All or nothing: a stream that breaks off leaves an empty block, never the part that was
        // read.
        EXPECT_EQ (kept.isEmpty(), ! c.kept) << c.what;
    }

    juce::MemoryInputStream seekable (original, false);
    seekable.readInt();
    EXPECT_TRUE (liltara::wholeArchive (seekable, 7) == original) << "a stream that can go back is read from its start";
}

TEST_F (ArchiveTest, AnArchiveThatCannotBeKeptIsSaidToBeLost)
{
    lilt::MemoryLog log;
    parlohost::SessionHost logged (parlotest::hostOptions (&log));
    juce::MemoryBlock huge (65 << 20, true); // over the 64 MiB a document holds on to
    // Archives store integers in little-endian order, so the bytes are swapped on a big-endian
    // machine before being copied in.
    const auto version = (int32_t) juce::ByteOrder::swapIfBigEndian ((uint32_t) 9);
    huge.copyFrom (&version, 0, sizeof (version));
    EXPECT_FALSE (logged.restoreArchive (huge));
    EXPECT_TRUE (log.contains ("the document's archive has version 9, which this Parlo does not read; it could not be kept, "
                               "so the next save stores this document's own settings"));
    EXPECT_EQ (juce::MemoryInputStream (logged.storeArchive(), false).readInt(), 5) << "and the log told the truth";
}

TEST_F (ArchiveTest, SettingsThatAreNotNumbersKeepTheDocumentsValues)
{
    set (1.0f, 13.0f, -6.0f, 10.0f, 700.0f, false, {});
    // Only range2 is not a number; the restore still succeeds and that one field keeps its 13.
    ASSERT_TRUE (host.restoreArchive (archive (5, std::nanf (""), false, {})));
    EXPECT_EQ (dc.getSettings().range2, 13.0f);
    EXPECT_EQ (dc.getSettings().threshold, 12.0f) << "the other fields are taken";
    ASSERT_TRUE (host.restoreArchive (archive (5, INFINITY, false, {})));
    EXPECT_EQ (dc.getSettings().range2, 13.0f);
}

TEST_F (ArchiveTest, SettingsOutsideTheControlsLimitsTakeTheFactorySettingAndSaySo)
{
    set (1.0f, 13.0f, -6.0f, 10.0f, 700.0f, false, {});
    ASSERT_TRUE (host.restoreArchive (archive (5, -100.0f, false, {})));
    // The result is neither the nearest limit, 3, nor the 13 the document had, unlike a value that
    // is not a number.
    EXPECT_EQ (dc.getSettings().range2, 10.0f) << "never a turn-down that silences everything";
    ASSERT_EQ (dc.getRestoreNotes().size(), 1u);
    EXPECT_EQ (dc.getRestoreNotes()[0], "The document's archive: turn down others -100 dB is outside 3 to 24 dB; 10 dB is used instead.");
    ASSERT_TRUE (host.restoreArchive (archive (5, 12.0f, false, {})));
    // The notes belong to the latest restore, so one with nothing to report empties them.
    EXPECT_TRUE (dc.getRestoreNotes().empty());
}
