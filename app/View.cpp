#include "app/Commands.h"

#include <iostream>

namespace parloapp
{
int runView (const std::vector<std::string>&)
{
    std::cerr << "parlo: view is not available in this build.\n";
    return 1;
}
} // namespace parloapp
