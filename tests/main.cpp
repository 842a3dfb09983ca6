// The test program: every test runs with a private HOME and XDG folders, so no test ever
// touches a real user's preference files or log.

#include "support/TestSupport.h"

#include <gtest/gtest.h>
#include <juce_events/juce_events.h>

#include <cstdlib>

int main (int argc, char** argv)
{
    char pattern[] = "/tmp/parlo-tests-XXXXXX";
    const char* home = mkdtemp (pattern);
    if (home == nullptr)
        return 1;
    parlotest::setPrivateHome (home);
    unsetenv ("LILT_CACHE_LIMIT_MB");
    unsetenv ("BA_TIPS");

    int result = 0;
    {
        const juce::ScopedJuceInitialiser_GUI juceInit;
        testing::InitGoogleTest (&argc, argv);
        result = RUN_ALL_TESTS();
    }
    juce::File (home).deleteRecursively();
    return result;
}
