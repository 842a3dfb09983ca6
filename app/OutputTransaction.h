#pragma once

// Every file a run writes (tracks, mix, MP3, state, picture) is put in place by one transaction:
// each is written to a temporary file beside its place and forced to the disk; then a journal
// naming every temporary and its place is forced to the disk in the first folder (the commit
// point), every temporary is renamed onto its place, the folders are forced, and the journal
// goes. A rename replaces a file in one step, so every place always holds a whole file, the old
// one or the new one. A run killed before the journal is in place leaves the old set and its
// temporaries; one killed after it leaves the journal, and the next run into the folder finishes
// the renames before it does anything else: either way the next run starts from one whole set.
//
// The folders are locked (an advisory lock on each) for the whole run, so a second run into the
// same folder is refused instead of mixing its files with the first one's; temporaries that a
// killed run left (".NAME.<pid>-<hex>.partial") are removed by the next run that takes the lock.
// SIGINT and SIGTERM remove the run's temporaries and end it with 130 and 143 (never in the
// middle of the renames).

#include <juce_core/juce_core.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace parloapp
{
class OutputWriter;

/** A temporary name beside target, unique to this run and call: ".NAME.<pid>-<random>.partial". */
juce::File temporaryBeside (const juce::File& target);

/** Whether a file name is one temporaryBeside makes. */
bool isTemporaryName (const juce::String& fileName);

/** Temporaries of this process: removed by the signal handling below. [any thread] */
void registerTemporary (const juce::File& file);
void forgetTemporary (const juce::File& file);

/** Blocks SIGINT and SIGTERM in the calling thread and every thread it starts later, and waits
    for them on a thread of its own, which removes the registered temporaries and ends the
    process with 128 + the signal's number. Call once, first thing, before any thread starts. */
void removeTemporariesOnSignals();

class OutputTransaction final
{
public:
    OutputTransaction() = default;

    /** Removes the temporaries of a set that was not committed; lets go of the locks. */
    ~OutputTransaction();

    OutputTransaction (const OutputTransaction&) = delete;
    OutputTransaction& operator= (const OutputTransaction&) = delete;

    /** Locks the folders (the first holds the journal; the same folder given twice is locked
        once), finishes a commit a killed run left, and removes the temporaries killed runs left.
        False with one sentence when another parlo run holds a lock or a folder cannot be opened. */
    bool lock (const std::vector<juce::File>& folders, juce::String& error);

    /** A file already written to temporary and forced to the disk, for target. */
    void add (const juce::File& temporary, const juce::File& target);

    /** Finishes the writer's file, forces it to the disk and adds it. False with one sentence. */
    bool add (OutputWriter& writer, juce::String& error);

    /** Writes bytes to a temporary beside target, forces them to the disk and adds it. False with
        one sentence (naming what, e.g. "The state file"). */
    bool addBytes (const juce::File& target, const juce::MemoryBlock& bytes, const juce::String& what, juce::String& error);

    /** Puts every file in place together (see above). False with one sentence; then nothing
        was replaced, unless the journal was in place, which the next run finishes. */
    bool commit (juce::String& error);

    /** The environment variable that kills the process (SIGKILL) just before a step of the next
        commit: 1 is the journal's going in place, 2 .. files + 1 the renames in order, files + 2
        the journal's removal. For tests of what a killed run leaves. */
    static constexpr const char* killAtStepVariable = "PARLO_KILL_AT_COMMIT_STEP";

    /** The journal's name in the first folder. */
    static constexpr const char* journalName = ".parlo-commit";

private:
    struct Folder
    {
        juce::File path;
        int fd = -1;
    };

    void killHereIfAsked (int step) const;

    std::vector<Folder> folders;
    std::vector<std::pair<juce::File, juce::File>> files; // temporary, target
    std::vector<OutputWriter*> writers;
    bool committed = false;
};
} // namespace parloapp
