// The ARA library's host side (ARA_Library/Dispatch/ARAHostDispatch), for the session host that
// drives the plug-in through the ARA API as a workstation does.

#include <juce_audio_processors/juce_audio_processors.h>

JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wunused-parameter", "-Wgnu-zero-variadic-macro-arguments", "-Wmissing-prototypes")

#include <ARA_Library/Dispatch/ARAHostDispatch.cpp>

JUCE_END_IGNORE_WARNINGS_GCC_LIKE
