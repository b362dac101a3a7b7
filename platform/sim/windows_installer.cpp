#include "platform/windows_installer.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <system_error>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "platform/installed_products.hpp"
#include "platform/env.hpp"

namespace halvern::platform {

namespace {

namespace fs = std::filesystem;

OsError errno_error(int err) { return OsError{static_cast<std::uint32_t>(err), std::system_category().message(err)}; }

// The driver's two collections while the installed state shows the device.
class ProductsHid final : public HidDevices {
public:
    explicit ProductsHid(fs::path products) : products_(std::move(products)) {}

    std::optional<OsError> open_enumeration() override {
        std::lock_guard lock(mutex_);
        auto state = read_installed_products(products_);
        const bool present = state && state->device.present;
        if (!present) {
            probes_present_ = 0;
            inner_.interfaces.clear();
        } else {
            ++probes_present_;
            const bool shown = probes_present_ > state->device.after_probes;
            inner_.interfaces.clear();
            if (shown) {
                SimHidInterface control;
                control.path = u"\\\\?\\hid#fakerinput&col01";
                control.caps = {0xFF00, 1, 65};
                SimHidInterface api;
                api.path = u"\\\\?\\hid#fakerinput&col02";
                api.caps = {0xFF00, 2, 65};
                inner_.interfaces = {control, api};
            }
        }
        return inner_.open_enumeration();
    }
    std::expected<bool, OsError> enum_interface(std::uint32_t index) override {
        std::lock_guard lock(mutex_);
        return inner_.enum_interface(index);
    }
    PathSize path_size(std::uint32_t index) override {
        std::lock_guard lock(mutex_);
        return inner_.path_size(index);
    }
    std::expected<std::u16string, OsError> read_path(std::uint32_t index, std::uint32_t bytes) override {
        std::lock_guard lock(mutex_);
        return inner_.read_path(index, bytes);
    }
    std::optional<OsError> close_enumeration() override {
        std::lock_guard lock(mutex_);
        return inner_.close_enumeration();
    }
    std::expected<HidHandle, OsError> open_for_attributes(const std::u16string& path) override {
        std::lock_guard lock(mutex_);
        return inner_.open_for_attributes(path);
    }
    std::expected<HidAttributes, OsError> attributes(HidHandle handle) override {
        std::lock_guard lock(mutex_);
        return inner_.attributes(handle);
    }
    std::expected<HidCaps, std::variant<OsError, std::int32_t>> capabilities(HidHandle handle) override {
        std::lock_guard lock(mutex_);
        return inner_.capabilities(handle);
    }
    bool descriptor_freed() override {
        std::lock_guard lock(mutex_);
        return inner_.descriptor_freed();
    }
    std::expected<HidHandle, OsError> open_for_writing(const std::u16string& path) override {
        std::lock_guard lock(mutex_);
        return inner_.open_for_writing(path);
    }
    std::expected<FeatureReport, OsError> get_feature(HidHandle handle, const FeatureReport& request) override {
        std::lock_guard lock(mutex_);
        return inner_.get_feature(handle, request);
    }
    std::expected<HidHandle, OsError> create_write_event() override {
        std::lock_guard lock(mutex_);
        return inner_.create_write_event();
    }
    std::optional<OsError> close_handle(HidHandle handle) override {
        std::lock_guard lock(mutex_);
        return inner_.close_handle(handle);
    }
    std::unique_ptr<FakerInputDevice> report_writer(HidHandle control, HidHandle event) override {
        std::lock_guard lock(mutex_);
        return inner_.report_writer(control, event);
    }

private:
    fs::path products_;
    std::mutex mutex_;
    SimHidDevices inner_;
    std::uint32_t probes_present_ = 0;
};

class SimInstaller final : public WindowsInstaller {
public:
    explicit SimInstaller(std::optional<fs::path> folder) : folder_(std::move(folder)) {
        if (folder_) hid_ = std::make_unique<ProductsHid>(*folder_ / "products.json");
    }

    std::expected<fs::path, OsError> system_directory() override {
        if (!folder_) return std::unexpected(OsError{1, "Incorrect function."});
        return *folder_;
    }

