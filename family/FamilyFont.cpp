#include "family/FamilyFont.h"

namespace family
{
namespace
{
juce::String firstPresent (const juce::StringArray& styles, std::initializer_list<const char*> wanted)
{
    for (auto* w : wanted)
        if (styles.contains (w, true))
            return styles[styles.indexOf (w, true)];
    return {};
}

FontFace chooseFace()
{
    struct Candidate
    {
        const char* name;
        std::initializer_list<const char*> light, regular;
    };
    // A family without a typeface of the wanted name would draw nothing at all (the library
    // finds no face for it), so only installed families are taken.
    const Candidate candidates[] = {
        { "Helvetica Neue", { "Light" }, { "Regular", "Roman" } },
        { "Lato", { "Light" }, { "Regular" } },
        { "DejaVu Sans", { "ExtraLight", "Light" }, { "Book", "Regular" } },
    };

    for (const auto& c : candidates)
    {
        const auto styles = juce::Font::findAllTypefaceStyles (c.name);
        const auto regular = firstPresent (styles, c.regular);
        const auto light = firstPresent (styles, c.light);
        if (regular.isNotEmpty() && light.isNotEmpty())
            return { c.name, light, regular };
    }

    const auto sans = juce::Font::getDefaultSansSerifFontName();
    const auto style = juce::Font::getDefaultStyle();
    return { sans, style, style };
}
} // namespace

const FontFace& fontFace()
{
    static const FontFace face = chooseFace();
    return face;
}
} // namespace family

juce::Font familyFont (float height, bool light)
{
    const auto& face = family::fontFace();
    return juce::Font (face.name, light ? face.lightStyle : face.regularStyle, height);
}
