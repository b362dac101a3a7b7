// Compresses every file of the page's build folder with brotli into a C++
// table keyed by path ("index.html", "assets/index-….js"), so the program
// carries its page and the shell decodes an asset per request.
//
//   halvern_ui_asset_table <build folder> <output .cpp>

#include <brotli/encode.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <build folder> <output .cpp>\n", argv[0]);
        return 2;
    }
    const fs::path root = argv[1];
    std::vector<std::string> paths;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (it->is_regular_file()) paths.push_back(fs::relative(it->path(), root).generic_string());
    }
    if (ec || paths.empty()) {
        std::fprintf(stderr, "no page files under %s\n", root.c_str());
        return 1;
    }
    std::sort(paths.begin(), paths.end());

    std::ostringstream out;
    out << "// Generated from the page's build folder; do not edit.\n"
           "#include \"app/src/ground/shell_config/assets.hpp\"\n\n"
           "namespace halvern::app::shell_config {\n\nnamespace {\n\n";
    std::size_t whole = 0, packed = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        std::string data = read_file(root / paths[i]);
        std::vector<std::uint8_t> buffer(BrotliEncoderMaxCompressedSize(data.size()) + 16);
        std::size_t size = buffer.size();
        if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                   reinterpret_cast<const std::uint8_t*>(data.data()), &size, buffer.data())) {
            std::fprintf(stderr, "brotli failed on %s\n", paths[i].c_str());
            return 1;
        }
        whole += data.size();
        packed += size;
        out << "const unsigned char kData" << i << "[] = {";
        for (std::size_t b = 0; b < size; ++b) {
            if (b % 24 == 0) out << "\n   ";
            out << ' ' << static_cast<unsigned>(buffer[b]) << ',';
        }
        out << "\n};\n\n";
    }
    out << "const EmbeddedAsset kAssets[] = {\n";
    for (std::size_t i = 0; i < paths.size(); ++i) {
        out << "    {" << std::quoted(paths[i]) << ", kData" << i << ", sizeof kData" << i << ", "
            << fs::file_size(root / paths[i]) << "},\n";
    }
    out << "};\n\n}  // namespace\n\nstd::span<const EmbeddedAsset> embedded_assets() { return kAssets; }\n\n"
           "}  // namespace halvern::app::shell_config\n";

    std::ofstream file(argv[2], std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file) {
        std::fprintf(stderr, "could not write %s\n", argv[2]);
        return 1;
    }
    std::printf("page assets: %zu files, %zu bytes whole, %zu bytes compressed\n", paths.size(), whole, packed);
    return 0;
}
