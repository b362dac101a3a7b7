// The toasts' identity on real files: the registration's values in a file
// store, the icon beside the data and the desktop entry, each read before
// it is written so that a second start writes nothing; and what each
// refusal or failure leaves.

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <iterator>
#include <vector>

#include "app/src/owner/toast_identity/identity.hpp"
#include "base/log/capture_sink.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::toast_identity {
namespace {

namespace fs = std::filesystem;
namespace reg = platform::registry;

constexpr std::string_view kKey = "Software\\Classes\\AppUserModelId\\com.halvern.agent";

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Place {
    platform::TempDir dir;
    platform::FakeEnvironment env{{"XDG_DATA_HOME", (dir.path() / "share").string()}};
    std::unique_ptr<reg::Hive> files = reg::folder_hive(dir.path() / "halvern-registry" / "HKCU");
    reg::SimHive sim;
    fs::path data = dir.path() / "data";
    IdentityPorts ports(reg::Hive& hive) {
        IdentityPorts p;
        p.hive = &hive;
        p.data_dir = [this] { return base::Result<fs::path>(data); };
        p.exe_path = [] { return base::Result<fs::path>("/opt/halvern/halvern"); };
        p.env = &env;
        return p;
    }
    // The values set in the scripted hive, in order: "{key} {name}".
    std::vector<std::string> sets() const {
        std::vector<std::string> out;
        for (const auto& call : sim.calls) {
            if (call.starts_with("set ")) out.push_back(call.substr(4));
        }
        return out;
    }
    fs::path icon() const { return data / "icons" / "notification.png"; }
    fs::path entry() const { return dir.path() / "share" / "applications" / "com.halvern.agent.desktop"; }
};

TEST(ToastIdentity, AFirstStartWritesEverythingAndASecondNothing) {
    log::ScopedCapture logs;
    Place p;
    register_toast_identity("com.halvern.agent", "Halvern", p.ports(*p.files));
    // The icon, byte for byte the built-in one, a 256 × 256 PNG.
    auto icon = builtin_notification_icon();
    ASSERT_GT(icon.size(), 24u);
    std::string on_disk = read_file(p.icon());
    ASSERT_EQ(on_disk.size(), icon.size());
    EXPECT_TRUE(std::equal(icon.begin(), icon.end(), on_disk.begin(),
                           [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); }));
    EXPECT_EQ(on_disk.substr(1, 3), "PNG");
    EXPECT_EQ((icon[16] << 24 | icon[17] << 16 | icon[18] << 8 | icon[19]), 256);
    EXPECT_EQ((fs::status(p.icon()).permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
    // The values, REG_EXPAND_SZ, as the store keeps them.
    auto name = reg::read_value(*p.files, kKey, "DisplayName");
    ASSERT_TRUE(name && *name);
    EXPECT_EQ((*name)->type, reg::kRegExpandSz);
    EXPECT_EQ(reg::utf16le_text((*name)->bytes), "Halvern");
    auto uri = reg::read_value(*p.files, kKey, "IconUri");
    ASSERT_TRUE(uri && *uri);
    EXPECT_EQ(reg::utf16le_text((*uri)->bytes), p.icon().string());
    // The desktop entry names the app and its icon.
    std::string entry = read_file(p.entry());
    EXPECT_NE(entry.find("\nName=Halvern\n"), std::string::npos);
    EXPECT_NE(entry.find("\nIcon=" + p.icon().string() + "\n"), std::string::npos);
    EXPECT_EQ(logs->find("halvern_app_lib::toast_identity", "toast registration written").size(), 2u);
    EXPECT_EQ(logs->count("toast icon written"), 1u);
    EXPECT_EQ(logs->count("toast desktop entry written"), 1u);

    // The second start: everything read, nothing written.
    logs->clear();
    auto entry_time = fs::last_write_time(p.entry());
    register_toast_identity("com.halvern.agent", "Halvern", p.ports(*p.files));
    EXPECT_EQ(logs->count("toast registration: already registered (DisplayName, IconUri); nothing written"), 1u);
    EXPECT_EQ(logs->count("toast icon already in place"), 1u);
    EXPECT_EQ(logs->count("toast desktop entry already in place"), 1u);
    EXPECT_EQ(fs::last_write_time(p.entry()), entry_time);
    EXPECT_EQ(logs->count("toast registration written"), 0u);
}

TEST(ToastIdentity, WhatDiffersIsWrittenAgainAndOnlyThat) {
    log::ScopedCapture logs;
    Place p;
    fs::create_directories(p.icon().parent_path());
    // An icon of another length, and one of the same length but other bytes.
    {
        std::ofstream(p.icon(), std::ios::binary) << "old";
    }
    p.sim.put(kKey, "DisplayName", reg::text_value("Halvern", reg::kRegSz));
    register_toast_identity("com.halvern.agent", "Halvern", p.ports(p.sim));
    auto written = logs->find("halvern_app_lib::toast_identity", "toast icon written");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].field_text("why"),
              fmt::format("differs (3 bytes on disk, {} in this build)", builtin_notification_icon().size()));
    // A REG_SZ of the right text is rewritten as REG_EXPAND_SZ; IconUri was missing.
    EXPECT_EQ(p.sets(), (std::vector<std::string>{std::string(kKey) + " DisplayName", std::string(kKey) + " IconUri"}));
    auto rewritten = logs->find("halvern_app_lib::toast_identity", "toast registration written");
    ASSERT_EQ(rewritten.size(), 2u);
    EXPECT_EQ(rewritten[0].field_text("old"), "Halvern (REG_SZ)");
    EXPECT_EQ(rewritten[1].field_text("old"), "-");

