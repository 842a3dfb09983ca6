#pragma once

#include "aramodel/Roles.h"

#include <memory>

namespace aramodel
{
class DocumentController;

/** The ARA side of a plug-in instance: whether a host bound it to a document, and the roles
    the host created for it. Roles live as long as the instance; this extension destroys them,
    so it must be destroyed before the processor's base. */
class ProcessorExtension
{
public:
    virtual ~ProcessorExtension();

    struct Roles
    {
        bool playbackRenderer = true;
        bool editorRenderer = false;
        bool editorView = false;
    };

    /** [message thread] Host call: binds the instance to a document and creates the roles it
        assigns. Returns false if the instance was already bound. */
    bool bindToARA (DocumentController& controller, Roles roles);

    bool isBoundToARA() const noexcept { return documentController != nullptr; }
    DocumentController* getDocumentController() const noexcept { return documentController; }

    template <typename T = PlaybackRenderer>
    T* getPlaybackRenderer() const noexcept { return dynamic_cast<T*> (playbackRenderer.get()); }
    template <typename T = EditorRenderer>
    T* getEditorRenderer() const noexcept { return dynamic_cast<T*> (editorRenderer.get()); }
    template <typename T = EditorView>
    T* getEditorView() const noexcept { return dynamic_cast<T*> (editorView.get()); }

protected:
    /** [message thread] Called once the host has bound the instance and created its roles. */
    virtual void didBindToARA() noexcept {}

private:
    DocumentController* documentController = nullptr;
    std::unique_ptr<PlaybackRenderer> playbackRenderer;
    std::unique_ptr<EditorRenderer> editorRenderer;
    std::unique_ptr<EditorView> editorView;
};
} // namespace aramodel
