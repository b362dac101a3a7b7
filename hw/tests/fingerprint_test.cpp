#include "hw/fingerprint.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "base/log/capture_sink.hpp"
#include "hw/smbios.hpp"
#include "hw/tests/data_files.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::hw {
namespace {

namespace fs = std::filesystem;
using log::Level;

const std::string kGuid = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// The fixture's bytes were built from the layout alone; its digest was taken
// with `openssl dgst -sha256 -binary hash_input.bin`, in base64url.
TEST(HashInput, LayoutAndDigestMatchTheFixture) {
    Parts parts{kGuid, std::unexpected(std::string("not read")), "S4EVNX0R123456"};
    auto input = hash_input(parts);
    auto fixture = testing::data_bytes("hash_input.bin");
    EXPECT_EQ(input, std::string(fixture.begin(), fixture.end()));
    EXPECT_EQ(fingerprint_hash(input), "vOP-gnk92mvEbNfy3HdBJnbPrJB8ldIWXwfhO66c-AQ");

    // The parts not read still stand in the input, so the digest differs from
    // one over the serial alone.
    Parts serial_only{std::unexpected(std::string("x")), std::unexpected(std::string("x")), "S4EVNX0R123456"};
    std::string alone = std::string("halvern-hw-v1\0", 14) + "\x0b" "disk_serial\x01" + std::string("\0\0\0\x0e", 4) +
                        "S4EVNX0R123456";
    EXPECT_NE(fingerprint_hash(hash_input(serial_only)), fingerprint_hash(alone));
}

TEST(JudgeMachineGuid, Table) {
    struct Row {
        std::string raw;
        PartReading out;
    };
    auto no = [](const char* r) { return PartReading(std::unexpected(std::string(r))); };
    const Row rows[] = {
        {kGuid, kGuid},
        {"{6F1C2A3B-4D5E-4F60-8A7B-9C0D1E2F3A4B}", kGuid},
        {"  " + kGuid + std::string("\0\0", 2), kGuid},
        {"\n{ " + kGuid + " }\n", kGuid},
        {"{" + kGuid, "{" + kGuid},
        {"00000000-0000-0000-0000-000000000000", no("the registry value is the all-zero GUID")},
        {std::string(65, 'a'), no("the registry value is implausibly long")},
        {std::string(64, 'a'), std::string(64, 'a')},
        {"6f1c2a3b 4d5e", no("the registry value is not printable text")},
        {"\xd0\x96", no("the registry value is not printable text")},
        {std::string("\0 {}\0", 5), no("the registry value is blank")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(judge_machine_guid(row.raw), row.out);
    }
}

TEST(JudgeSystemUuid, Table) {
    using U = std::array<std::uint8_t, 16>;
    U ones, zeros{}, a{3, 0, 2, 0, 4, 0, 5, 0, 0, 6, 0, 7, 0, 8, 0, 9}, b{0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 9};
    ones.fill(0xFF);
    EXPECT_EQ(judge_system_uuid(ones).error(), "the system UUID is all ones (not set)");
    EXPECT_EQ(judge_system_uuid(zeros).error(), "the system UUID is all zeros (not present)");
    EXPECT_EQ(judge_system_uuid(a).error(), "the system UUID is the firmware placeholder many boards share");
    EXPECT_EQ(judge_system_uuid(b).error(), "the system UUID is the firmware placeholder many boards share");
    U real{0x5c, 0x4e, 0x1a, 0x2b, 0x3c, 0x4d, 0x4e, 0x5f, 0x8a, 0x9b, 0x0c, 0x1d, 0x2e, 0x3f, 0x4a, 0xAB};
    EXPECT_EQ(judge_system_uuid(real), "5c4e1a2b3c4d4e5f8a9b0c1d2e3f4aab");
}

TEST(JudgeDiskSerial, Table) {
    auto no = [](const char* r) { return PartReading(std::unexpected(std::string(r))); };
    struct Row {
        std::string raw;
        PartReading out;
    };
    const Row rows[] = {
        {"     WD-WCC4N1234567\n", "WD-WCC4N1234567"},
        {std::string("S4EV X0R\0\0", 10), "S4EV X0R"},
        {" 0000 _-. 0 ", no("the disk's serial number is all zeros")},
        {std::string(128, 'A'), std::string(128, 'A')},
        {std::string(129, 'A'), no("the disk's serial number is implausibly long")},
        {"\vABC", no("the disk's serial number is not printable text")},
        {"AB\x7f", no("the disk's serial number is not printable text")},
        {" \t\r\n ", no("the disk reports a blank serial number")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.raw);
        EXPECT_EQ(judge_disk_serial(row.raw), row.out);
    }
}

platform::ScriptedMachineFacts qemu_facts() {
    platform::ScriptedMachineFacts f;
    f.guid = "{" + kGuid + "}";
    f.smbios = platform::rsmb_from_entry_point(testing::data_bytes("qemu/smbios_entry_point"),
                                               testing::data_bytes("qemu/DMI"));
    f.serial = "  QM00001  ";
    return f;
}

TEST(ReadHwFingerprint, AllPartsOnAVirtualMachine) {
    auto facts = qemu_facts();
    base::ManualClock clock;
    log::ScopedCapture cap;
    auto id = read_hw_fingerprint(facts, clock);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->parts, 3);
    EXPECT_TRUE(id->vm);
    EXPECT_EQ(id->hash, fingerprint_hash(hash_input(Parts{kGuid, "5c4e1a2b3c4d4e5f8a9b0c1d2e3f4a5b", "QM00001"})));
    auto l = cap->find("halvern_hw", "hw: parts=3 vm=true");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].field_text("vm_by"), "qemu");
    EXPECT_EQ(l[0].field_text("took_ms"), "0");
    EXPECT_TRUE(cap->containing("not read").empty());
}

