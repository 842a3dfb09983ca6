#include "app/FileChecks.h"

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

int64_t bytesFreeFor (const juce::File& file)
{
    auto folder = file;
    while (! folder.isDirectory() && folder.getParentDirectory() != folder)
        folder = folder.getParentDirectory();
    return folder.getBytesFreeOnVolume();
}

bool readSmallFile (const juce::File& file, int64_t maxBytes, const juce::String& what, juce::MemoryBlock& bytes, juce::String& error)
{
    const auto path = file.getFullPathName();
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
    bytes.reset();
    if ((int64_t) in.readIntoMemoryBlock (bytes, (ssize_t) maxBytes + 1) > maxBytes)
    {
        error = what + " '" + path + "' is larger than " + mib + ", too large to be one.";
        return false;
    }
    return true;
}

juce::File temporaryBeside (const juce::File& target)
{
    return target.getSiblingFile ("." + target.getFileName() + "." + juce::String ((int) ::getpid()) + "-"
                                  + juce::String::toHexString (juce::Random::getSystemRandom().nextInt64()) + ".partial");
}

bool canWriteBeside (const juce::File& target)
{
    const auto probe = temporaryBeside (target);
    const int fd = ::open (probe.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;
    ::close (fd);
    ::unlink (probe.getFullPathName().toRawUTF8());
    return true;
}

bool writeFileSafely (const juce::File& file, const juce::MemoryBlock& data, juce::String& error)
{
    const auto temp = temporaryBeside (file);
    const int fd = ::open (temp.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        error = std::strerror (errno);
        return false;
    }
    const auto* bytes = static_cast<const char*> (data.getData());
    size_t done = 0;
    bool ok = true;
    while (ok && done < data.getSize())
    {
        const auto n = ::write (fd, bytes + done, data.getSize() - done);
        if (n > 0)
            done += (size_t) n;
        else if (n == 0)
        {
            errno = ENOSPC;
            ok = false;
        }
        else if (errno != EINTR)
            ok = false;
    }
    if (ok && ::fsync (fd) != 0)
        ok = false;
    if (! ok)
        error = std::strerror (errno);
    ::close (fd);
    if (ok && std::rename (temp.getFullPathName().toRawUTF8(), file.getFullPathName().toRawUTF8()) != 0)
    {
        error = std::strerror (errno);
        ok = false;
    }
    if (! ok)
        temp.deleteFile();
    return ok;
}
namespace
{
bool renameFile (const juce::File& from, const juce::File& to)
{
    return std::rename (from.getFullPathName().toRawUTF8(), to.getFullPathName().toRawUTF8()) == 0;
}
} // namespace

bool commitTogether (const std::vector<std::pair<juce::File, juce::File>>& files, juce::String& error)
{
    std::vector<std::pair<juce::File, juce::File>> movedAside; // target, where it went
    std::vector<juce::File> placed;

    auto undo = [&]
    {
        for (const auto& target : placed)
            target.deleteFile();
        for (const auto& [target, aside] : movedAside)
            renameFile (aside, target);
        for (const auto& [temporary, target] : files)
            temporary.deleteFile();
    };

    for (const auto& [temporary, target] : files)
    {
        if (! target.exists())
            continue;
        const auto aside = temporaryBeside (target);
        if (! renameFile (target, aside))
        {
            error = "'" + target.getFullPathName() + "' cannot be replaced (" + juce::String (std::strerror (errno)) + "); nothing was written.";
            undo();
            return false;
        }
        movedAside.emplace_back (target, aside);
    }
    for (const auto& [temporary, target] : files)
    {
        if (! renameFile (temporary, target))
        {
            error = "'" + target.getFullPathName() + "' cannot be put in place (" + juce::String (std::strerror (errno)) + "); nothing was written.";
            undo();
            return false;
        }
        placed.push_back (target);
    }
    for (const auto& [target, aside] : movedAside)
        aside.deleteFile();
    return true;
}
} // namespace parloapp
