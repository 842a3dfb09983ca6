/*
 * Binds a plug-in instance to one document controller and keeps the roles it creates until the
 * instance is destroyed.
 */
#include "aramodel/ProcessorExtension.h"

#include "aramodel/DocumentController.h"

namespace aramodel
{
ProcessorExtension::~ProcessorExtension()
{
    editorView.reset();
    editorRenderer.reset();
    playbackRenderer.reset();
}

bool ProcessorExtension::bindToARA (DocumentController& controller, Roles roles)
{
    if (documentController != nullptr)
        return false;

    documentController = &controller;
    if (roles.playbackRenderer)
        playbackRenderer = controller.createPlaybackRenderer();
    if (roles.editorRenderer)
        editorRenderer = controller.createEditorRenderer();
    if (roles.editorView)
        editorView = controller.createEditorView();

    // Comes last, so an override already finds the requested roles through the getters.
    didBindToARA();
    return true;
}
} // namespace aramodel