TEST(ReadHwFingerprint, PartsThatFail) {
    auto facts = qemu_facts();
    facts.guid = "00000000-0000-0000-0000-000000000000";
    facts.smbios = std::vector<std::uint8_t>{0, 3, 0, 0, 100, 0, 0, 0};
    base::ManualClock clock;
    log::ScopedCapture cap;
    auto id = read_hw_fingerprint(facts, clock);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->parts, 1);
    EXPECT_FALSE(id->vm);
    auto guid = cap->find("halvern_hw", "hw: machine_guid not read: the registry value is the all-zero GUID");
    ASSERT_EQ(guid.size(), 1u);
    EXPECT_EQ(guid[0].field_text("part"), "machine_guid");
    EXPECT_EQ(cap->count("hw: smbios_uuid not read: the SMBIOS table could not be read: the table says it is longer "
                         "than what Windows returned"),
              1u);
    EXPECT_EQ(cap->find("halvern_hw", "hw: parts=1 vm=false")[0].field_text("vm_by"), "-");
}

TEST(ReadHwFingerprint, NothingReadableIsAbsentAndKept) {
    platform::ScriptedMachineFacts facts;
    base::ManualClock clock;
    log::ScopedCapture cap;
    FingerprintCell cell;
    EXPECT_FALSE(cell.get(facts, clock));
    EXPECT_EQ(cap->count("hw: no part of this PC could be read: every hello goes without hw"), 1u);
    EXPECT_EQ(cap->count("hw: machine_guid not read: not scripted"), 1u);
    EXPECT_FALSE(cell.get(facts, clock));
    EXPECT_EQ(facts.reads, 1);
    for (const auto& r : cap->records()) EXPECT_EQ(r.level, Level::Debug);
}

