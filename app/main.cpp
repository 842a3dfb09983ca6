// parlo: mixes a session's mic files exactly as the plug-in plays them in a workstation.

#include "app/Commands.h"
#include "app/MixOptions.h"
#include "app/OutputTransaction.h"

#include <juce_events/juce_events.h>

#include <cstring>
#include <iostream>

namespace
{
const char* const usage =
    "Usage: parlo <command> [options]\n"
    "\n"
    "Parlo mixes multi-microphone speech automatically: it finds who is talking every 10 ms\n"
    "and turns the other mics down smoothly, keeping the last talker open through pauses.\n"
    "\n"
    "Commands:\n"
    "  mix FILE... --out DIR   mix one mic file per person; writes DIR/NAME.wav for every\n"
    "                          track and DIR/mix.wav\n"
    "  view FILE...            open the plug-in's window on a session, with a transport\n"
    "\n"
    "Run 'parlo help <command>' or 'parlo <command> --help' for a command's options.\n";
} // namespace

int main (int argc, char* argv[])
{
    // argv[0], the program's own name, is left out, so args[0] is the command.
    std::vector<std::string> args (argv + 1, argv + argc);

    // A missing command is a usage error: the text goes to the error stream with status 2, while
    // help that was asked for goes to standard output with 0.
    if (args.empty())
    {
        std::cerr << usage;
        return 2;
    }
    // Only a leading help word is caught here; in 'parlo mix --help' the option reaches runMix
    // with the other arguments.
    if (args[0] == "--help" || args[0] == "-h" || args[0] == "help")
    {
        // parlo help mix: the command's own help.
        if (args.size() < 2)
            std::cout << usage;
        else if (args[1] == "mix")
            std::cout << parloapp::mixHelp;
        else if (args[1] == "view")
            std::cout << parloapp::viewHelp;
        else
        {
            std::cerr << "parlo: there is no command '" << args[1] << "'; the commands are mix and view.\n";
            return 2;
        }
        return 0;
    }
    if (args[0] == "--version")
    {
        std::cout << "parlo " << PARLO_VERSION << "\n";
        return 0;
    }

    // A copy, because the erase moves the remaining arguments down: runMix and runView get them
    // without the command's name.
    const auto command = args[0];
    args.erase (args.begin());

    // A mix removes what it wrote so far when it is interrupted; from here, before any thread.
    if (command == "mix")
        parloapp::removeTemporariesOnSignals();

    // JUCE stays initialised until the command has returned. A std::exception gives status 1, as
    // opposed to 2 for an unknown command.
    try
    {
        const juce::ScopedJuceInitialiser_GUI juce;
        if (command == "mix")
            return parloapp::runMix (args);
        if (command == "view")
            return parloapp::runView (args);
    }
    catch (const std::exception& e)
    {
        std::cerr << "parlo: " << e.what() << "\n";
        return 1;
    }

    // Reached only by a name that is neither mix nor view.
    std::cerr << "parlo: unknown command '" << command << "'; run 'parlo --help' for the commands.\n";
    return 2;
}
