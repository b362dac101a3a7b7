#pragma once
// A simulated Windows Installer in a temporary folder, with the real
// stand-in msiexec as its msiexec.exe, and the set-up's parts over it.

#include <atomic>
#include <fstream>
#include <string>
#include <thread>

#include "app/src/helper/fakerinput_setup/operation.hpp"
#include "app/src/helper/fakerinput_setup/package/carried_package.hpp"
#include "platform/installed_products.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::fakerinput_setup::testing {

struct CountingBackend final : DriverBackend {
    std::atomic<int> refreshed{0};
    std::atomic<int> closed{0};
    void refresh_driver() override { ++refreshed; }
    void close_device_for_maintenance() override { ++closed; }
};

struct Recorded {
    std::vector<core::agent_events::DriverInstallFinished> events;
};

struct SetupRig {
    platform::TempDir root;
    std::filesystem::path system = root.path() / "system";
    std::filesystem::path logs = root.path() / "logs";
    std::filesystem::path temp = root.path() / "tmp";
    std::shared_ptr<platform::WindowsInstaller> msi;
    std::shared_ptr<CountingBackend> backend = std::make_shared<CountingBackend>();
    std::unique_ptr<PresenceReader> reader;
    std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
    std::vector<std::string> payloads;
    SetupParts parts;

    SetupRig() {
        std::filesystem::create_directories(system);
        std::filesystem::create_directories(temp);
        std::filesystem::create_symlink(HALVERN_SIM_MSIEXEC, system / "msiexec.exe");
        msi = platform::sim_windows_installer(system);
        reader = std::make_unique<PresenceReader>(msi, hid_probe(msi));
        parts.msi = msi;
        parts.backend = backend;
        parts.reader = reader.get();
        parts.probe = hid_probe(msi);
        parts.clock = &base::system_clock();
        // Shorter pauses than the program's: the passes and probes run the
        // same, in less time.
        parts.sleep = [](base::Duration d) { std::this_thread::sleep_for(d / 10); };
        parts.logs_dir = [this] { return base::Result<std::filesystem::path>(logs); };
        parts.temp_dir = [this] { return temp; };
        auto rec = recorded;
        parts.record = [rec](core::agent_events::AgentEventKind kind, std::uint64_t) {
            rec->events.push_back(std::get<core::agent_events::DriverInstallFinished>(kind));
        };
        parts.package = carried_package();
        parts.package_sha256 = std::string(carried_package_sha256());
    }

    void script(const std::string& json) { std::ofstream(system / "script.json") << json; }
    void installed(const platform::InstalledProducts& state) {
        (void)platform::write_installed_products(system / "products.json", state);
    }
    void driver_installed() {
        installed({{platform::InstalledProduct{"{17AA3E01-1012-4BF7-B908-1C499909B259}", 5, "0.1.1", {}}},
                   {"{17AA3E01-1012-4BF7-B908-1C499909B259}"}, {}, {}, {true, 0}});
    }
    ProgressSink sink() {
        return ProgressSink{[this](const std::string&, const std::string&, const std::string& payload) {
                                payloads.push_back(payload);
                                // The window saw the installer at work: a
                                // stand-in told to wait may now exit.
                                if (payload.find(R"("done","active")") != std::string::npos) std::ofstream(system / "go");
                                return base::Result<void>{};
                            },
                            "main"};
    }
};

}  // namespace halvern::app::fakerinput_setup::testing