TEST(FingerprintCell, ConcurrentFirstCallersShareOneRead) {
    auto facts = qemu_facts();
    base::ManualClock clock;
    FingerprintCell cell;
    std::vector<std::optional<HwIdentity>> got(4);
    std::vector<std::thread> threads;
    for (auto& g : got) threads.emplace_back([&] { g = cell.get(facts, clock); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(facts.reads, 1);
    for (const auto& g : got) EXPECT_EQ(g, got[0]);
    ASSERT_TRUE(got[0]);
}

// The Linux reader against a made-up root: /etc/machine-id, the sysfs SMBIOS
// files, and the disk behind the root folder's device.
TEST(LinuxMachineFacts, ReadsUnderARoot) {
    platform::TempDir root;
    auto put = [&](const fs::path& rel, const std::string& bytes) {
        fs::create_directories((root.path() / rel).parent_path());
        std::ofstream(root.path() / rel, std::ios::binary) << bytes;
    };
    auto fixture = [](const std::string& name) {
        auto b = testing::data_bytes(name);
        return std::string(b.begin(), b.end());
    };
    put("etc/machine-id", "3d1219c7c4c5404aaa1f6d2a48adfda4\n");
    put("sys/firmware/dmi/tables/smbios_entry_point", fixture("pc/smbios_entry_point"));
    put("sys/firmware/dmi/tables/DMI", fixture("pc/DMI"));
    put("sys/devices/pci0000:00/block/sda/sda2/partition", "2\n");
    put("sys/devices/pci0000:00/block/sda/device/serial", "  S4EVNX0R123456 \n");
    struct stat st {};
    ASSERT_EQ(::stat(root.path().c_str(), &st), 0);
    auto dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    fs::create_directories(root.path() / "sys/dev/block");
    fs::create_directory_symlink("../../devices/pci0000:00/block/sda/sda2", root.path() / "sys/dev/block" / dev);

    auto facts = platform::machine_facts_under(root.path());
    EXPECT_EQ(judge_machine_guid(facts->machine_guid().value()), "3d1219c7c4c5404aaa1f6d2a48adfda4");
    auto table = facts->smbios_table();
    ASSERT_TRUE(table) << table.error();
    EXPECT_EQ(walk_smbios(*table)->texts.manufacturer, "ASUS");
    EXPECT_EQ(judge_disk_serial(facts->system_disk_serial().value()), "S4EVNX0R123456");

    auto empty = platform::machine_facts_under(root.path() / "nowhere");
    EXPECT_FALSE(empty->machine_guid());
    EXPECT_FALSE(empty->smbios_table());
    EXPECT_FALSE(empty->system_disk_serial());
}

// sysfs that cannot be examined (here a link that loops) is read around, not
// thrown out of the read; a serial runs to its first zero byte.
TEST(LinuxMachineFacts, DiskFolderThatCannotBeExamined) {
    platform::TempDir root;
    const fs::path disk = root.path() / "sys/devices/virtual/block/sdb";
    fs::create_directories(disk / "sdb1");
    fs::create_directories(disk / "device");
    std::ofstream(disk / "sdb1" / "partition") << "1\n";
    fs::create_symlink("slaves", disk / "slaves");  // loops on itself
    std::ofstream(disk / "device" / "vpd_pg80", std::ios::binary)
        << std::string("\x00\x80\x00\x0a" "ZA1B2C\0\0xy", 14);
    struct stat st {};
    ASSERT_EQ(::stat(root.path().c_str(), &st), 0);
    auto dev = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    fs::create_directories(root.path() / "sys/dev/block");
    fs::create_directory_symlink(disk / "sdb1", root.path() / "sys/dev/block" / dev);

    auto facts = platform::machine_facts_under(root.path());
    auto serial = facts->system_disk_serial();
    ASSERT_TRUE(serial) << serial.error();
    EXPECT_EQ(*serial, "ZA1B2C");
}

TEST(HwFingerprint, TheProcessReadsOnce) {
    // Whatever this machine lets us read, the answer is the same each time.
    auto first = hw_fingerprint();
    EXPECT_EQ(hw_fingerprint(), first);
    if (first) {
        EXPECT_EQ(first->hash.size(), 43u);
        EXPECT_GE(first->parts, 1);
    }
}

}  // namespace
}  // namespace halvern::hw
