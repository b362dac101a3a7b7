// Packs a logs folder as the report on request does, at the full cap, and
// writes the zip: the end-to-end test of the report's secrets looks into
// what a real run's logs become. A test tool, no feature of the program.
//
//   halvern_e2e_report_pack LOGS_DIR CONFIG_JSON OUT_ZIP

#include <cstdio>
#include <fstream>
#include <iostream>

#include "app/src/diagnostics/package/report_package.hpp"
#include "app/src/diagnostics/records.hpp"
#include "base/json/reader.hpp"
#include "base/time.hpp"

int main(int argc, char** argv) {
    using namespace halvern;
    if (argc != 4) {
        std::cerr << "usage: halvern_e2e_report_pack LOGS_DIR CONFIG_JSON OUT_ZIP\n";
        return 2;
    }
    app::diagnostics::package::PackageRequest r;
    r.entries = {{"build.json", "{}"}, {"system.json", "{}"}};
    r.logs_dir = std::filesystem::path(argv[1]);
    r.config_path = std::filesystem::path(argv[2]);
    r.now_ms = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::system_clock::now().time_since_epoch())
                                              .count());
    r.cap = app::diagnostics::FULL_CAP;
    auto packed = app::diagnostics::package::build_report_package(std::move(r));
    if (!packed) {
        std::cerr << packed.error() << "\n";
        return 1;
    }
    std::ofstream out(argv[3], std::ios::binary);
    out.write(packed->zip.data(), static_cast<std::streamsize>(packed->zip.size()));
    std::cout << "packed " << packed->files.size() << " entries, " << packed->zip.size() << " bytes\n";
    return out ? 0 : 1;
}
