// Lead marks follow the track: by the host's lasting identity where it gives one, by name in
// documents from before.

#include "engine/LiltDocumentController.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace
{
std::shared_ptr<parlohost::BufferAudio> talker (const std::string& file, int turn)
{
    return parlotest::memoryAudio (file, 48000, parlotest::makeBuffer (48000 * 4, 1, [turn] (int, int64_t i)
    {
        return ((i / 48000) % 2 == turn ? 0.3f : 0.02f) * std::sin ((float) i * (0.03f + 0.01f * (float) turn));
    }));
}

/** Two tracks both called "Host", told apart by their identities. */
parlohost::Session twoHosts()
{
    parlohost::Session session;
    session.tracks.push_back ({ std::string ("Host"), std::string ("studio-a"), { { talker ("a.wav", 0), 0.0, 0.0, -1.0, {} } } });
    session.tracks.push_back ({ std::string ("Host"), std::string ("studio-b"), { { talker ("b.wav", 1), 0.0, 0.0, -1.0, {} } } });
    return session;
}

std::vector<bool> leadsOf (liltara::LiltDocumentController& dc)
{
    std::vector<bool> result;
    for (const auto& lane : dc.getLilts()->lanes)
        result.push_back (lane.lead);
    return result;
}
} // namespace

TEST (LeadMarksTest, TwoTracksWithOneNameAreMarkedApart)
{
    parlohost::SessionHost host (parlotest::hostOptions());
    host.open (twoHosts());
    parlotest::settle (host);
    auto& dc = host.controller();
    const auto& lanes = dc.getLilts()->lanes;
    ASSERT_NE (lanes[0].id, lanes[1].id);

    dc.setLead (lanes[0].id, true);
    parlotest::settle (host);
    EXPECT_EQ (leadsOf (dc), (std::vector<bool> { true, false }));
}

TEST (LeadMarksTest, ARenamedTrackKeepsItsMark)
{
    parlohost::SessionHost host (parlotest::hostOptions());
    host.open (twoHosts());
    parlotest::settle (host);
    auto& dc = host.controller();
    dc.setLead (dc.getLilts()->lanes[1].id, true);

    host.renameTrack (1, std::string ("Guest"), std::string ("studio-b"));
    parlotest::settle (host);
    EXPECT_EQ (dc.getLilts()->lanes[1].name, "Guest");
    EXPECT_EQ (leadsOf (dc), (std::vector<bool> { false, true }));

    // The archive keeps the mark by identity, so it survives the next session too.
    const auto archive = host.storeArchive();
    parlohost::SessionHost later (parlotest::hostOptions());
    later.open (twoHosts());
    ASSERT_TRUE (later.restoreArchive (archive));
    parlotest::settle (later);
    EXPECT_EQ (leadsOf (later.controller()), (std::vector<bool> { false, true }));
}

TEST (LeadMarksTest, MarksByNameFromOlderDocumentsStillApplyAndCanBeRemoved)
{
    parlohost::SessionHost host (parlotest::hostOptions());
    auto session = twoHosts();
    session.tracks[1].name = "Guest";
    host.open (session);
    auto& dc = host.controller();
    dc.setLead ("Guest", true); // as an archive written before tracks had identities holds it
    parlotest::settle (host);
    EXPECT_EQ (leadsOf (dc), (std::vector<bool> { false, true }));

    dc.setLead (dc.getLilts()->lanes[1].id, false); // the window's LEAD switch, by id
    parlotest::settle (host);
    EXPECT_EQ (leadsOf (dc), (std::vector<bool> { false, false }));
}

TEST (LeadMarksTest, UnmarkingOneOfTwoTracksThatAnOldDocumentMarkedByTheirSharedNameKeepsTheOther)
{
    // Both tracks are called "Host"; a document from before tracks had identities marked "Host".
    parlohost::SessionHost host (parlotest::hostOptions());
    host.open (twoHosts());
    auto& dc = host.controller();
    dc.setLead ("Host", true);
    parlotest::settle (host);
    ASSERT_EQ (leadsOf (dc), (std::vector<bool> { true, true }));

    dc.setLead (dc.getLilts()->lanes[0].id, false);
    parlotest::settle (host);
    EXPECT_EQ (leadsOf (dc), (std::vector<bool> { false, true })) << "the other track of that name stays a lead";
    EXPECT_EQ (dc.getLeads(), (std::set<std::string> { dc.getLilts()->lanes[1].id })) << "now marked by its own identity";
}
