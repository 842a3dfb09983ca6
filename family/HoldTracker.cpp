/*
 * Keeps the pressed component weakly, so deleting it mid-press clears the record.
 */
#include "family/HoldTracker.h"

namespace family
{
void HoldTracker::mouseDown (const juce::MouseEvent& e)
{
    held = e.originalComponent;
}

void HoldTracker::mouseUp (const juce::MouseEvent&)
{
    held = nullptr;
}
} // namespace family
