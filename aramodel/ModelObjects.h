#pragma once

// The document model a host describes to the plug-in: audio sources (recorded files), their
// modifications, playback regions placing a stretch of a modification on the timeline, and
// region sequences (the host's tracks). All objects are created, changed and destroyed by the
// host through the DocumentController, on the message thread; renderers read them on the audio
// thread only while the host is not editing.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace aramodel
{
class AudioModification;
class AudioSource;
class AudioSourceReader;
class Document;
class DocumentController;
class PlaybackRegion;
class RegionSequence;

/** What a content update says has changed. */
class ContentUpdateScopes
{
public:
    static ContentUpdateScopes everything() noexcept  { return { true, true }; }
    static ContentUpdateScopes nothing() noexcept     { return { false, false }; }
    static ContentUpdateScopes samplesOnly() noexcept { return { true, false }; }
    static ContentUpdateScopes otherContentOnly() noexcept { return { false, true }; }

    bool affectSamples() const noexcept      { return samples; }
    bool affectOtherContent() const noexcept { return other; }

private:
    ContentUpdateScopes (bool s, bool o) : samples (s), other (o) {}
    bool samples, other;
};

class RegionSequence
{
public:
    struct Properties
    {
        std::optional<std::string> name; // UTF-8; absent when the host gives none
        int32_t orderIndex = 0;
        std::optional<std::string> persistentID; // the host's lasting identity of the track, if any
    };

    RegionSequence (Document& d, Properties p) : document (d), properties (std::move (p)) {}
    virtual ~RegionSequence() = default;

    Document& getDocument() const noexcept { return document; }
    const std::optional<std::string>& getName() const noexcept { return properties.name; }
    const std::optional<std::string>& getPersistentID() const noexcept { return properties.persistentID; }
    int32_t getOrderIndex() const noexcept { return properties.orderIndex; }
    const std::vector<PlaybackRegion*>& getPlaybackRegions() const noexcept { return regions; }

private:
    friend class DocumentController;
    Document& document;
    Properties properties;
    std::vector<PlaybackRegion*> regions;
};

class PlaybackRegion
{
public:
    struct Properties
    {
        RegionSequence* regionSequence = nullptr;
        double startInPlaybackTime = 0.0;
        double durationInPlaybackTime = 0.0;
        double startInModificationTime = 0.0;
        double durationInModificationTime = 0.0;
        std::optional<std::string> name;
    };

    PlaybackRegion (AudioModification& m, Properties p) : modification (m), properties (std::move (p)) {}
    virtual ~PlaybackRegion() = default;

    AudioModification& getAudioModification() const noexcept { return modification; }
    RegionSequence* getRegionSequence() const noexcept { return properties.regionSequence; }
    const std::optional<std::string>& getName() const noexcept { return properties.name; }
    double getStartInPlaybackTime() const noexcept { return properties.startInPlaybackTime; }
    double getDurationInPlaybackTime() const noexcept { return properties.durationInPlaybackTime; }
    double getEndInPlaybackTime() const noexcept { return properties.startInPlaybackTime + properties.durationInPlaybackTime; }
    double getStartInAudioModificationTime() const noexcept { return properties.startInModificationTime; }
    double getDurationInAudioModificationTime() const noexcept { return properties.durationInModificationTime; }

private:
    friend class DocumentController;
    AudioModification& modification;
    Properties properties;
};

class AudioModification
{
public:
    AudioModification (AudioSource& s, std::optional<std::string> n) : source (s), name (std::move (n)) {}
    virtual ~AudioModification() = default;

    AudioSource& getAudioSource() const noexcept { return source; }
    const std::optional<std::string>& getName() const noexcept { return name; }
    std::vector<PlaybackRegion*> getPlaybackRegions() const;

private:
    friend class DocumentController;
    AudioSource& source;
    std::optional<std::string> name;
    std::vector<std::unique_ptr<PlaybackRegion>> regions;
};

class AudioSource
{
public:
    struct Properties
    {
        std::optional<std::string> name; // UTF-8, often a file name
        int64_t sampleCount = 0;
        double sampleRate = 0.0;
        int32_t channelCount = 0;
    };

    AudioSource (Document& d, Properties p) : document (d), properties (std::move (p)) {}
    virtual ~AudioSource();

    Document& getDocument() const noexcept { return document; }
    const std::optional<std::string>& getName() const noexcept { return properties.name; }
    int64_t getSampleCount() const noexcept { return properties.sampleCount; }
    double getSampleRate() const noexcept { return properties.sampleRate; }
    int32_t getChannelCount() const noexcept { return properties.channelCount; }
    bool isSampleAccessEnabled() const noexcept { return sampleAccessEnabled; }
    std::vector<AudioModification*> getAudioModifications() const;

    /** An opaque value the host keeps with the source (for example which file it plays). */
    void* getHostRef() const noexcept { return hostRef; }

private:
    friend class DocumentController;
    friend class AudioSourceReader;

    void invalidateReaders (bool stillReadable);

    Document& document;
    Properties properties;
    bool sampleAccessEnabled = false;
    void* hostRef = nullptr;
    std::vector<std::unique_ptr<AudioModification>> modifications;
    std::vector<AudioSourceReader*> readers; // guarded by AudioSourceReader's registry lock
};

class Document
{
public:
    explicit Document (DocumentController& c) : controller (c) {}

    DocumentController& getDocumentController() const noexcept { return controller; }
    std::vector<AudioSource*> getAudioSources() const;
    std::vector<RegionSequence*> getRegionSequences() const;

private:
    friend class DocumentController;
    DocumentController& controller;
    std::vector<std::unique_ptr<AudioSource>> audioSources;
    std::vector<std::unique_ptr<RegionSequence>> regionSequences;
};
} // namespace aramodel
