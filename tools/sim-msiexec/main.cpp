// halvern-sim-msiexec: what the simulated Windows Installer starts as
// msiexec.exe. It takes exactly the set-up's switches,
//   /i "package" /passive /norestart [/l*v! "log"]
//   /x {PRODUCT-CODE} /passive /norestart [/l*v! "log"]
// writes a verbose log as Windows Installer does, updates products.json
// beside it and exits with the scripted code (1639 for a command line it
// does not take, 1620 for a package without the Compound File header, 1605
// when removing a product that is not there).

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/installed_products.hpp"
#include "tools/sim-msiexec/script.hpp"

namespace {

namespace fs = std::filesystem;
using halvern::tools::sim_msiexec::RunScript;

constexpr std::string_view kProductCode = "{17AA3E01-1012-4BF7-B908-1C499909B259}";

void pause_ms(std::uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

class VerboseLog {
public:
    VerboseLog(std::optional<fs::path> path, const RunScript& script) : path_(std::move(path)), script_(script) {}

    void open() {
        if (!path_ || script_.log == "none") return;
        pause_ms(script_.log_delay_ms);
        if (script_.log == "dir") {
            fs::create_directory(*path_);
            return;
        }
        fd_ = ::open(path_->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (script_.log == "utf16") put("\xFF\xFE");
        if (script_.log == "narrow-bom") put("\xEF\xBB\xBF");
    }

    void line(const std::string& text) {
        if (fd_ < 0) return;
        std::string bytes = encode(text + "\r\n");
        if (script_.cut) {
            const std::size_t half = bytes.size() / 2 | 1;  // odd: inside a UTF-16 code unit
            put(bytes.substr(0, half));
            pause_ms(script_.line_delay_ms);
            put(bytes.substr(half));
        } else {
            put(bytes);
        }
        pause_ms(script_.line_delay_ms);
    }

    // Replaced by a shorter file, as a second writer would.
    void shrink() {
        if (fd_ < 0) return;
        ::close(fd_);
        fd_ = ::open(path_->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (script_.log == "utf16") put("\xFF\xFE");
    }

    ~VerboseLog() {
        if (fd_ >= 0) ::close(fd_);
    }

private:
    bool wide() const { return script_.log == "utf16" || script_.log == "utf16-bare"; }
    std::string encode(const std::string& text) const {
        if (!wide()) return text;
        std::string out;
        for (char c : text) {
            out += c;
            out += '\0';
        }
        return out;
    }
    void put(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    std::optional<fs::path> path_;
    RunScript script_;
    int fd_ = -1;
};

bool compound_file(const fs::path& package) {
    std::ifstream in(package, std::ios::binary);
    char head[8] = {};
    in.read(head, 8);
    return in.gcount() == 8 && std::string_view(head, 8) == "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
}

}  // namespace

// Windows exit codes are 32 bits and a Linux one is 8: the whole code goes
// beside the program for the simulated Windows Installer to read.
int exit_with(const fs::path& folder, std::int32_t code) {
    std::ofstream(folder / ("exit-" + std::to_string(::getpid()) + ".code")) << code;
    return code == 0 ? 0 : 1;
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    const bool with_log = args.size() == 6;
    if ((args.size() != 4 && !with_log) || (args[0] != "/i" && args[0] != "/x") || args[2] != "/passive" ||
        args[3] != "/norestart" || (with_log && args[4] != "/l*v!")) {
        std::fprintf(stderr, "halvern-sim-msiexec: not a command line of the set-up\n");
        return exit_with(fs::path(argv[0]).parent_path(), 1639);
    }
    const fs::path folder = fs::path(argv[0]).parent_path();
    const RunScript script = halvern::tools::sim_msiexec::next_run(folder);
    const bool install = args[0] == "/i";
    VerboseLog log(with_log ? std::optional<fs::path>(args[5]) : std::nullopt, script);
    log.open();
    log.line("=== Verbose logging started: 17/12/2026  10:00:00  Build type: SHIP UNICODE 5.00.10011.00  Calling process: msiexec.exe ===");
    log.line("MSI (c) (A8:2C) [10:00:00:100]: Resetting cached policy values");
    log.line("MSI (c) (A8:2C) [10:00:00:200]: Doing action: InstallInitialize");
    log.line("MSI (c) (A8:2C) [10:00:00:300]: MSI_LUA: Elevation required to install product, will prompt for credentials");
    if (script.shrink) log.shrink();
    if (script.consent) {
        log.line("MSI (c) (A8:2C) [10:00:02:000]: MSI_LUA: Elevated credential consent provided. Install will run elevated");
        log.line("MSI (s) (B0:44) [10:00:02:500]: Doing action: InstallInitialize");
    }
    while (script.wait_go && !fs::exists(folder / "go")) pause_ms(10);
    if (script.hang) {
        for (;;) pause_ms(1000);
    }
    std::int32_t code = script.exit;
    const fs::path products_file = folder / "products.json";
    auto products = halvern::platform::read_installed_products(products_file);
    if (!products) {
        std::fprintf(stderr, "halvern-sim-msiexec: %s\n", products.error().c_str());
        return exit_with(folder, 1603);
    }
    if (install && !compound_file(args[1])) code = 1620;
    if (!install && code == 0) {
        bool there = false;
        for (const auto& p : products->products) there = there || p.code == args[1];
        if (!there) code = 1605;
    }
    const bool changed = code == 0 || code == 3010 || code == 1641;
    if (changed && install) {
        products->products.push_back({std::string(kProductCode), 5, "0.1.1", std::nullopt});
        products->related = {std::string(kProductCode)};
        products->device = {true, script.device_after_probes};
    } else if (changed) {
        std::erase_if(products->products, [&](const auto& p) { return p.code == args[1]; });
        std::erase_if(products->related, [&](const auto& r) { return r == args[1]; });
        products->device.present = script.keep_device;
    }
    if (changed) {
        if (auto written = halvern::platform::write_installed_products(products_file, *products); !written) {
            std::fprintf(stderr, "halvern-sim-msiexec: %s\n", written.error().c_str());
            return exit_with(folder, 1603);
        }
    }
    log.line("MSI (s) (B0:44) [10:00:03:000]: Product: FakerInput -- Installation completed successfully.");
    log.line("=== Verbose logging stopped: 17/12/2026  10:00:03 ===");
    return exit_with(folder, code);
}
