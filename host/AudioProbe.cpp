/*
 * Opens a file, lets libsndfile try it and records in Opened what the callers need to choose a
 * reader. claimedAudioData walks the chunk headers on its own; openAny uses that claim to spot
 * unfinished headers and to cap the frame count, and tellClamped compares it with the real file
 * size. A success with a null sndfile means that ffmpeg is to be tried, not that the file is known
 * to be audio.
 */
#include "host/AudioProbe.h"

#include "host/AudioFileWords.h"

#include <cstring>
#include <limits>

namespace parlohost::reading
{
HeaderClaim claimedAudioData (const OpenFile& file)
{
    const auto le16 = [] (const uint8_t* p) { return (uint32_t) p[0] | (uint32_t) p[1] << 8; };
    const auto le32 = [&] (const uint8_t* p) { return le16 (p) | le16 (p + 2) << 16; };
    const auto be32 = [] (const uint8_t* p) { return (uint32_t) p[0] << 24 | (uint32_t) p[1] << 16 | (uint32_t) p[2] << 8 | p[3]; };
    const auto le64 = [&] (const uint8_t* p) { return (uint64_t) le32 (p) | (uint64_t) le32 (p + 4) << 32; };
    const auto is = [] (const uint8_t* p, const char* id) { return std::memcmp (p, id, 4) == 0; };
    constexpr int maximumChunks = 4096;

    uint8_t head[40] {};
    // A file shorter than 40 bytes leaves zeros in the rest of the buffer, so the comparisons
    // below still read defined bytes.
    if (file.readAt (head, 40, 0) < 12)
        return {};

    if ((is (head, "RIFF") || is (head, "RIFX") || is (head, "RF64") || is (head, "BW64")) && is (head + 8, "WAVE"))
    {
        const bool bigEndian = is (head, "RIFX");
        const bool sizesInDs64 = is (head, "RF64") || is (head, "BW64");
        int64_t ds64Data = -1;
        int64_t pos = 12;
        for (int i = 0; i < maximumChunks && pos + 8 <= file.size; ++i)
        {
            uint8_t chunk[24] {};
            if (file.readAt (chunk, 8, pos) != 8)
                break;
            const uint32_t size = bigEndian ? be32 (chunk + 4) : le32 (chunk + 4);
            // The second 64-bit value of ds64 is the data size. Half the maximum as a ceiling
            // keeps later sums with the offset from overflowing.
            if (is (chunk, "ds64") && file.readAt (chunk + 8, 16, pos + 8) == 16)
                ds64Data = (int64_t) std::min<uint64_t> (le64 (chunk + 16), (uint64_t) std::numeric_limits<int64_t>::max() / 2);
            // The 64-bit size counts only where the 32-bit field holds all ones; ds64 must come
            // before data to be used, as the walk ends here.
            if (is (chunk, "data"))
                return { pos + 8, sizesInDs64 && size == 0xffffffffu && ds64Data >= 0 ? ds64Data : (int64_t) size };
            // Odd chunks carry a pad byte: a 5-byte chunk at 12 puts the next at 26.
            pos += 8 + (int64_t) size + (size & 1);
        }
        return {};
    }

    static const uint8_t w64Riff[16] = { 'r', 'i', 'f', 'f', 0x2e, 0x91, 0xcf, 0x11, 0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00 };
    if (std::memcmp (head, w64Riff, 16) == 0 && is (head + 24, "wave"))
    {
        int64_t pos = 40;
        for (int i = 0; i < maximumChunks && pos + 24 <= file.size; ++i)
        {
            uint8_t chunk[24] {};
            if (file.readAt (chunk, 24, pos) != 24)
                break;
            const auto size = (int64_t) std::min<uint64_t> (le64 (chunk + 16), (uint64_t) std::numeric_limits<int64_t>::max() / 2);
            // Sizes here include the 24-byte chunk header; a smaller one is invalid, and 0 would
            // keep pos from advancing.
            if (size < 24)
                break;
            if (is (chunk, "data"))
                return { pos + 24, size - 24 };
            // Chunks are aligned to 8 bytes, so a size of 30 advances by 32.
            pos += (size + 7) & ~int64_t (7);
        }
        return {};
    }

    if (is (head, "FORM") && (is (head + 8, "AIFF") || is (head + 8, "AIFC")))
    {
        int64_t pos = 12;
        for (int i = 0; i < maximumChunks && pos + 8 <= file.size; ++i)
        {
            uint8_t chunk[12] {};
            if (file.readAt (chunk, 8, pos) != 8)
                break;
            const uint32_t size = be32 (chunk + 4);
            if (is (chunk, "SSND"))
            {
                if (size < 8 || file.readAt (chunk + 8, 4, pos + 8) != 4)
                    break;
                const uint32_t offset = be32 (chunk + 8);
                // The chunk's 8 bytes of offset and block size are not audio: size 1008 with
                // offset 0 leaves 1000 bytes. An offset past the chunk gives a negative count,
                // which openAny and tellClamped take as no claim.
                return { pos + 16 + offset, (int64_t) size - 8 - offset };
            }
            pos += 8 + (int64_t) size + (size & 1);
        }
    }
    return {};
}

bool openAny (const juce::File& file, Opened& opened, juce::String& error, bool everyFrame)
{
    opened.file = openRegularFile (file, error);
    if (opened.file == nullptr)
        return false;
    auto sf = Sndfile::open (opened.file);
    if (sf != nullptr && ! sf->compressedStream() && sf->info.frames <= 0)
    {
        const auto claim = claimedAudioData (*opened.file);
        // A zero data size at offset 44 of a 100000-byte file counts as unfinished and is left to
        // ffmpeg; in a 44-byte file it means no audio.
        opened.unfinishedHeader = claim.dataBytes == 0 && claim.dataOffset < opened.file->size;
        if (! opened.unfinishedHeader)
        {
            error = noAudio (file);
            return false;
        }
    }
    if (sf != nullptr && ! sf->compressedStream() && sf->info.frames > 0)
    {
        if (! shapeIsReadable (file, sf->info.channels, sf->info.samplerate, error))
            return false;
        opened.inPlace = sf->exactAccess();
        if (sf->major() == SF_FORMAT_FLAC)
        {
            // On handles of their own: a failed FLAC seek leaves libsndfile's decoder unusable.
            if (everyFrame)
            {
                // Frames that decode after the stop mean damage, none mean a cut; either way the
                // file is no longer read in place.
                if (const auto stop = firstUnreadableFrame (opened.file, sf->info.frames); stop >= 0)
                {
                    opened.inPlace = false;
                    (nextReadableFrame (opened.file, stop, sf->info.frames) >= 0 ? opened.damaged : opened.cutShort) = true;
                }
            }
            else if (auto check = Sndfile::open (opened.file); check == nullptr || ! check->lastSampleReadable())
            {
                opened.cutShort = true;
                opened.inPlace = false;
            }
        }
        opened.claim = claimedAudioData (*opened.file);
        // For 16-bit stereo, 4 bytes a frame, a claim of 1000 bytes caps the count at 250 frames.
        opened.frames = sf->info.frames;
        // libsndfile clamps the header's length to the end of the file; and never more than the
        // header's data chunk holds is audio (what follows it is another chunk or padding).
        if (const auto bytes = sf->bytesPerSample() * sf->info.channels; bytes > 0 && opened.claim.dataBytes >= 0)
            opened.frames = std::min<int64_t> (opened.frames, opened.claim.dataBytes / bytes);
        if (opened.frames <= 0)
        {
            error = noAudio (file);
            return false;
        }
        // Handed over last, so sndfile stays null on each failure and on each path left to ffmpeg.
        opened.sndfile = std::move (sf);
    }
    return true;
}

void tellClamped (const Opened& opened, std::vector<juce::String>& warnings)
{
    const auto& claim = opened.claim;
    // One byte over is tolerated: a claim of 1000 bytes at offset 44 warns only when the file has
    // 1042 bytes or fewer.
    if (claim.dataOffset < 0 || claim.dataBytes < 0 || claim.dataOffset + claim.dataBytes <= opened.file->size + 1)
        return;
    warnings.push_back ("The header of " + quoted (opened.file->file) + " says it holds more audio than the file does (it was probably cut short); Parlo reads the "
                        + lengthText (opened.frames, opened.sndfile->info.samplerate) + " it holds.");
}
} // namespace parlohost::reading
