/*
 * Puts a run's files in place as one set, with a journal from which an interrupted commit can be
 * finished. lock comes first: it takes the folders, completes a journal found there and sweeps out
 * leftovers. The add methods collect pairs of temporary and target, and commit journals and
 * renames them; if it does not get as far as the journal, the destructor deletes the temporaries.
 * A process-wide registry under one recursive lock ties these steps to the signal thread, which
 * unlinks whatever is registered before it ends the process.
 */
#include "app/OutputTransaction.h"

#include "app/FileChecks.h"
#include "app/OutputWriter.h"
#include "base/FileBytes.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parloapp
{
namespace
{
// The temporaries of this process. Recursive: a commit holds it for all its renames (a signal
// then waits for them) and forgets the files it placed meanwhile.
std::recursive_mutex& registryLock()
{
    static std::recursive_mutex lock;
    return lock;
}

std::set<std::string>& registry()
{
    static auto* files = new std::set<std::string>(); // used by the signal thread until _exit
    return *files;
}

std::string reason (int errnoValue)
{
    return std::strerror (errnoValue);
}

// A rename changes the folder's own data, so it is sure to outlast a power cut only once the
// folder itself has been synced.
bool syncFolder (const juce::File& folder)
{
    const int fd = ::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::fsync (fd) == 0;
    ::close (fd);
    return ok;
}

bool writeSynced (const juce::File& file, const void* data, size_t size, int& errnoValue)
{
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        errnoValue = errno;
        return false;
    }
    bool ok = lilt::writeAt (fd, data, (int64_t) size, 0);
    if (! ok)
        errnoValue = errno;
    if (ok && ::fsync (fd) != 0)
    {
        errnoValue = errno;
        ok = false;
    }
    ::close (fd);
    return ok;
}

/** Writes bytes to a new temporary beside target, forced to the disk and known to the signal
    clean-up. On failure the temporary is gone again and errnoValue says why. */
bool writeTemporaryBeside (const juce::File& target, const void* data, size_t size, juce::File& temporary, int& errnoValue)
{
    temporary = temporaryBeside (target);
    // Registered before the file exists, so there is no moment at which a signal could leave it
    // behind.
    registerTemporary (temporary);
    if (writeSynced (temporary, data, size, errnoValue))
        return true;
    ::unlink (temporary.getFullPathName().toRawUTF8());
    forgetTemporary (temporary);
    return false;
}

/** The journal's pairs: temporary and target paths, each ended by a NUL (no path holds one). */
std::vector<std::pair<juce::File, juce::File>> readJournal (const juce::File& journal)
{
    juce::MemoryBlock bytes;
    std::vector<std::pair<juce::File, juce::File>> pairs;
    if (! journal.loadFileAsData (bytes))
        return pairs;
    std::vector<std::string> paths;
    const auto* data = static_cast<const char*> (bytes.getData());
    size_t start = 0;
    // Only text ended by a NUL counts, so a cut-off last path is dropped: a, NUL, b, NUL, c gives
    // the paths a and b.
    for (size_t i = 0; i < bytes.getSize(); ++i)
        if (data[i] == '\0')
        {
            paths.emplace_back (data + start, i - start);
            start = i + 1;
        }
    // A last path without a partner is ignored, and so is a pair with a relative path, which would
    // depend on the working directory.
    for (size_t i = 0; i + 1 < paths.size(); i += 2)
        if (juce::File::isAbsolutePath (paths[i]) && juce::File::isAbsolutePath (paths[i + 1]))
            pairs.emplace_back (juce::File (juce::String::fromUTF8 (paths[i].c_str())), juce::File (juce::String::fromUTF8 (paths[i + 1].c_str())));
    return pairs;
}
} // namespace

juce::File temporaryBeside (const juce::File& target)
{
    // Beside the target, because rename works only within one file system. lock deletes what
    // isTemporaryName matches, so a change to this form has to be made in that pattern too.
    return target.getSiblingFile ("." + target.getFileName() + "." + juce::String ((int) ::getpid()) + "-"
                                  + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()) + ".partial");
}

bool isTemporaryName (const juce::String& fileName)
{
    static const std::regex pattern (R"(^\..+\.[0-9]+-[0-9a-f]+\.partial$)");
    return std::regex_match (fileName.toStdString(), pattern);
}

void registerTemporary (const juce::File& file)
{
    const std::lock_guard<std::recursive_mutex> guard (registryLock());
    registry().insert (file.getFullPathName().toStdString());
}

void forgetTemporary (const juce::File& file)
{
    const std::lock_guard<std::recursive_mutex> guard (registryLock());
    registry().erase (file.getFullPathName().toStdString());
}

