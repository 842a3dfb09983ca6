/*
 * Ties a temporary folder to the object's lifetime and turns bare names into full paths inside it,
 * so the list from writeMics can go straight into mix.
 */
#include "support/MixFolder.h"

namespace parlotest
{
MixFolder::MixFolder (const std::string& prefix)
    : root (newTempFolder (prefix))
{
    resetUserFiles();
}

MixFolder::~MixFolder()
{
    root.deleteRecursively();
}

std::vector<std::string> MixFolder::writeMics (const Conversation& conversation, int bits) const
{
    std::vector<std::string> paths;
    for (size_t m = 0; m < conversation.mics.size(); ++m)
    {
        const auto name = "mic" + std::to_string (m) + ".wav";
        writeWav (file (name), conversation.mics[m], conversation.setup.sampleRate, bits);
        paths.push_back (path (name));
    }
    return paths;
}

int MixFolder::mix (const std::vector<std::string>& files, const std::string& out, const std::vector<std::string>& more, std::string& summary,
                    std::string& error) const
{
    // Works on a copy, so a test can mix the same files again. The extra arguments come last,
    // after the output folder.
    auto args = files;
    args.push_back ("--out");
    args.push_back (path (out));
    args.insert (args.end(), more.begin(), more.end());
    return runMix (args, summary, error);
}
} // namespace parlotest
