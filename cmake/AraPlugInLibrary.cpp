// The ARA library's plug-in side (ARA_Library/PlugIn and its dispatcher), which JUCE's ARA glue
// stands on, compiled the way JUCE's plug-in client compiles it for the plug-in's formats: the
// parlo command, the tests and the benchmarks use the engine's ARA factory in their own process.

#include <juce_audio_processors/juce_audio_processors.h>

JUCE_BEGIN_IGNORE_WARNINGS_GCC_LIKE ("-Wunused-parameter", "-Wgnu-zero-variadic-macro-arguments", "-Wmissing-prototypes")

#include <ARA_Library/PlugIn/ARAPlug.cpp>
#include <ARA_Library/Dispatch/ARAPlugInDispatch.cpp>
#include <ARA_Library/Utilities/ARAPitchInterpretation.cpp>
#include <ARA_Library/Utilities/ARAChannelArrangement.cpp>

JUCE_END_IGNORE_WARNINGS_GCC_LIKE
