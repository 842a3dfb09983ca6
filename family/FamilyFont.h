#pragma once

// The one font family of the maker's plug-ins: Helvetica Neue, Light and Regular. Where it is
// not installed (Linux, mostly), a family with the same light/regular pair stands in, so light
// texts stay light.

#include <juce_graphics/juce_graphics.h>

/** A font of the family at the given height, style Light when light is true, else Regular. */
juce::Font familyFont (float height, bool light);

namespace family
{
/** The typeface familyFont uses on this machine, with its two style names. */
struct FontFace
{
    juce::String name;
    juce::String lightStyle;
    juce::String regularStyle;
};

/** Chosen once, on first use, from the installed fonts (thread-safe): Helvetica Neue, then
    Lato, then DejaVu Sans, then the library's default sans-serif font. */
const FontFace& fontFace();
} // namespace family
