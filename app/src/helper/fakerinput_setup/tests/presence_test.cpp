#include "app/src/helper/fakerinput_setup/presence.hpp"

#include "app/src/helper/fakerinput_setup/progress/progress.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "platform/installed_products.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::fakerinput_setup {
namespace {

constexpr std::string_view kCode = "{17AA3E01-1012-4BF7-B908-1C499909B259}";
constexpr std::string_view kOther = "{00000000-1111-2222-3333-444444444444}";

struct Rig {
    platform::TempDir dir;
    std::shared_ptr<platform::WindowsInstaller> msi = platform::sim_windows_installer(dir.path());
    input::FakerInputProbe probe = input::ProbeAbsent{};
    PresenceReader reader{msi, [this] { return probe; }};

    void installed(platform::InstalledProducts state) {
        ASSERT_TRUE(platform::write_installed_products(dir.path() / "products.json", state));
    }
};

input::FakerInputProbe device() { return input::FakerInputDevice{1, 2}; }

TEST(DriverPresence, StatesFromTheDeviceAndTheProducts) {
    using P = platform::InstalledProduct;
    struct Row {
        std::string name;
        std::vector<P> products;
        std::vector<std::string> related;
        input::FakerInputProbe probe;
        DriverState state;
        std::optional<std::string> product;
    };
    const std::string code(kCode), other(kOther);
    std::string lower = code;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const Row rows[] = {
        {"device only", {}, {}, device(), DriverState::InstalledExternal, std::nullopt},
        {"product without device", {P{code, 5, "0.1.1", {}}}, {}, input::ProbeAbsent{}, DriverState::Broken, code},
        {"product, probe failing", {P{code, 5, "0.1.1", {}}}, {}, base::Error("probe broke"), DriverState::Broken, code},
        {"another user's product", {P{code, 2, "0.1.1", {}}}, {}, input::ProbeAbsent{}, DriverState::NotInstalled, std::nullopt},
        {"advertised", {P{code, 1, "0.1.1", {}}}, {}, device(), DriverState::Installed, code},
        {"own code listed in lower case", {P{code, 5, "0.1.1", {}}}, {lower}, device(), DriverState::Installed, code},
        {"related only", {P{other, 5, "0.2.0", {}}}, {"bad code", other}, input::ProbeAbsent{}, DriverState::Broken, other},
        {"both: own first", {P{other, 5, "0.1.1", {}}, P{code, 5, "0.1.1", {}}}, {other, code}, device(), DriverState::Installed, code},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.installed({row.products, row.related, {}, {}, {}});
        rig.probe = row.probe;
        log::ScopedCapture capture;
        auto presence = rig.reader.read_fakerinput_driver("status");
        EXPECT_EQ(presence.state, row.state);
        EXPECT_EQ(presence.product ? std::optional<std::string>(presence.product->code) : std::nullopt, row.product);
        if (row.name == "related only") {
            EXPECT_EQ(capture->count("FakerInput: Windows Installer returned a malformed related product code; ignored"), 1u);
            EXPECT_EQ(capture->count("FakerInput: another FakerInput version is registered with Windows Installer"), 1u);
        }
        if (row.name == "both: own first") {
            EXPECT_EQ(capture->count("FakerInput: the embedded version is registered under another ProductCode"), 1u);
            auto several = capture->find(log::Level::Warn, "FakerInput: several FakerInput products are registered; operations act on the first");
            ASSERT_EQ(several.size(), 1u);
            EXPECT_EQ(several[0].field_text("products"), "[" + code + " 0.1.1, " + other + " 0.1.1]");
        }
        if (row.name == "own code listed in lower case") {
            EXPECT_TRUE(capture->containing("several").empty());
        }
    }
}

TEST(DriverPresence, VersionReadsGrowOnceAndFailuresAreWarned) {
    struct Row {
        std::string name;
        std::optional<std::string> version;
        std::optional<std::uint32_t> error;
        std::optional<std::string> read;
        std::string warning;
    };
    const std::string long64(64, '7'), long200(200, '8');
    const Row rows[] = {
        {"63 units", std::string(63, '1'), {}, std::string(63, '1'), ""},
        {"64 units: the second read", long64, {}, long64, ""},
        {"200 units", long200, {}, long200, ""},
        {"refused", std::nullopt, 1610u, std::nullopt, "FakerInput: Windows Installer did not report the product's version"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig rig;
        rig.installed({{platform::InstalledProduct{std::string(kCode), 5, row.version, row.error}}, {}, {}, {}, {}});
        log::ScopedCapture capture;
        auto presence = rig.reader.read_fakerinput_driver("status");
        ASSERT_TRUE(presence.product);
        EXPECT_EQ(presence.product->version, row.read);
        if (!row.warning.empty()) {
            EXPECT_EQ(capture->count(row.warning), 1u);
        }
    }
}

TEST(DriverPresence, EnumerationFailureKeepsWhatWasFoundAndChangesAreLoggedOnce) {
    Rig rig;
    rig.installed({{platform::InstalledProduct{std::string(kOther), 5, "0.1.0", {}}}, {std::string(kOther), "x"}, 1u, 1610u, {}});
    log::ScopedCapture capture;
    auto first = rig.reader.read_fakerinput_driver("status");
    EXPECT_EQ(first.state, DriverState::Broken);
    EXPECT_EQ(capture->count(
                  "FakerInput: enumerating related Windows Installer products failed; other versions may be missed"),
              1u);
    (void)rig.reader.read_fakerinput_driver("check");
    rig.probe = device();
    (void)rig.reader.read_fakerinput_driver("report");
    auto changes = capture->find(kSetupTarget, "FakerInput driver state changed");
    ASSERT_GE(changes.size(), 1u);
    EXPECT_EQ(changes.back().field_text("from"), "broken");
    EXPECT_EQ(changes.back().field_text("to"), "installed");
    EXPECT_EQ(changes.back().field_text("context"), "report");
    EXPECT_LE(changes.size(), 2u);  // the first reading of the process may be another test's
}

}  // namespace
}  // namespace halvern::app::fakerinput_setup
