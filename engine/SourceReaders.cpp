/*
 * Runs a reading thread for as long as its object lives, and builds a reader that is either the
 * source reader itself or a buffering wrapper around it.
 */
#include "engine/SourceReaders.h"

namespace liltara
{
SharedTimeSliceThread::SharedTimeSliceThread()
    : juce::TimeSliceThread (juce::String (PARLO_PRODUCT_NAME) + " ARA reading thread")
{
    startThread (juce::Thread::Priority::high);
}

SharedTimeSliceThread::~SharedTimeSliceThread()
{
    stopThread (5000);
}

PossiblyBufferedReader::PossiblyBufferedReader (LiltAudioSource& source, bool buffered, juce::TimeSliceThread& thread,
                                                int samplesToBuffer)
{
    auto direct = std::make_unique<AudioSourceReader> (source);
    // Taken before release() empties direct; the pointer stays good because reader owns the object
    // either way.
    sourceReader = direct.get();
    if (buffered)
    {
        auto wrapped = std::make_unique<juce::BufferingAudioReader> (direct.release(), thread, samplesToBuffer);
        buffering = wrapped.get();
        reader = std::move (wrapped);
    }
    else
    {
        reader = std::move (direct);
    }
}
} // namespace liltara