    logs->clear();
    p.sim.calls.clear();
    std::string same_length(builtin_notification_icon().size(), 'x');
    {
        std::ofstream(p.icon(), std::ios::binary) << same_length;
    }
    register_toast_identity("com.halvern.agent", "Halvern", p.ports(p.sim));
    EXPECT_EQ(logs->count("toast icon written"), 1u);
    EXPECT_TRUE(p.sets().empty());

    // A link at the icon's name, to the built-in icon's bytes elsewhere, is
    // no icon of ours: not read through, and an icon of its own is written
    // in its place; the file it named stays as it was.
    logs->clear();
    const auto elsewhere = p.icon().parent_path().parent_path() / "elsewhere.png";
    {
        std::ofstream(elsewhere, std::ios::binary)
            << std::string(builtin_notification_icon().begin(), builtin_notification_icon().end());
    }
    fs::remove(p.icon());
    fs::create_symlink(elsewhere, p.icon());
    register_toast_identity("com.halvern.agent", "Halvern", p.ports(p.sim));
    auto relinked = logs->find("halvern_app_lib::toast_identity", "toast icon written");
    ASSERT_EQ(relinked.size(), 1u);
    EXPECT_EQ(relinked[0].field_text("why"), "not readable (a link stands at the name, never read as the record)");
    EXPECT_FALSE(fs::is_symlink(p.icon()));
    EXPECT_EQ(read_file(elsewhere).size(), builtin_notification_icon().size());
}

TEST(ToastIdentity, AWriteThatFailsLeavesNoTemporaryBehind) {
    // A folder where the desktop entry goes: its write fails at the rename,
    // and nothing of it stays beside; the rest is written all the same.
    log::ScopedCapture logs;
    Place p;
    fs::create_directories(p.entry() / "kept");
    register_toast_identity("com.halvern.agent", "Halvern", p.ports(p.sim));
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(p.entry().parent_path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"com.halvern.agent.desktop"}) << fmt::format("{}", fmt::join(names, " "));
    EXPECT_TRUE(fs::is_directory(p.entry() / "kept"));
    EXPECT_TRUE(fs::exists(p.icon()));
}

TEST(ToastIdentity, RefusedIdentifiersAndFailuresWriteNothingAndStopNothing) {
    // 129 characters are allowed, 130 not; nor a backslash, nor nothing.
    EXPECT_EQ(identifier_refusal(std::string(129, 'a')), std::nullopt);
    EXPECT_EQ(identifier_refusal(std::string(128, 'a') + "я"), std::nullopt);
    EXPECT_EQ(identifier_refusal(std::string(130, 'a')),
              "the identifier is 130 characters long, more than 129: " + std::string(130, 'a'));
    EXPECT_EQ(identifier_refusal("com\\halvern"), "the identifier contains a backslash: com\\halvern");
    EXPECT_EQ(identifier_refusal(""), "the identifier is empty");
    {
        log::ScopedCapture logs;
        Place p;
        register_toast_identity("com\\halvern", "Halvern", p.ports(p.sim));
        EXPECT_EQ(logs->count("toast registration skipped: the identifier contains a backslash: com\\halvern; toasts "
                              "may not be shown"),
                  1u);
        EXPECT_TRUE(p.sets().empty());
        EXPECT_FALSE(fs::exists(p.icon()));
    }
    // No data directory: IconUri left as it is, DisplayName still written.
    {
        log::ScopedCapture logs;
        Place p;
        auto ports = p.ports(p.sim);
        ports.data_dir = [] { return base::Result<fs::path>(base::fail("HOME is not set")); };
        register_toast_identity("com.halvern.agent", std::nullopt, ports);
        EXPECT_EQ(logs->count("toast icon not placed: data directory unavailable (HOME is not set)"), 1u);
        EXPECT_EQ(logs->count("the shell configuration has no productName; toasts are registered under the identifier"),
                  1u);
        EXPECT_EQ(p.sets().size(), 1u);
        EXPECT_EQ(reg::utf16le_text(p.sim.value(kKey, "DisplayName")->bytes),
                  "com.halvern.agent");
        EXPECT_EQ(logs->containing("IconUri left as it is, the icon is not in place").size(), 1u);
    }
    // The key cannot be made: one warning, the rest of the start goes on.
    {
        log::ScopedCapture logs;
        Place p;
        p.sim.fail_next["create " + std::string(kKey)] = reg::system_error(reg::kAccessDenied);
        register_toast_identity("com.halvern.agent", "Halvern", p.ports(p.sim));
        EXPECT_EQ(logs->containing("toast registration not written: key not opened (").size(), 1u);
        EXPECT_TRUE(p.sets().empty());
        EXPECT_TRUE(fs::exists(p.icon()));
    }
    // A development build says so, and registers all the same.
    {
        log::ScopedCapture logs;
        Place p;
        auto ports = p.ports(p.sim);
        ports.exe_path = [] { return base::Result<fs::path>(R"(C:\src\target\debug\halvern.exe)"); };
        register_toast_identity("com.halvern.agent", "Halvern", ports);
        EXPECT_EQ(logs->containing("toasts go out as Windows PowerShell: the exe lies in target\\debug").size(), 1u);
        EXPECT_EQ(p.sets().size(), 2u);
    }
}

}  // namespace
}  // namespace halvern::app::toast_identity
