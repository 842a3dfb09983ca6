#pragma once

// Reading a document archive strictly. JUCE's ARA input stream gives a short read at the end of
// the archive and leaves the rest of the value to chance; an archive that ends early is damaged,
// so here a read past its end fails, gives zeros, and the failure sticks.

#include <juce_core/juce_core.h>

#include <functional>

namespace liltara
{
class StrictInputStream final : public juce::InputStream
{
public:
    /** source must outlive this; failed() also reports the source's own failure when it is JUCE's
        ARA input stream (the host could not deliver the bytes). */
    explicit StrictInputStream (juce::InputStream& source, std::function<bool()> sourceFailed = {});

    bool failed() const noexcept { return failure || (sourceFailed && sourceFailed()); }

    juce::int64 getTotalLength() override { return source.getTotalLength(); }
    bool isExhausted() override { return source.isExhausted(); }
    int read (void* destBuffer, int maxBytesToRead) override;
    juce::int64 getPosition() override { return source.getPosition(); }
    bool setPosition (juce::int64 newPosition) override;

private:
    juce::InputStream& source;
    std::function<bool()> sourceFailed;
    bool failure = false;
};
} // namespace liltara
