#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <utility>
#include <vector>

namespace liltstate
{
/** The one element a state blob holds. */
struct Element
{
    juce::String tag;
    std::vector<std::pair<juce::String, juce::String>> attributes; // names and decoded values, in order
};

/** Reads the text of a state blob: an optional XML declaration, then one element with
    attributes, empty (<TAG .../>) or closed at the end of the text (<TAG ...> ... </TAG>, whose
    content is skipped). Anything else, including malformed attributes or unknown entities, reads
    as nothing. Written for bytes from outside: it never reads past the text, never recurses and
    runs in time linear in the text. */
std::optional<Element> readElement (const juce::String& text);
} // namespace liltstate
