#pragma once

#include "engine/AudioSourceReader.h"
#include "base/Records.h"

#include <map>
#include <memory>
#include <vector>

namespace liltara
{
class LiltAudioSource;

/** Reads clips without a cache for one bleed or arrival job, which owns and destroys it.
    Created and filled on the model thread, then used on one job thread. */
class JobReaders final : public lilt::ClipReader
{
public:
    std::map<LiltAudioSource*, std::unique_ptr<AudioSourceReader>> readers;

    bool addMono (const lilt::Clip& clip, int64_t sourcePosition, int numSamples, float* dest) override;

    /** Readers of the same sources for one more job thread. [model thread] */
    std::unique_ptr<JobReaders> another() const;

private:
    std::vector<std::vector<float>> scratch;
};

/** The readers of a job's further threads, as the measurements take them. */
inline std::vector<lilt::ClipReader*> clipReaders (const std::vector<std::unique_ptr<JobReaders>>& helpers)
{
    std::vector<lilt::ClipReader*> readers;
    for (const auto& helper : helpers)
        readers.push_back (helper.get());
    return readers;
}
} // namespace liltara
