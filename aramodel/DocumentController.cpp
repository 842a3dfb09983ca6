/*
 * Maintains the document model for the host and keeps its cross-links consistent. Ownership runs
 * from document to source to modification to region, while region sequences and renderers hold
 * plain pointers to regions. Destroying an object therefore first removes those pointers and then
 * erases the owning entry. Product hooks are called at fixed points around these steps, and
 * archive calls wrap the host's interface in a stream before handing it to a hook.
 */
#include "aramodel/DocumentController.h"

#include <algorithm>

namespace aramodel
{
template <typename T, typename U>
static void eraseValue (std::vector<T>& v, U* value)
{
    // Compares addresses through &*e, so it works for raw and owning pointers alike. On a vector
    // of unique_ptr it also destroys the object, so value must not be used afterwards.
    v.erase (std::remove_if (v.begin(), v.end(), [value] (const auto& e) { return &*e == value; }), v.end());
}

std::vector<PlaybackRegion*> AudioModification::getPlaybackRegions() const
{
    // A snapshot in list order; the modification keeps ownership, and the pointers last only as
    // long as their regions.
    std::vector<PlaybackRegion*> result;
    for (auto& r : regions)
        result.push_back (r.get());
    return result;
}

std::vector<AudioModification*> AudioSource::getAudioModifications() const
{
    std::vector<AudioModification*> result;
    for (auto& m : modifications)
        result.push_back (m.get());
    return result;
}

std::vector<AudioSource*> Document::getAudioSources() const
{
    std::vector<AudioSource*> result;
    for (auto& s : audioSources)
        result.push_back (s.get());
    return result;
}

std::vector<RegionSequence*> Document::getRegionSequences() const
{
    std::vector<RegionSequence*> result;
    for (auto& s : regionSequences)
        result.push_back (s.get());
    return result;
}

//==============================================================================
DocumentController::DocumentController (const HostInterfaces& host)
    : hostInterfaces (host)
{
}

DocumentController::~DocumentController()
{
    // A well-behaved host destroys everything first; whatever is left goes without hooks.
    for (auto* r : renderers)
        r->regions.clear();
    document.audioSources.clear();
    document.regionSequences.clear();
}

void DocumentController::beginEditing()
{
    jassert (! editing);
    // Set before the hook, so isHostEditing is already true inside willBeginEditing. Brackets do
    // not nest.
    editing = true;
    willBeginEditing (document);
}

void DocumentController::endEditing()
{
    jassert (editing);
    // Cleared before the hook, so didEndEditing runs with isHostEditing false.
    editing = false;
    didEndEditing (document);
}

AudioSource* DocumentController::doCreateAudioSource (Document& doc, AudioSource::Properties properties)
{
    return new AudioSource (doc, std::move (properties));
}

AudioSource* DocumentController::createAudioSource (AudioSource::Properties properties, void* hostRef)
{
    // Takes ownership of the hook's raw pointer, which must not be null. The host reference is set
    // after construction, so a derived source's constructor cannot see it yet.
    std::unique_ptr<AudioSource> source (doCreateAudioSource (document, std::move (properties)));
    source->hostRef = hostRef;
    document.audioSources.push_back (std::move (source));
    return document.audioSources.back().get();
}

void DocumentController::updateAudioSourceProperties (AudioSource* source, AudioSource::Properties properties)
{
    // Compared before the old values are overwritten. Going from 44100 to 48000 Hz detaches
    // existing readers, which cached the old format, whereas a change of other properties alone
    // leaves them working.
    const bool shapeChanged = properties.sampleCount != source->properties.sampleCount
                           || properties.sampleRate != source->properties.sampleRate
                           || properties.channelCount != source->properties.channelCount;
    if (shapeChanged)
        source->invalidateReaders (false);
    source->properties = std::move (properties);
    didUpdateAudioSourceProperties (source);
}

void DocumentController::updateAudioSourceContent (AudioSource* source, ContentUpdateScopes scopes)
{
    // Forwards the notice without touching model or readers; anything a product derives from the
    // samples is its own hook's to refresh.
    doUpdateAudioSourceContent (source, scopes);
}

void DocumentController::enableAudioSourceSamplesAccess (AudioSource* source, bool enable)
{
    if (source->sampleAccessEnabled != enable)
    {
        // The flag must change first, because the readers consult it while being rebuilt: off
        // drops their host reader, on requests a new one. They stay attached either way.
        source->sampleAccessEnabled = enable;
        source->invalidateReaders (true);
    }
    // Fires even when the state did not change, so overrides must accept repeats.
    didEnableAudioSourceSamplesAccess (source, enable);
}

void DocumentController::destroyAudioSource (AudioSource* source)
{
    // Renderers let go first, while the regions are still alive. The hook then sees the source
    // with its modifications and sequence links intact, and those links are cut only after it
    // returns.
    for (auto& m : source->modifications)
        for (auto& r : m->regions)
            detachRegionFromRenderers (r.get());

    willDestroyAudioSource (source);

    for (auto& m : source->modifications)
        for (auto& r : m->regions)
            if (auto* seq = r->properties.regionSequence)
                eraseValue (seq->regions, r.get());

    // Frees the source along with its modifications and regions, and its destructor detaches any
    // remaining readers.
    eraseValue (document.audioSources, source);
}

AudioModification* DocumentController::createAudioModification (AudioSource* source, std::optional<std::string> name)
{
    source->modifications.push_back (std::make_unique<AudioModification> (*source, std::move (name)));
    return source->modifications.back().get();
}

void DocumentController::destroyAudioModification (AudioModification* modification)
{
    // Each call removes the last region from this vector, so the loop tests for empty instead of
    // iterating over a list that shrinks beneath it.
    while (! modification->regions.empty())
        destroyPlaybackRegion (modification->regions.back().get());
    eraseValue (modification->source.modifications, modification);
}

RegionSequence* DocumentController::createRegionSequence (RegionSequence::Properties properties)
{
    document.regionSequences.push_back (std::make_unique<RegionSequence> (document, std::move (properties)));
    return document.regionSequences.back().get();
}

void DocumentController::updateRegionSequenceProperties (RegionSequence* sequence, RegionSequence::Properties properties)
{
    sequence->properties = std::move (properties);
}

void DocumentController::destroyRegionSequence (RegionSequence* sequence)
{
    // Regions belong to their modifications and outlive the sequence; without this reset their
    // sequence pointer would dangle.
    for (auto* r : sequence->regions)
        r->properties.regionSequence = nullptr;
    eraseValue (document.regionSequences, sequence);
}

PlaybackRegion* DocumentController::createPlaybackRegion (AudioModification* modification, PlaybackRegion::Properties properties)
{
    modification->regions.push_back (std::make_unique<PlaybackRegion> (*modification, std::move (properties)));
    auto* region = modification->regions.back().get();
    // The sequence's list mirrors the region's own sequence property. A null sequence is allowed
    // and leaves the region unlisted.
    if (auto* seq = region->properties.regionSequence)
        seq->regions.push_back (region);
    return region;
}

void DocumentController::updatePlaybackRegionProperties (PlaybackRegion* region, PlaybackRegion::Properties properties)
{
    // Relinks before the properties are replaced, while the old sequence is still known. Moving
    // from A to B drops the region from A and appends it to B; an unchanged sequence keeps its
    // place in the list.
    if (region->properties.regionSequence != properties.regionSequence)
    {
        if (auto* old = region->properties.regionSequence)
            eraseValue (old->regions, region);
        if (auto* seq = properties.regionSequence)
            seq->regions.push_back (region);
    }
    region->properties = std::move (properties);
}

void DocumentController::destroyPlaybackRegion (PlaybackRegion* region)
{
    // Must precede the erase below, which frees the region; otherwise renderers would keep a
    // dangling pointer.
    detachRegionFromRenderers (region);
    if (auto* seq = region->properties.regionSequence)
        eraseValue (seq->regions, region);
    eraseValue (region->modification.regions, region);
}

bool DocumentController::storeObjectsToArchive (HostArchiveWriter& writer)
{
    OutputStream stream (writer);
    // The stream is checked as well as the hook's result, so a failed write the hook ignored still
    // reports failure.
    return doStoreObjectsToStream (stream) && ! stream.failed();
}

bool DocumentController::restoreObjectsFromArchive (HostArchiveReader& reader)
{
    InputStream stream (reader);
    return doRestoreObjectsFromStream (stream);
}

std::unique_ptr<PlaybackRenderer> DocumentController::createPlaybackRenderer()
{
    return std::unique_ptr<PlaybackRenderer> (doCreatePlaybackRenderer());
}

std::unique_ptr<EditorRenderer> DocumentController::createEditorRenderer()
{
    return std::unique_ptr<EditorRenderer> (doCreateEditorRenderer());
}

std::unique_ptr<EditorView> DocumentController::createEditorView()
{
    return std::unique_ptr<EditorView> (doCreateEditorView());
}

EditorRenderer* DocumentController::doCreateEditorRenderer() { return new EditorRenderer (*this); }
EditorView* DocumentController::doCreateEditorView() { return new EditorView (*this); }

void DocumentController::getPlaybackRegionHeadAndTailTime (const PlaybackRegion*, double* headTime, double* tailTime)
{
    *headTime = 0.0;
    *tailTime = 0.0;
}

void DocumentController::detachRegionFromRenderers (PlaybackRegion* region)
{
    // The resulting didChangePlaybackRegions must not create or destroy a renderer, since that
    // would alter this list during the loop.
    for (auto* r : renderers)
        r->removePlaybackRegion (region);
}

//==============================================================================
Renderer::Renderer (DocumentController& controller) : documentController (controller)
{
    // Registration is what lets a destroyed region be removed from this renderer. The destructor
    // uses the controller's list again, so the controller must outlive its renderers.
    documentController.renderers.push_back (this);
}

Renderer::~Renderer()
{
    auto& list = documentController.renderers;
    list.erase (std::remove (list.begin(), list.end(), this), list.end());
}

void Renderer::addPlaybackRegion (PlaybackRegion* region)
{
    // Adding a region twice has no effect and triggers no callback, so didChangePlaybackRegions
    // signals a real change.
    if (std::find (regions.begin(), regions.end(), region) == regions.end())
    {
        regions.push_back (region);
        didChangePlaybackRegions();
    }
}

void Renderer::removePlaybackRegion (PlaybackRegion* region)
{
    const auto end = std::remove (regions.begin(), regions.end(), region);
    if (end != regions.end())
    {
        regions.erase (end, regions.end());
        didChangePlaybackRegions();
    }
}

void Renderer::prepareToPlay (double, int, int, juce::AudioProcessor::ProcessingPrecision, AlwaysNonRealtime)
{
}
} // namespace aramodel
