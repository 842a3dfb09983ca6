/*
 * Gates tooltips by the help switch and prints an audit of the help texts. A tip request passes
 * through getTipFor, which asks tipsAllowedFor before the base class looks the text up. An audit
 * begins with startAudit, whose timer fires once and walks the component tree through
 * auditTooltips, naming types with typeNameOf.
 */
#include "family/HelpTooltipWindow.h"

#include "family/HelpButton.h"
#include "family/FamilyPreferences.h"

#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

namespace family
{
HelpTooltipWindow::HelpTooltipWindow (juce::Component* parent, int delayMs)
    : juce::TooltipWindow (parent, delayMs)
{
}

bool HelpTooltipWindow::tipsAllowedFor (juce::Component& c)
{
    // The cast comes first, so the help button gets its tip without the switch being read.
    return dynamic_cast<HelpButton*> (&c) != nullptr || helpOn();
}

juce::String HelpTooltipWindow::getTipFor (juce::Component& c)
{
    if (! tipsAllowedFor (c))
        return {};
    return juce::TooltipWindow::getTipFor (c);
}

void HelpTooltipWindow::startAudit (juce::Component& target)
{
    auditor.target = &target;
    auditor.startTimer (120);
}

void HelpTooltipWindow::Auditor::timerCallback()
{
    stopTimer();
    // The weak reference is null if the target was deleted during the wait; then no audit is
    // printed.
    if (auto* t = target.get())
    {
        std::printf ("--- help text audit of %s (%dx%d)\n", typeNameOf (*t).toRawUTF8(), t->getWidth(), t->getHeight());
        auditTooltips (*t, 0);
    }
    std::fflush (stdout);
}

juce::String typeNameOf (const juce::Component& c)
{
    const char* mangled = typeid (c).name();
    int status = 0;
    // The demangler allocates its result, so it is freed below, after the string has copied it; on
    // failure the raw name is used.
    char* plain = abi::__cxa_demangle (mangled, nullptr, nullptr, &status);
    const juce::String name (status == 0 && plain != nullptr ? plain : mangled);
    std::free (plain);
    return name;
}

void auditTooltips (juce::Component& root, int depth)
{
    for (auto* child : root.getChildren())
    {
        // Skipping a child here skips everything inside it too.
        if (! child->isVisible() || child->getWidth() < 4 || child->getHeight() < 4)
            continue;

        auto* client = dynamic_cast<juce::TooltipClient*> (child);
        const bool interactive = dynamic_cast<juce::Slider*> (child) != nullptr || dynamic_cast<juce::Button*> (child) != nullptr
                                 || dynamic_cast<juce::ComboBox*> (child) != nullptr || client != nullptr;
        if (! interactive)
        {
            // A plain container prints no line, yet still deepens the indent of what it holds.
            auditTooltips (*child, depth + 1);
            continue;
        }

        // A slider's own text box is part of the slider: without a tip of its own, or with the
        // copy of the slider's that the library gives it, it would only repeat the slider's line.
        const auto tip = client != nullptr ? client->getTooltip() : juce::String();
        if (auto* slider = dynamic_cast<juce::Slider*> (child->getParentComponent()))
            if (tip.isEmpty() || tip == slider->getTooltip())
                continue;

        const auto* button = dynamic_cast<juce::Button*> (child);
        const auto indent = juce::String::repeatedString ("  ", depth);
        std::printf ("%s%-28s %4d,%4d  %dx%d  [%s]  %s\n", indent.toRawUTF8(), typeNameOf (*child).toRawUTF8(), child->getX(),
                     child->getY(), child->getWidth(), child->getHeight(),
                     button != nullptr ? button->getButtonText().toRawUTF8() : "",
                     tip.isNotEmpty() ? tip.toRawUTF8() : "NO HELP TEXT");
        // Interactive components are searched as well, since they can hold others.
        auditTooltips (*child, depth + 1);
    }
}
} // namespace family
