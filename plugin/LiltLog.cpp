/*
 * Appends each diagnostic entry to one per-user text file, which is opened and closed again for
 * every write. A single process-wide lock covers the size check, the delete and the append, so
 * threads of this process cannot interleave them.
 */
#include "plugin/LiltLog.h"

#include "base/UserFiles.h"

namespace liltlog
{
namespace
{
juce::CriticalSection& logLock()
{
    // Lives until the process ends, so late writers (jobs stopping at exit) still find it.
    static auto* lock = new juce::CriticalSection();
    return *lock;
}
} // namespace

juce::File logFile()
{
    return family::logFolder ("Lilt").getChildFile ("lilt.log");
}

void write (const juce::String& message)
{
    const juce::ScopedLock sl (logLock());

    const auto file = logFile();
    const auto folder = file.getParentDirectory();
    if (! folder.isDirectory())
        folder.createDirectory();

    // The size is tested before the append, so one entry can take the file past 409600 bytes; the
    // next write then deletes it.
    if (file.getFullPathName().isNotEmpty() && file.existsAsFile() && file.getSize() > 409600)
        file.deleteFile();

    const auto entry = juce::Time::getCurrentTime().toString (false, true, true, true) + "  " + message + "\n";

    juce::FileOutputStream out (file, 16384);
    if (out.openedOk())
        out.writeText (entry, false, false, "\r\n");
}
lilt::LogSink& sink()
{
    struct FileSink final : lilt::LogSink
    {
        void write (const juce::String& message) override { liltlog::write (message); }
    };
    static FileSink fileSink;
    return fileSink;
}
} // namespace liltlog
