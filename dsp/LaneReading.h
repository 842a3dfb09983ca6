#pragma once

#include "base/Records.h"

namespace lilt
{
/** Adds into out[0 .. count) the mono mix (the channel average) of a lane's clips over the
    timeline samples [start, start + count): from a clip's cache when it has one, otherwise
    through the reader (when given). Parts that cannot be read stay as they were; samples that
    are not finite count as silence. Returns false when any clip could not be read. */
bool readLaneMono (const LaneAudio& lane, int64_t start, int count, float* out, ClipReader* reader);

/** The same for a list of clips. Allocates nothing (the reader may, see ClipReader). */
bool readClipsMono (const std::vector<Clip>& clips, int64_t start, int count, float* out, ClipReader* reader);
} // namespace lilt
