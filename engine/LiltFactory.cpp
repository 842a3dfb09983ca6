// The ARA factory: what hosts are told of the plug-in (its name, maker, version, the archive ID
// stored documents are matched by, no analysable content types, no playback transformations, no
// audio file chunks) and how they create a document's controller. JUCE's ARA glue builds it from
// the build settings defined for this file.

#include "engine/LiltDocumentController.h"

namespace liltara
{
const ARA::ARAFactory* LiltDocumentController::factory()
{
    return juce::ARADocumentControllerSpecialisation::createARAFactory<LiltDocumentController>();
}
} // namespace liltara
