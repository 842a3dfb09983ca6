#pragma once

#include <string>
#include <vector>

namespace parloapp
{
/** parlo mix: returns the exit status. */
int runMix (const std::vector<std::string>& args);

/** parlo view --help. */
extern const char* const viewHelp;

/** parlo view: returns the exit status. */
int runView (const std::vector<std::string>& args);
} // namespace parloapp
