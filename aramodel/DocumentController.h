/*
 * Declares the controller that joins host calls, the document model and product-specific
 * behaviour. Public calls are non-virtual apart from the head and tail time query, so bookkeeping
 * stays in the base class while a product overrides the protected hooks. Hooks that create objects
 * return raw pointers whose ownership the calling public method takes over. Renderers register
 * themselves here, which lets region removal reach them.
 */
#pragma once

// The plug-in's side of one host document. The host drives it through the public calls below
// (all on the message thread, model changes inside an editing bracket); they update the model
// and dispatch to the hooks a product's controller overrides.

#include "aramodel/ArchiveStreams.h"
#include "aramodel/HostInterfaces.h"
#include "aramodel/ModelObjects.h"
#include "aramodel/Roles.h"

#include <functional>
#include <memory>
#include <string>

namespace aramodel
{
/** What a plug-in's factory tells hosts about itself. */
struct FactoryConfig
{
    std::string factoryID;
    std::string plugInName;
    std::string manufacturerName;
    std::string informationURL;
    std::string version;
    std::string documentArchiveID;
    std::vector<std::string> compatibleDocumentArchiveIDs;
    uint32_t supportedPlaybackTransformationFlags = 0;
    bool supportsStoringAudioFileChunks = false;
};

class DocumentController
{
public:
    // Copies the struct but not the objects it points to, so those must stay alive as long as the
    // controller uses them.
    explicit DocumentController (const HostInterfaces& hostInterfaces);
    virtual ~DocumentController();

    Document& getDocument() noexcept { return document; }
    // May be null, as HostInterfaces defaults to no audio access; source readers then stay
    // invalid.
    HostAudioAccess* getHostAudioAccess() const noexcept { return hostInterfaces.audioAccess; }
    HostPlaybackController* getHostPlaybackController() const noexcept { return hostInterfaces.playbackController; }

    //==============================================================================
    // Host calls. [message thread]
    void beginEditing();
    void endEditing();
    bool isHostEditing() const noexcept { return editing; }

    AudioSource* createAudioSource (AudioSource::Properties properties, void* hostRef = nullptr);
    void updateAudioSourceProperties (AudioSource* source, AudioSource::Properties properties);
    void updateAudioSourceContent (AudioSource* source, ContentUpdateScopes scopes);
    void enableAudioSourceSamplesAccess (AudioSource* source, bool enable);
    void destroyAudioSource (AudioSource* source);

    AudioModification* createAudioModification (AudioSource* source, std::optional<std::string> name = {});
    void destroyAudioModification (AudioModification* modification);

    RegionSequence* createRegionSequence (RegionSequence::Properties properties);
    void updateRegionSequenceProperties (RegionSequence* sequence, RegionSequence::Properties properties);
    void destroyRegionSequence (RegionSequence* sequence);

    PlaybackRegion* createPlaybackRegion (AudioModification* modification, PlaybackRegion::Properties properties);
    void updatePlaybackRegionProperties (PlaybackRegion* region, PlaybackRegion::Properties properties);
    void destroyPlaybackRegion (PlaybackRegion* region);

    bool storeObjectsToArchive (HostArchiveWriter& writer);
    bool restoreObjectsFromArchive (HostArchiveReader& reader);

    /** Role factories; the caller (a ProcessorExtension) owns the result. */
    std::unique_ptr<PlaybackRenderer> createPlaybackRenderer();
    std::unique_ptr<EditorRenderer> createEditorRenderer();
    std::unique_ptr<EditorView> createEditorView();

    // The default reports zero for both times. It writes through both pointers unconditionally, so
    // neither may be null.
    virtual void getPlaybackRegionHeadAndTailTime (const PlaybackRegion* region, double* headTime, double* tailTime);

protected:
    //==============================================================================
    // Hooks for the product's controller. [message thread]
    virtual AudioSource* doCreateAudioSource (Document& doc, AudioSource::Properties properties);
    virtual void willBeginEditing (Document&) {}
    virtual void didEndEditing (Document&) {}
    virtual void didEnableAudioSourceSamplesAccess (AudioSource*, bool) {}
    virtual void didUpdateAudioSourceProperties (AudioSource*) {}
    virtual void doUpdateAudioSourceContent (AudioSource*, ContentUpdateScopes) {}
    virtual void willDestroyAudioSource (AudioSource*) {}
    // Returning false makes storeObjectsToArchive fail; the default writes nothing and succeeds.
    virtual bool doStoreObjectsToStream (OutputStream&) { return true; }
    virtual bool doRestoreObjectsFromStream (InputStream&) { return true; }
    // With no override, createPlaybackRenderer yields an empty pointer, so callers must check it.
    // The two editor roles have working defaults instead.
    virtual PlaybackRenderer* doCreatePlaybackRenderer() { return nullptr; }
    virtual EditorRenderer* doCreateEditorRenderer();
    virtual EditorView* doCreateEditorView();

private:
    friend class Renderer;
    void detachRegionFromRenderers (PlaybackRegion* region);

    HostInterfaces hostInterfaces;
    // Receives a reference to a controller still under construction: editing and renderers are
    // initialised after it, so the Document constructor must not use them.
    Document document { *this };
    bool editing = false;
    // Not owned. The Renderer constructor and destructor maintain the entries, hence the friend
    // declaration.
    std::vector<Renderer*> renderers;
};
} // namespace aramodel
