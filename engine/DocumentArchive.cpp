// The document archive: the settings and lead marks of a document, stored with the host's
// project. Version 5 is written; versions 1 to 4 are still read. An archive of any other version
// (from a newer Parlo, or damaged) restores nothing and is kept as it was, whatever its size (up
// to 64 MiB) and whether or not the host's stream can go back: the document stores it back
// unchanged until the user changes a setting or a lead mark here. An archive that cannot be kept
// is said to be lost in the log.
//
// Layout (little-endian): int32 version, float32 amount, range2, idle2, threshold, release2,
// bool bleedOn (v2+), int32 favouredCount and that many zero-terminated UTF-8 ids (v3+).
//
// The settings and lead marks are the document's own data: a host that stores or restores only
// some audio sources (partial persistency, drag and drop) with the document's data left out gets
// an empty archive, and restoring one changes nothing.

#include "engine/DocumentArchive.h"
#include "engine/LiltDocumentController.h"

#include "engine/ArchiveStreams.h"
#include "base/SettingsLimits.h"

#include <algorithm>
#include <cmath>

namespace liltara
{
juce::MemoryBlock wholeArchive (juce::InputStream& in, int version)
{
    constexpr juce::int64 largestKept = 64 << 20;
    const auto total = in.getTotalLength(); // negative when the stream does not know
    if (total > largestKept)
        return {};

    juce::MemoryOutputStream whole;
    if (! in.setPosition (0) || in.getPosition() != 0)
        whole.writeInt (version);

    juce::HeapBlock<char> chunk (65536);
    for (;;)
    {
        // Never asks for more than the archive holds: a read past its end is a failure.
        const auto left = total >= 0 ? total - (juce::int64) whole.getDataSize() : (juce::int64) 65536;
        const int wanted = (int) std::min<juce::int64> (65536, left);
        if (wanted <= 0)
            break;
        const int got = in.read (chunk.get(), wanted);
        if (got <= 0)
            break;
        whole.write (chunk.get(), (size_t) got);
        if ((juce::int64) whole.getDataSize() > largestKept)
            return {};
    }
    if (total >= 0 && (juce::int64) whole.getDataSize() != total)
        return {};
    return whole.getMemoryBlock();
}

bool LiltDocumentController::doStoreObjectsToStream (juce::ARAOutputStream& out, const juce::ARAStoreObjectsFilter* filter)
{
    if (filter != nullptr && ! filter->shouldStoreDocumentData())
        return true;
    {
        const juce::ScopedLock sl (settingsLock);
        if (! keptArchive.isEmpty())
            return out.write (keptArchive.getData(), keptArchive.getSize());
    }

    const auto s = getSettings();
    const float r = s.range2, i = s.idle2, t = s.threshold, rel = s.release2;
    const bool bleed = s.bleedOn;

    if (! (out.writeInt (5) && out.writeFloat (1.0f) && out.writeFloat (r) && out.writeFloat (i)
           && out.writeFloat (t) && out.writeFloat (rel) && out.writeBool (bleed)))
        return false;

    const auto ids = getLeads();
    if (! out.writeInt ((int) ids.size()))
        return false;

    for (const auto& id : ids)
    {
        // A string is its UTF-8 bytes and a zero byte.
        if (! out.write (id.c_str(), id.size() + 1))
            return false;
    }
    return true;
}

bool LiltDocumentController::doRestoreObjectsFromStream (juce::ARAInputStream& archive, const juce::ARARestoreObjectsFilter* filter)
{
    if (filter != nullptr && ! filter->shouldRestoreDocumentData())
        return true;

    StrictInputStream in (archive, [&archive] { return archive.failed(); });
    {
        const juce::ScopedLock sl (settingsLock);
        keptArchive.reset(); // the archive is now the one the host hands
        restoreNotes.clear();
    }

    const int version = in.readInt();
    if (! in.failed() && (version < 1 || version > 5))
    {
        auto kept = wholeArchive (in, version);
        if (in.failed())
            kept.reset();
        context.log->write ("the document's archive has version " + juce::String (version) + ", which this Parlo does not read; "
                            + (kept.isEmpty() ? "it could not be kept, so the next save stores this document's own settings"
                                              : "it is kept as it is"));
        const juce::ScopedLock sl (settingsLock);
        keptArchive = std::move (kept);
        return false;
    }

    const float storedAmount = in.readFloat();
    float r = in.readFloat();
    float i = in.readFloat();
    const float t = in.readFloat();
    float rel = in.readFloat();
    bool bleed = false;
    std::set<std::string> ids;

    if (version > 1)
    {
        const bool storedBleed = in.readBool();
        bleed = version >= 4 ? storedBleed : false;

        if (version > 2)
        {
            const int count = in.readInt();
            // Each id costs at least one byte, so a count can never ask for more strings than
            // the stream holds; reading stops at the first failure in any case.
            for (int n = 0; n < count && ! in.failed(); ++n)
            {
                juce::MemoryOutputStream bytes;
                for (;;)
                {
                    const char c = in.readByte();
                    if (c == 0 || in.failed())
                        break;
                    bytes.writeByte (c);
                }
                if (! in.failed())
                    ids.insert (std::string (static_cast<const char*> (bytes.getData()), bytes.getDataSize()));
            }
        }
    }

    if (version <= 4)
    {
        r = 10.0f;
        i = -6.0f;
        rel = 700.0f;
    }

    if (in.failed())
        return false;

    // A damaged archive must not put values that are not numbers into the mixer: such a field
    // keeps the document's current value.
    auto store = [] (float& field, float value)
    {
        if (std::isfinite (value))
            field = value;
    };
    std::vector<std::string> notes;
    {
        const juce::ScopedLock sl (settingsLock);
        auto restored = settings;
        store (restored.amount, storedAmount);
        store (restored.range2, r);
        store (restored.idle2, i);
        store (restored.threshold, t);
        store (restored.release2, rel);
        restored.bleedOn = bleed;
        // Values outside what the controls allow take the factory setting, as on the command line.
        settings = lilt::checkedSettings (restored, "The document's archive", &notes);
        leads = std::move (ids);
        ++settingsGeneration;
        restoreNotes = notes;
    }
    for (const auto& note : notes)
        context.log->write (juce::String::fromUTF8 (note.c_str()));
    return true;
}
} // namespace liltara
