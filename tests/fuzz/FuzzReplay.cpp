// Runs a fuzz target over its seeds (no arguments), over given files, or writes its
// seeds into a folder (--write-seeds DIR).
#include "tests/fuzz/Fuzz.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string_view>

int main(int argc, char** argv)
{
    if (argc == 3 && std::string_view(argv[1]) == "--write-seeds") {
        const auto seeds = fuzzSeeds();
        for (std::size_t i = 0; i < seeds.size(); ++i) {
            // Binary mode keeps the seed's bytes as they are on platforms that would translate
            // line ends.
            std::ofstream out(std::string(argv[2]) + "/seed-" + std::to_string(i), std::ios::binary);
            out.write(seeds[i].data(), static_cast<std::streamsize>(seeds[i].size()));
            // A failed open leaves the stream false too, so a folder that does not exist ends the
            // run with exit code 1.
            if (!out)
                return 1;
        }
        return 0;
    }
    std::size_t runs = 0;
    if (argc > 1) {
        for (int i = 1; i < argc; ++i) {
            std::ifstream in(argv[i], std::ios::binary);
            const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            // The return value is not looked at: a target reports a broken rule by trapping, which
            // ends the process before the count is printed.
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            ++runs;
        }
    } else {
        for (const auto& seed : fuzzSeeds()) {
            LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(seed.data()), seed.size());
            ++runs;
        }
    }
    std::printf("%zu inputs ran\n", runs);
    // A target without seeds fails here, so an empty list cannot pass as a test.
    return runs > 0 ? 0 : 1;
}
