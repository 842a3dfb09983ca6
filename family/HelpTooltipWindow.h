#pragma once

// Pop-up help for the family's plug-ins: every control's help text is its tooltip, shown only
// while the family-wide help switch is on; and, for the writers of those texts, an audit that
// prints every interactive component with its help text when BA_TIPS is set. [message thread]

#include <juce_gui_basics/juce_gui_basics.h>

namespace family
{
class HelpTooltipWindow final : public juce::TooltipWindow
{
public:
    /** A tooltip window on the given parent (the editor content), tips after 700 ms. */
    explicit HelpTooltipWindow (juce::Component* parent, int delayMs = 700);

    /** The component's tooltip while pop-up help is on; the help button always explains itself,
        so it can be found again with help off. */
    juce::String getTipFor (juce::Component&) override;

    /** Whether a component may show its tip now (help on, or the component is the help button). */
    static bool tipsAllowedFor (juce::Component&);

    /** Prints the help text audit of its target once, shortly after the window opened. */
    class Auditor final : public juce::Timer
    {
    public:
        void timerCallback() override;

        juce::WeakReference<juce::Component> target;
    };

    /** Starts the audit of target (120 ms from now). */
    void startAudit (juce::Component& target);

    Auditor auditor;
};

/** Prints one audit line for every visible interactive component under root (skipping slider
    text boxes), indented two spaces per depth level, to standard output. */
void auditTooltips (juce::Component& root, int depth);

/** A component's type name as its author wrote it (demangled). */
juce::String typeNameOf (const juce::Component&);
} // namespace family
