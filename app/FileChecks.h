#pragma once

// What a path leads to, compared by what it is rather than how it is spelt: two paths are the
// same file when they lead (links followed) to one device and inode.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>

namespace parloapp
{
struct FileIdentity
{
    uint64_t device = 0, inode = 0;
    bool operator== (const FileIdentity&) const = default;
};

/** The identity of what the path leads to, or nothing when it leads nowhere. */
std::optional<FileIdentity> identityOf (const juce::File& file);

enum class PathKind { missing, regularFile, folder, other };

/** What the path leads to (links followed): nothing, a regular file, a folder, or something
    else (a device, a pipe, a socket). */
PathKind kindOf (const juce::File& file);

/** The path itself when it is a folder, else its nearest parent folder that exists. */
juce::File nearestFolder (const juce::File& file);

/** Bytes free for a file written at the path (on the volume of its nearest existing folder). */
int64_t bytesFreeFor (const juce::File& file);

/** Reads a whole regular file of at most maxBytes; false with one sentence in error when the
    path is not a regular file, is larger, or cannot be read. what names the file in the
    sentence ("The state file"). */
bool readSmallFile (const juce::File& file, int64_t maxBytes, const juce::String& what, juce::MemoryBlock& bytes, juce::String& error);

/** True when a new file can be made beside target (its folder exists and takes files); nothing
    is left behind. */
bool canWriteBeside (const juce::File& target);
} // namespace parloapp