void removeTemporariesOnSignals()
{
    // A signal the process was started ignoring (a background job of a script) stays ignored.
    sigset_t signals;
    sigemptyset (&signals);
    for (const int s : { SIGINT, SIGTERM })
    {
        struct sigaction current {};
        if (::sigaction (s, nullptr, &current) == 0 && current.sa_handler != SIG_IGN)
            sigaddset (&signals, s);
    }
    ::pthread_sigmask (SIG_BLOCK, &signals, nullptr);
    std::thread ([signals]
    {
        int signal = 0;
        while (::sigwait (&signals, &signal) != 0)
            ;
        registryLock().lock(); // held until the end: no commit starts, none is cut in half
        // The files are unlinked here because _exit runs no destructors; a registered name with no
        // file behind it just makes unlink fail.
        for (const auto& path : registry())
            ::unlink (path.c_str());
        ::_exit (128 + signal);
    }).detach();
}

//==============================================================================
OutputTransaction::~OutputTransaction()
{
    // Writers remove their own temporaries; the bytes written here are this transaction's.
    if (! committed)
        for (const auto& file : files)
            if (const auto& temporary = file.first;
                std::none_of (writers.begin(), writers.end(), [&] (const OutputWriter* w) { return w->temporary() == temporary; }))
            {
                ::unlink (temporary.getFullPathName().toRawUTF8());
                forgetTemporary (temporary);
            }
    for (const auto& folder : folders)
        ::close (folder.fd); // and with it the lock
}

bool OutputTransaction::lock (const std::vector<juce::File>& wanted, juce::String& error)
{
    for (const auto& path : wanted)
    {
        // Compared by identity rather than by path text: opening the same folder again and locking
        // the second descriptor would fail with EWOULDBLOCK and look like another run.
        const auto id = identityOf (path);
        bool known = false;
        for (const auto& folder : folders)
            known = known || (id.has_value() && identityOf (folder.path) == id);
        if (known)
            continue;

        // Closed on exec, because a child that inherited the descriptor could keep the folder
        // locked after this process has ended.
        const int fd = ::open (path.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0)
        {
            error = "The folder '" + path.getFullPathName() + "' cannot be opened (" + reason (errno) + ").";
            return false;
        }
        if (::flock (fd, LOCK_EX | LOCK_NB) != 0)
        {
            const int e = errno;
            ::close (fd);
            error = e == EWOULDBLOCK ? "The folder '" + path.getFullPathName() + "' is being written by another parlo run."
                                     : "The folder '" + path.getFullPathName() + "' cannot be locked (" + reason (e) + ").";
            return false;
        }
        // Stays locked even if a later folder fails; the destructor then lets go of it.
        folders.push_back ({ path, fd });
    }
    if (folders.empty())
        return true;

    // A commit a killed run left half done is finished: its journal was in place, so every file
    // it names was whole and on the disk.
    const auto journal = folders.front().path.getChildFile (journalName);
    // Has to come before the sweep below, since the journal's temporaries carry names that the
    // sweep deletes.
    if (journal.existsAsFile())
    {
        std::set<juce::String> touched;
        // Files renamed before the kill have no temporary any more and are skipped: a run killed
        // after the first of three renames leaves two to do here.
        for (const auto& [temporary, target] : readJournal (journal))
            if (temporary.existsAsFile() && std::rename (temporary.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) == 0)
                touched.insert (target.getParentDirectory().getFullPathName());
        // The renames should reach the disk before the journal goes; otherwise a power cut could
        // undo them with nothing left to repeat them from.
        for (const auto& folder : touched)
            syncFolder (juce::File (folder));
        ::unlink (journal.getFullPathName().toRawUTF8());
        syncFolder (folders.front().path);
    }

    // Temporaries left by runs that were killed: no other run holds these folders now.
    for (const auto& folder : folders)
        if (auto* dir = ::fdopendir (::dup (folder.fd)))
        {
            // Names are gathered first because removing entries during the walk leaves open what
            // readdir returns next. The walk uses a duplicate descriptor, as closedir closes the
            // one it was given and the original has to keep the lock.
            std::vector<std::string> stale;
            while (const auto* entry = ::readdir (dir))
                if (isTemporaryName (juce::String::fromUTF8 (entry->d_name)))
                    stale.emplace_back (entry->d_name);
            for (const auto& name : stale)
                ::unlinkat (folder.fd, name.c_str(), 0);
            ::closedir (dir);
        }
    return true;
}

void OutputTransaction::add (const juce::File& temporary, const juce::File& target)
{
    files.emplace_back (temporary, target);
}

bool OutputTransaction::add (OutputWriter& writer, juce::String& error)
{
    if (! writer.finishOnDisk())
    {
        error = writer.error();
        return false;
    }
    // Held by pointer: commit calls handedOver on the writer, and the destructor of an uncommitted
    // set asks it for its temporary, so the writer has to live until then.
    writers.push_back (&writer);
    add (writer.temporary(), writer.target());
    return true;
}

