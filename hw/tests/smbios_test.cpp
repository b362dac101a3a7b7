#include "hw/smbios.hpp"

#include <gtest/gtest.h>

#include "hw/tests/data_files.hpp"
#include "hw/vm_markers.hpp"
#include "platform/machine.hpp"

namespace halvern::hw {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes rsmb_of(const std::string& board) {
    auto ep = testing::data_bytes(board + "/smbios_entry_point");
    auto dmi = testing::data_bytes(board + "/DMI");
    auto rsmb = platform::rsmb_from_entry_point(ep, dmi);
    EXPECT_TRUE(rsmb) << rsmb.error();
    return rsmb.value_or(Bytes{});
}

// The 'RSMB' header over structure bytes.
Bytes rsmb(const Bytes& structures, std::optional<std::uint32_t> declared = std::nullopt) {
    std::uint32_t n = declared.value_or(static_cast<std::uint32_t>(structures.size()));
    Bytes out{0, 3, 0, 0, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
              static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)};
    out.insert(out.end(), structures.begin(), structures.end());
    return out;
}

Bytes structure(std::uint8_t type, Bytes formatted_rest, const std::vector<std::string>& strings) {
    Bytes out;
    for (std::uint8_t b : {type, static_cast<std::uint8_t>(4 + formatted_rest.size()), std::uint8_t{0}, std::uint8_t{0}}) {
        out.push_back(b);
    }
    for (auto b : formatted_rest) out.push_back(b);
    for (const auto& s : strings) {
        for (char c : s) out.push_back(static_cast<std::uint8_t>(c));
        out.push_back(0);
    }
    if (strings.empty()) out.push_back(0);
    out.push_back(0);
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes type1_rest(std::uint8_t manufacturer, std::uint8_t product, std::uint8_t uuid_fill = 0x42) {
    Bytes rest{manufacturer, product, 0, 0};
    rest.insert(rest.end(), 16, uuid_fill);
    rest.insert(rest.end(), {6, 0, 0});
    return rest;
}

TEST(Smbios, QemuGuestFixture) {
    auto walk = walk_smbios(rsmb_of("qemu"));
    ASSERT_TRUE(walk) << walk.error();
    EXPECT_EQ(walk->texts.bios_vendor, "SeaBIOS");
    EXPECT_EQ(walk->texts.bios_version, "1.16.2-debian-1.16.2-1");
    EXPECT_EQ(walk->texts.manufacturer, "QEMU");
    EXPECT_EQ(walk->texts.product_name, "Standard PC (Q35 + ICH9, 2009)");
    ASSERT_TRUE(walk->uuid);
    EXPECT_EQ((*walk->uuid)[0], 0x5c);
    EXPECT_EQ(match_vm_marker(walk->texts), "qemu");
}

TEST(Smbios, DesktopBoardFixtureTypeOneFirst) {
    auto table = rsmb_of("pc");
    EXPECT_EQ(table[1], 2);  // major
    EXPECT_EQ(table[2], 8);  // minor
    auto walk = walk_smbios(table);
    ASSERT_TRUE(walk) << walk.error();
    EXPECT_EQ(walk->texts.manufacturer, "ASUS");
    EXPECT_EQ(walk->texts.product_name, "System Product Name");
    EXPECT_EQ(walk->texts.bios_vendor, "American Megatrends Inc.");
    EXPECT_EQ(walk->texts.bios_version, "2803");
    EXPECT_FALSE(match_vm_marker(walk->texts));
}

TEST(Smbios, EntryPointsThisBuildDoesNotRead) {
    Bytes junk{'_', 'X', 'Y', '_'};
    EXPECT_FALSE(platform::rsmb_from_entry_point(junk, Bytes{}));
    Bytes short_sm3{'_', 'S', 'M', '3', '_'};
    EXPECT_FALSE(platform::rsmb_from_entry_point(short_sm3, Bytes{}));
}

TEST(Smbios, WalkErrors) {
    const Bytes end = structure(127, {}, {});
    struct Row {
        std::string name;
        Bytes table;
        std::string error;
    };
    Bytes strings_never_end = structure(0, {1, 2}, {"v"});
    strings_never_end.pop_back();  // the final zero of the set
    const Row rows[] = {
        {"short", Bytes{0, 3, 0}, "the firmware table is shorter than its own header"},
        {"declared longer", rsmb(end, 100), "the table says it is longer than what Windows returned"},
        {"header too short", rsmb(Bytes{1, 3, 0, 0, 0, 0}), "a structure is shorter than its own header"},
        {"past the end", rsmb(Bytes{1, 40, 0, 0, 0, 0}), "a structure runs past the end of the table"},
        {"strings never end", rsmb(strings_never_end), "a structure's strings never end"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto walk = walk_smbios(row.table);
        ASSERT_FALSE(walk);
        EXPECT_EQ(walk.error(), row.error);
    }
}

TEST(Smbios, WithoutSystemInformation) {
    auto walk = walk_smbios(rsmb(cat({structure(0, {1, 2}, {"EFI Development Kit II / OVMF", "0.0.0"}),
                                     structure(127, {}, {})})));
    ASSERT_TRUE(walk);
    ASSERT_FALSE(walk->uuid);
    EXPECT_EQ(walk->uuid.error(), "the table has no System Information (type 1) structure");
    EXPECT_EQ(match_vm_marker(walk->texts), "qemu");

    auto old = walk_smbios(rsmb(structure(1, {1, 2, 0, 0}, {"Maker", "Box"})));
    ASSERT_TRUE(old);
    EXPECT_EQ(old->uuid.error(), "the System Information structure ends before its UUID (SMBIOS older than 2.1)");
    EXPECT_EQ(old->texts.product_name, "Box");

    // Fewer than 4 bytes left end the walk quietly; later type 1s are skipped.
    auto tail = walk_smbios(rsmb(cat({structure(1, type1_rest(1, 0, 0x11), {"First"}),
                                      structure(1, type1_rest(1, 0, 0x22), {"Second"}), Bytes{9, 9}})));
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->texts.manufacturer, "First");
    EXPECT_EQ((*tail->uuid)[0], 0x11);
}

TEST(Smbios, Strings) {
    const Bytes formatted{1, 8, 0, 0, 1, 2, 3, 0, 9};
    auto set = [](std::string s) { return Bytes(s.begin(), s.end()); };
    const Bytes strings = set(std::string("one\0 \t \0th\xffree\0\0", 16));
    EXPECT_EQ(smbios_string(formatted, 4, strings), "one");
    EXPECT_EQ(smbios_string(formatted, 5, strings), std::nullopt);  // blank
    EXPECT_EQ(smbios_string(formatted, 6, strings), "th\uFFFDree");
    EXPECT_EQ(smbios_string(formatted, 7, strings), std::nullopt);  // 0: no string
    EXPECT_EQ(smbios_string(formatted, 8, strings), std::nullopt);  // the set has 3
    EXPECT_EQ(smbios_string(formatted, 9, strings), std::nullopt);  // past the formatted area
    EXPECT_EQ(smbios_string(Bytes{0, 0, 0, 0, 1}, 4, set(std::string("\0\0", 2))), std::nullopt);
}

TEST(VmMarkers, Rows) {
    struct Row {
        SmbiosTexts texts;
        std::optional<std::string_view> label;
    };
    const Row rows[] = {
        {{"  VMware, Inc. ", {}, {}, {}}, "vmware"},
        {{{}, "VirtualBox", {}, {}}, "virtualbox"},
        {{"innotek GmbH", {}, {}, {}}, "virtualbox"},
        {{{}, "Virtual Machine", {}, "Hyper-V UEFI Release v4.1"}, "hyper-v"},
        {{{}, {}, {}, "hyper-v 2.0"}, "hyper-v"},
        {{"Xen", {}, {}, {}}, "xen"},
        {{{}, "HVM domU", {}, {}}, "xen"},
        {{"Parallels Software International Inc.", {}, {}, {}}, "parallels"},
        {{{}, "BHYVE", {}, {}}, "bhyve"},
        {{"Amazon EC2", {}, {}, {}}, "amazon-ec2"},
        {{{}, "Google Compute Engine", {}, {}}, "google-compute-engine"},
        {{"OpenStack Foundation", {}, {}, {}}, "openstack"},
        {{{}, "Alibaba Cloud ECS", {}, {}}, "alibaba-cloud"},
        {{{}, "KVM", {}, {}}, "qemu"},
        {{"Dell Inc.", "XPS 8950", "Dell Inc.", "2.4.0"}, std::nullopt},
        {{"QEMU Systems", {}, {}, {}}, std::nullopt},  // equals, not starts with
        {{{}, {}, {}, {}}, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.texts.manufacturer.value_or("") + "/" + row.texts.product_name.value_or(""));
        EXPECT_EQ(match_vm_marker(row.texts), row.label);
    }
}

}  // namespace
}  // namespace halvern::hw
