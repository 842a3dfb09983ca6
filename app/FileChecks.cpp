/*
 * Answers questions about paths by asking the file system at the moment of the call, so an answer
 * can be out of date by the next one. The kind check guards the small-file reader, and the folder
 * search serves the free-space query. Nothing is cached or shared between calls.
 */
#include "app/FileChecks.h"

#include "app/OutputTransaction.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace parloapp
{
std::optional<FileIdentity> identityOf (const juce::File& file)
{
    struct stat info {};
    // Any failure of stat counts as leading nowhere: a dangling link, but also a parent folder
    // that may not be searched.
    if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
        return std::nullopt;
    return FileIdentity { (uint64_t) info.st_dev, (uint64_t) info.st_ino };
}

PathKind kindOf (const juce::File& file)
{
    struct stat info {};
    if (::stat (file.getFullPathName().toRawUTF8(), &info) != 0)
        return PathKind::missing;
    if (S_ISREG (info.st_mode))
        return PathKind::regularFile;
    if (S_ISDIR (info.st_mode))
        return PathKind::folder;
    return PathKind::other;
}

juce::File nearestFolder (const juce::File& file)
{
    auto folder = file;
    // The root is its own parent, which ends the climb when no folder is found on the way.
    while (! folder.isDirectory() && folder.getParentDirectory() != folder)
        folder = folder.getParentDirectory();
    return folder;
}

int64_t bytesFreeFor (const juce::File& file)
{
    return nearestFolder (file).getBytesFreeOnVolume();
}

bool readSmallFile (const juce::File& file, int64_t maxBytes, const juce::String& what, juce::MemoryBlock& bytes, juce::String& error)
{
    const auto path = file.getFullPathName();
    // The kind is settled before opening, since opening a pipe for reading can block until
    // something writes to it.
    switch (kindOf (file))
    {
        case PathKind::missing: error = what + " '" + path + "' does not exist."; return false;
        case PathKind::folder: error = "'" + path + "' is a folder; " + what.toLowerCase() + " must be a file."; return false;
        case PathKind::other: error = "'" + path + "' is not a regular file (a device or a pipe); " + what.toLowerCase() + " must be one."; return false;
        case PathKind::regularFile: break;
    }
    const auto mib = juce::String (maxBytes / 1048576) + " MiB";
    if (file.getSize() > maxBytes)
    {
        error = what + " '" + path + "' is larger than " + mib + ", too large to be one.";
        return false;
    }
    juce::FileInputStream in (file);
    if (! in.openedOk())
    {
        error = what + " '" + path + "' cannot be read (" + in.getStatus().getErrorMessage() + ").";
        return false;
    }
    // readIntoMemoryBlock appends, so old contents must go first.
    bytes.reset();
    // Asks for one byte over the limit to catch a file that grew after the size check: with
    // maxBytes 10, getting 11 bytes means too large.
    if ((int64_t) in.readIntoMemoryBlock (bytes, (ssize_t) maxBytes + 1) > maxBytes)
    {
        error = what + " '" + path + "' is larger than " + mib + ", too large to be one.";
        return false;
    }
    return true;
}

bool canWriteBeside (const juce::File& target)
{
    const auto probe = temporaryBeside (target);
    // O_EXCL refuses a name already taken, so the unlink below can only remove the file made here.
    const int fd = ::open (probe.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    ::close (fd);
    ::unlink (probe.getFullPathName().toRawUTF8());
    return true;
}

} // namespace parloapp