bool OutputTransaction::addBytes (const juce::File& target, const juce::MemoryBlock& bytes, const juce::String& what, juce::String& error)
{
    juce::File temporary;
    int e = 0;
    if (! writeTemporaryBeside (target, bytes.getData(), bytes.getSize(), temporary, e))
    {
        error = what + " '" + target.getFullPathName() + "' cannot be written (" + reason (e) + ").";
        return false;
    }
    add (temporary, target);
    return true;
}

void OutputTransaction::killHereIfAsked (int step) const
{
    // SIGKILL cannot be caught, so no clean-up runs. atoi turns text that is not a number into 0,
    // which matches no step, as they start at 1.
    if (const char* wanted = std::getenv (killAtStepVariable); wanted != nullptr && std::atoi (wanted) == step)
        ::kill (::getpid(), SIGKILL);
}

bool OutputTransaction::commit (juce::String& error)
{
    if (files.empty())
    {
        committed = true;
        return true;
    }
    // Whatever can be known to fail is known before anything is replaced.
    for (const auto& [temporary, target] : files)
        if (kindOf (target) == PathKind::folder)
        {
            error = "'" + target.getFullPathName() + "' is a folder, so the file cannot be put there; nothing was written.";
            return false;
        }
    // lock looks for a journal in the first locked folder, so it goes there; with no folder locked
    // it goes beside the first target.
    const auto home = folders.empty() ? files.front().second.getParentDirectory() : folders.front().path;

    const std::lock_guard<std::recursive_mutex> guard (registryLock()); // no signal cuts the renames in half
    juce::MemoryOutputStream entries;
    for (const auto& [temporary, target] : files)
    {
        entries << temporary.getFullPathName();
        entries.writeByte (0);
        entries << target.getFullPathName();
        entries.writeByte (0);
    }
    const auto journal = home.getChildFile (journalName);
    juce::File journalTemporary;
    int e = 0;
    // Written under a temporary name first, so that the journal appears under its own name
    // complete.
    if (! writeTemporaryBeside (journal, entries.getData(), entries.getDataSize(), journalTemporary, e))
    {
        error = "The folder '" + home.getFullPathName() + "' takes no more files (" + reason (e) + "); nothing was written.";
        return false;
    }
    killHereIfAsked (1);
    if (std::rename (journalTemporary.getFullPathName().toRawUTF8(), journal.getFullPathName().toRawUTF8()) != 0 || ! syncFolder (home))
    {
        // Which of the two names exists depends on which call failed, so both are removed; a
        // journal left here would make the next run place files that this run reported as not
        // written. errno is read first, before unlink can change it.
        e = errno;
        ::unlink (journalTemporary.getFullPathName().toRawUTF8());
        ::unlink (journal.getFullPathName().toRawUTF8());
        forgetTemporary (journalTemporary);
        error = "The folder '" + home.getFullPathName() + "' cannot take the files (" + reason (e) + "); nothing was written.";
        return false;
    }
    forgetTemporary (journalTemporary);

    // From here on the set is committed: the temporaries belong to the journal, and what a
    // rename cannot do now, the next run does.
    committed = true;
    for (auto* writer : writers)
        writer->handedOver();
    // A signal that arrives after the lock is released must not delete temporaries the journal
    // still needs, as when a rename below fails.
    for (const auto& [temporary, target] : files)
        forgetTemporary (temporary);
    std::set<juce::String> targetFolders;
    // With three files the renames are steps 2, 3 and 4, and step is 5 when the journal is about
    // to be removed.
    int step = 2;
    for (const auto& [temporary, target] : files)
    {
        killHereIfAsked (step++);
        if (std::rename (temporary.getFullPathName().toRawUTF8(), target.getFullPathName().toRawUTF8()) != 0)
        {
            error = "'" + target.getFullPathName() + "' cannot be put in place (" + reason (errno) + "); the next parlo run into '"
                    + home.getFullPathName() + "' puts the new files in place.";
            // The journal and the remaining temporaries stay behind, as committed keeps the
            // destructor from removing them.
            return false;
        }
        targetFolders.insert (target.getParentDirectory().getFullPathName());
    }
    for (const auto& folder : targetFolders)
        if (! syncFolder (juce::File (folder)))
        {
            error = "The folder '" + folder + "' could not be forced to the disk (" + reason (errno)
                    + "); the files are in place but may not survive a power cut.";
            return false;
        }
    killHereIfAsked (step);
    ::unlink (journal.getFullPathName().toRawUTF8());
    // The result is not checked: should the journal reappear after a power cut, its temporaries
    // have already been renamed, so the next run finds nothing to move.
    syncFolder (home);
    return true;
}
} // namespace parloapp
