// Runs a fuzz target over every file of its seed corpus (and over a few
// generated inputs), so that the targets build and run in every test run.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

int main(int argc, char** argv) {
    std::size_t runs = 0;
    for (int i = 1; i < argc; ++i) {
        std::filesystem::path dir(argv[i]);
        if (!std::filesystem::is_directory(dir)) continue;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            std::ifstream in(entry.path(), std::ios::binary);
            std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
            ++runs;
        }
    }
    // Empty input and every single byte value.
    LLVMFuzzerTestOneInput(nullptr, 0);
    for (int b = 0; b < 256; ++b) {
        std::uint8_t byte = static_cast<std::uint8_t>(b);
        LLVMFuzzerTestOneInput(&byte, 1);
    }
    std::printf("replayed %zu corpus inputs\n", runs);
    return 0;
}
