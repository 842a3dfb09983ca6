#pragma once

// Where the engine's diagnostic lines go. Engine code never writes files: it is given a sink.
// The plug-in's sink appends to the per-user log file; tests keep the lines in memory.
//
// [any thread but the audio thread] A sink may lock, allocate and do I/O.

#include <juce_core/juce_core.h>

namespace lilt
{
class LogSink
{
public:
    virtual ~LogSink() = default;

    /** One message, without time stamp or line end (the sink adds what its medium needs). */
    virtual void write (const juce::String& message) = 0;
};

/** Drops every line. */
class NullLog final : public LogSink
{
public:
    void write (const juce::String&) override {}
    static NullLog& instance();
};

/** Keeps every line in memory. */
class MemoryLog final : public LogSink
{
public:
    void write (const juce::String& message) override;

    juce::StringArray lines() const;
    bool contains (const juce::String& text) const;
    int count (const juce::String& text) const;
    void clear();

private:
    mutable juce::CriticalSection lock;
    juce::StringArray kept;
};
} // namespace lilt
