#pragma once

// The colours of the maker's family of plug-ins, in a light and a dark column.

#include <juce_graphics/juce_graphics.h>

struct FamilyPalette
{
    juce::Colour backgroundTop;    // top of the window gradient
    juce::Colour backgroundBottom; // bottom of the gradient, bypass strip
    juce::Colour panel;            // panels and pills (with alpha)
    juce::Colour shade;            // faint overlay
    juce::Colour text;             // strong text, playhead
    juce::Colour textSoft;         // soft text, outlines, what a mic hears
    juce::Colour laneFill;         // lanes, tracks, resting pills
    juce::Colour accent;           // orange: what is let through, selection, value arcs
    juce::Colour warning;          // red: bypass on, "no lilt" label
    juce::Colour onAccent;         // text and icons on accent or warning
    juce::Colour knob;             // slider thumbs
    juce::Colour recess;           // switch track
    juce::Colour raised;           // selected switch segment
    juce::Colour leaf;             // green accent of sliders marked "leaf"
    float shadow = 1.0f;           // strength of drop shadows

    static FamilyPalette light();
    static FamilyPalette dark();

    bool operator== (const FamilyPalette&) const = default;
};
