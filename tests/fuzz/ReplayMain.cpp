// Runs a fuzz target over every file in the given folders: the seeds and the kept findings,
// in the regular build and without libFuzzer.

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size);

int main (int argc, char** argv)
{
    int count = 0;
    for (int a = 1; a < argc; ++a)
    {
        std::error_code ec;
        if (! std::filesystem::is_directory (argv[a], ec))
            continue;
        for (const auto& entry : std::filesystem::directory_iterator (argv[a]))
        {
            if (! entry.is_regular_file())
                continue;
            std::ifstream in (entry.path(), std::ios::binary);
            std::vector<uint8_t> bytes ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput (bytes.data(), bytes.size());
            ++count;
        }
    }
    std::cout << "replayed " << count << " inputs\n";
    return count > 0 ? 0 : 1;
}
