#pragma once

// The set-up the app tests share: a fresh user (preference files and log removed), a temporary
// folder of the test's own that is gone afterwards however the test ends, generated mics written
// into it as WAV files, and 'parlo mix' run on them.

#include "fixtures/Conversation.h"
#include "support/TestSupport.h"

#include <juce_core/juce_core.h>

#include <string>
#include <vector>

namespace parlotest
{
class MixFolder
{
public:
    /** A fresh user and an empty folder named after prefix. */
    explicit MixFolder (const std::string& prefix);
    ~MixFolder();
    MixFolder (const MixFolder&) = delete;
    MixFolder& operator= (const MixFolder&) = delete;

    const juce::File& folder() const { return root; }
    juce::File file (const std::string& name) const { return root.getChildFile (juce::String (name)); }
    std::string path (const std::string& name) const { return file (name).getFullPathName().toStdString(); }

    /** Every mic of the conversation as micN.wav (bits 16, 24 or 32 for float); their paths. */
    std::vector<std::string> writeMics (const Conversation& conversation, int bits = 24) const;

    /** Runs 'parlo mix' on files with the arguments after them, writing into the child folder
        out; its exit status, standard output in summary and standard error in error. */
    int mix (const std::vector<std::string>& files, const std::string& out, const std::vector<std::string>& more, std::string& summary,
             std::string& error) const;

    /** A written file of the child folder out. */
    juce::AudioBuffer<float> read (const std::string& out, const std::string& name) const { return readWav (file (out + "/" + name)); }

private:
    juce::File root;
};
} // namespace parlotest