    std::expected<StartedProcess, OsError> start_process(const fs::path& program, const std::string& command_line) override {
        std::vector<std::string> args = split_windows_command_line(command_line);
        if (args.empty()) return std::unexpected(OsError{87, "The parameter is incorrect."});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        pid_t pid = 0;
        int err = ::posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv.data(), inherited_environment());
        if (err != 0) return std::unexpected(errno_error(err));
        return StartedProcess{static_cast<std::uint64_t>(pid), static_cast<std::uint32_t>(pid)};
    }

    std::expected<std::optional<std::int32_t>, OsError> exit_code(StartedProcess process) override {
        int status = 0;
        pid_t got = ::waitpid(static_cast<pid_t>(process.handle), &status, WNOHANG);
        if (got < 0) return std::unexpected(errno_error(errno));
        if (got == 0) return std::optional<std::int32_t>{};
        return std::optional<std::int32_t>{code_of(process, status)};
    }

    std::expected<std::int32_t, OsError> wait_exit(StartedProcess process) override {
        int status = 0;
        for (;;) {
            pid_t got = ::waitpid(static_cast<pid_t>(process.handle), &status, 0);
            if (got >= 0) return code_of(process, status);
            if (errno != EINTR) return std::unexpected(errno_error(errno));
        }
    }

    void close_process(StartedProcess) override {}

    std::int32_t query_product_state(std::u16string_view product) override {
        auto state = load();
        if (!state) return -1;
        const std::string code = base::utf16_to_utf8_lossy(product);
        for (const auto& p : state->products) {
            if (base::iequals_ascii(p.code, code)) return p.state;
        }
        return -1;
    }

    std::uint32_t enum_related_products(std::u16string_view, std::uint32_t index, std::array<char16_t, 39>& buffer) override {
        auto state = load();
        if (!state) return msi_result::kNoMoreItems;
        if (state->related_error_at && *state->related_error_at == index) return state->related_error.value_or(1610);
        if (index >= state->related.size()) return msi_result::kNoMoreItems;
        std::u16string code = base::utf8_to_utf16(state->related[index]);
        for (std::size_t i = 0; i < buffer.size(); ++i) buffer[i] = i < code.size() && i < 38 ? code[i] : u'\0';
        return msi_result::kSuccess;
    }

    std::uint32_t get_product_info(std::u16string_view product, std::u16string_view, std::u16string& buffer,
                                   std::uint32_t& length) override {
        auto state = load();
        if (!state) return msi_result::kUnknownProduct;
        const std::string code = base::utf16_to_utf8_lossy(product);
        for (const auto& p : state->products) {
            if (!base::iequals_ascii(p.code, code)) continue;
            if (p.version_error) return *p.version_error;
            if (!p.version) return msi_result::kUnknownProperty;
            std::u16string value = base::utf8_to_utf16(*p.version);
            const std::uint32_t size = length;
            length = static_cast<std::uint32_t>(value.size());
            if (value.size() + 1 > size) return msi_result::kMoreData;
            buffer.assign(size, u'\0');
            std::copy(value.begin(), value.end(), buffer.begin());
            return msi_result::kSuccess;
        }
        return msi_result::kUnknownProduct;
    }

    HidDevices* hid_devices() override { return hid_.get(); }

private:
    // A Windows exit code has 32 bits: the simulated msiexec leaves its
    // whole code beside itself.
    std::int32_t code_of(StartedProcess process, int status) {
        if (folder_) {
            const fs::path file = *folder_ / ("exit-" + std::to_string(process.pid) + ".code");
            std::ifstream in(file);
            std::int32_t code = 0;
            if (in >> code) {
                in.close();
                std::error_code ec;
                fs::remove(file, ec);
                return code;
            }
        }
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return 1603;  // killed: a fatal error during installation
    }
    std::optional<InstalledProducts> load() {
        if (!folder_) return std::nullopt;
        auto state = read_installed_products(*folder_ / "products.json");
        if (!state) return std::nullopt;
        return *state;
    }

    std::optional<fs::path> folder_;
    std::unique_ptr<ProductsHid> hid_;
};

}  // namespace

std::shared_ptr<WindowsInstaller> windows_installer(const Environment& env) {
    auto folder = env.get("HALVERN_SIM_WINDOWS_INSTALLER");
    if (!folder || folder->empty()) return std::make_shared<SimInstaller>(std::nullopt);
    return sim_windows_installer(*folder);
}

std::shared_ptr<WindowsInstaller> sim_windows_installer(fs::path folder) {
    return std::make_shared<SimInstaller>(std::move(folder));
}

}  // namespace halvern::platform
