// The registry's folder store: every type kept as Windows stores it and
// read back by a new store, the file's text, its folders' and files' modes,
// bad paths, values deleted, the desktop's own answers where the store holds
// nothing, the user's hive over both the autostart folder and the store, and
// the helpers over a hive; the application's desktop entry.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <iterator>

#include "platform/app_entry.hpp"
#include "platform/registry.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::platform::registry {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

TEST(FolderStore, EveryTypeIsKeptAndReadBackByAnotherStore) {
    TempDir dir;
    const fs::path root = dir.path() / "halvern-registry";
    const std::string key = "Software\\Classes\\AppUserModelId\\com.halvern.agent";
    const std::vector<std::pair<std::string, RawValue>> values{
        {"DisplayName", text_value("Halvern — «тест»\\path\nline", kRegExpandSz)},
        {"Plain", text_value("", kRegSz)},
        {"Count", dword_value(4'000'000'000u)},
        {"Big", dword_big_endian_value(258)},
        {"Blob", RawValue{kRegBinary, {0x00, 0xff, 0x10}}},
        {"Multi", RawValue{kRegMultiSz, {0x61, 0x00, 0x00, 0x00}}},
        {"Short dword", RawValue{kRegDword, {1, 2}}},
        {"odd=name\\x", text_value("v", kRegSz)},
        // A text whose bytes are not what the text gives them (no NUL): kept as raw bytes.
        {"Raw sz", RawValue{kRegSz, {0x41, 0x00}}},
    };
    {
        auto hive = folder_hive(root / "HKCU");
        auto key_made = open_hkcu_key_for_write(*hive, key);
        ASSERT_TRUE(key_made) << key_made.error().text;
        EXPECT_TRUE(key_made->created);
        auto again = open_hkcu_key_for_write(*hive, key);
        ASSERT_TRUE(again);
        EXPECT_FALSE(again->created);
        for (const auto& [name, value] : values) ASSERT_TRUE(key_made->key->set(name, value)) << name;
        // Set again: replaced, not added.
        ASSERT_TRUE(again->key->set("Count", dword_value(4'000'000'000u)));
    }
    auto again = folder_hive(root / "HKCU");
    for (const auto& [name, value] : values) {
        auto read = read_value(*again, key, name);
        ASSERT_TRUE(read && *read) << name;
        EXPECT_EQ(**read, value) << name;
    }
    EXPECT_EQ(utf16le_text((*read_value(*again, key, "DisplayName"))->bytes), "Halvern — «тест»\\path\nline");
    EXPECT_EQ(*read_value(*again, key, "Missing"), std::nullopt);
    EXPECT_EQ(*read_value(*again, "Software\\Nothing", "Missing"), std::nullopt);
    auto opened = again->open(key, Access::read);
    ASSERT_TRUE(opened);
    auto missing = (*opened)->read("Missing");
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().not_found);
    // One line a value, as the store's folder documents it; files 0600, folders 0700.
    const fs::path file = root / "HKCU" / "Software" / "Classes" / "AppUserModelId" / "com.halvern.agent";
    std::string text = read_file(file);
    EXPECT_NE(text.find("DisplayName=expand_sz:Halvern — «тест»\\\\path\\nline\n"), std::string::npos) << text;
    EXPECT_NE(text.find("Count=dword:4000000000\n"), std::string::npos);
    EXPECT_NE(text.find("Big=dword_be:258\n"), std::string::npos);
    EXPECT_NE(text.find("Blob=binary:00ff10\n"), std::string::npos);
    EXPECT_NE(text.find("Multi=type7:61000000\n"), std::string::npos);
    EXPECT_NE(text.find("odd\\=name\\\\x=sz:v\n"), std::string::npos);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), static_cast<long>(values.size()));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    EXPECT_EQ(mode_of(root), 0700u);
    // A value deleted is gone from the file; deleting it again finds nothing.
    ASSERT_TRUE((*opened)->remove("Blob"));
    EXPECT_EQ(read_file(file).find("Blob="), std::string::npos);
    auto twice = (*opened)->remove("Blob");
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().not_found);
    // A key of subkeys only exists; bad paths are refused as Windows refuses them.
    EXPECT_TRUE(again->open("Software\\Classes", Access::read));
    auto other_hive = folder_hive(root / "HKLM")->open("Software\\Classes", Access::read);
    ASSERT_FALSE(other_hive);
    EXPECT_TRUE(other_hive.error().not_found);
    for (const char* bad : {"Software\\..\\etc", "Software\\\\x", "a/b", ""}) {
        auto r = read_value(*again, bad, "x");
        ASSERT_FALSE(r) << bad;
        EXPECT_TRUE(is_code(r.error(), kBadPathname)) << bad;
    }
    // A value of a key of subkeys only is refused at the write's rename,
    // which leaves nothing beside the key's folder.
    auto parent = again->open("Software\\Classes", Access::set);
    ASSERT_TRUE(parent);
    ASSERT_FALSE((*parent)->set("x", dword_value(1)));
    std::vector<std::string> beside;
    for (const auto& e : fs::directory_iterator(root / "HKCU" / "Software")) beside.push_back(e.path().filename().string());
    EXPECT_EQ(beside, std::vector<std::string>{"Classes"});
    // Setting a value in a key whose file went away.
    fs::remove(file);
    auto orphan = (*opened)->set("x", dword_value(1));
    ASSERT_FALSE(orphan);
    EXPECT_TRUE(is_code(orphan.error(), kFileNotFound));
}

TEST(FolderStore, TheDesktopAnswersWhatTheStoreDoesNotHold) {
    TempDir dir;
    const std::string personalize = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
    const std::string accessibility = "Software\\Microsoft\\Accessibility";
    std::string scheme = "prefer-light";
    std::optional<std::uint32_t> percent = 125;
    DesktopAnswers answers{[&] { return std::optional<std::string>(scheme); },
                           [&]() -> base::Result<std::optional<std::uint32_t>> { return percent; }};
    auto hive = folder_hive(dir.path() / "HKCU", answers);
    EXPECT_TRUE(hive->open(personalize, Access::read));
    EXPECT_EQ(*read_dword(*hive, personalize, "SystemUsesLightTheme"), 1u);
    scheme = "prefer-dark";
    EXPECT_EQ(*read_dword(*hive, personalize, "SystemUsesLightTheme"), 0u);
    scheme = "default";
    EXPECT_EQ(*read_dword(*hive, personalize, "SystemUsesLightTheme"), 0u);
    EXPECT_EQ(*read_dword(*hive, accessibility, "TextScaleFactor"), 125u);
    // The machine's hive has no desktop to ask.
    EXPECT_EQ(*read_dword(*folder_hive(dir.path() / "HKLM"), accessibility, "TextScaleFactor"), std::nullopt);
    // A value of the store's own comes first.
    auto key = open_hkcu_key_for_write(*hive, personalize);
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->key->set("SystemUsesLightTheme", dword_value(1)));
    EXPECT_EQ(*read_dword(*hive, personalize, "SystemUsesLightTheme"), 1u);
    // The desktop knowing nothing: nothing.
    percent.reset();
    EXPECT_TRUE(hive->open(accessibility, Access::read).error().not_found);
    EXPECT_EQ(*read_dword(*hive, accessibility, "TextScaleFactor"), std::nullopt);
}

TEST(UserHive, TheAutostartKeysAreTheAutostartFolderAndTheRestTheStore) {
    TempDir dir;
    FakeEnvironment env{{"HOME", dir.path().string()}, {"XDG_CONFIG_HOME", (dir.path() / "config").string()}};
    auto hive = user_hive(env, DesktopAnswers{});
    // The Run key, in any ASCII case, is the autostart folder.
    auto run = open_hkcu_key_for_write(*hive, "software\\microsoft\\windows\\currentversion\\run");
    ASSERT_TRUE(run) << run.error().text;
    ASSERT_TRUE(run->key->set("Halvern", text_value("\"/opt/halvern/halvern\" --autostart")));
    EXPECT_TRUE(fs::exists(dir.path() / "config" / "autostart" / "halvern.desktop"));
    // Any other key is a file of the store under the configuration folder.
    const std::string key = "Software\\Classes\\AppUserModelId\\com.halvern.agent";
    auto other = open_hkcu_key_for_write(*hive, key);
    ASSERT_TRUE(other) << other.error().text;
    ASSERT_TRUE(other->key->set("DisplayName", text_value("Halvern", kRegExpandSz)));
    auto root = store_root(env);
    ASSERT_TRUE(root);
    EXPECT_TRUE(fs::is_regular_file(*root / "HKCU" / "Software" / "Classes" / "AppUserModelId" / "com.halvern.agent"));
    EXPECT_FALSE(fs::exists(*root / "HKCU" / "Software" / "Microsoft"));
    EXPECT_EQ(utf16le_text((*read_value(*hive, key, "DisplayName"))->bytes), "Halvern");
    // The machine's hive is the store's HKLM.
    auto machine = machine_hive(env);
    auto version = open_hkcu_key_for_write(*machine, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion");
    ASSERT_TRUE(version);
    ASSERT_TRUE(version->key->set("UBR", dword_value(4317)));
    EXPECT_TRUE(fs::is_regular_file(*root / "HKLM" / "SOFTWARE" / "Microsoft" / "Windows NT" / "CurrentVersion"));
    EXPECT_EQ(*read_dword(*hive, "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", "UBR"), std::nullopt);
}

TEST(RegistryHelpers, DwordsAndTextsAsTheirReadersTakeThem) {
    SimHive hive;
    const std::string key = "Software\\K";
    hive.put(key, "d", dword_value(7));
    hive.put(key, "be", dword_big_endian_value(0x01020304));
    hive.put(key, "short", RawValue{kRegDword, {1}});
    hive.put(key, "sz", text_value("Halvern", kRegSz));
    hive.put(key, "exp", text_value("%APPDATA%", kRegExpandSz));
    EXPECT_EQ(*read_dword(hive, key, "d"), 7u);
    EXPECT_EQ(*read_dword(hive, key, "be"), 0x01020304u);
    EXPECT_EQ(hive.value(key, "be")->bytes, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_TRUE(is_code(read_dword(hive, key, "short").error(), kInvalidData));
    EXPECT_TRUE(is_code(read_dword(hive, key, "sz").error(), kBadFileType));
    EXPECT_EQ(*read_dword(hive, key, "none"), std::nullopt);
    EXPECT_EQ(*read_dword(hive, "Software\\Other", "d"), std::nullopt);
    EXPECT_EQ(system_error(kInvalidData).text, "The data is invalid. (os error 13)");
    EXPECT_TRUE(system_error(kFileNotFound).not_found);
    EXPECT_FALSE(system_error(kAccessDenied).not_found);
    auto opened = hive.open(key, Access::read);
    ASSERT_TRUE(opened);
    auto& k = **opened;
    EXPECT_EQ(read_registry_text(k, "sz"), (RegistryText{TextValue{"Halvern", kRegSz}}));
    EXPECT_EQ(autostart_value_text(read_registry_text(k, "sz")), "Halvern (REG_SZ)");
    EXPECT_EQ(autostart_value_text(read_registry_text(k, "exp")), "%APPDATA% (REG_EXPAND_SZ)");
    EXPECT_EQ(autostart_value_text(read_registry_text(k, "d")), "<type REG_DWORD>");
    EXPECT_EQ(autostart_value_text(read_registry_text(k, "none")), "-");
    // A failure set for one value's read leaves the key's other values readable.
    hive.fail_next["read " + key + " sz"] = system_error(kAccessDenied);
    EXPECT_EQ(autostart_value_text(read_registry_text(k, "exp")), "%APPDATA% (REG_EXPAND_SZ)");
    EXPECT_EQ(autostart_value_text(read_registry_text(k, "sz")),
              "<not readable: " + system_error(kAccessDenied).text + ">");
    EXPECT_EQ(autostart_value_text(read_registry_text(k, "sz")), "Halvern (REG_SZ)");
    hive.fail_next["open " + key] = system_error(kAccessDenied);
    EXPECT_TRUE(is_code(read_value(hive, key, "sz").error(), kAccessDenied));
    EXPECT_EQ(value_type_name(11), "REG_QWORD");
    EXPECT_EQ(value_type_name(42), "42");
    // A lone surrogate reads as U+FFFD; an odd last byte is dropped.
    EXPECT_EQ(utf16le_text({0x41, 0x00, 0x00, 0xd8, 0x42, 0x00, 0x43}), "A\uFFFDB");
}

TEST(AppEntry, WrittenOnceAndOnlyForAPlainName) {
    TempDir dir;
    FakeEnvironment env{{"HOME", dir.path().string()}};
    auto file = app_entry_file(env, "com.halvern.agent");
    ASSERT_TRUE(file);
    EXPECT_EQ(*file, dir.path() / ".local" / "share" / "applications" / "com.halvern.agent.desktop");
    EXPECT_TRUE(*ensure_app_entry(env, "com.halvern.agent", "Halvern", fs::path("/data/icons/notification.png")));
    EXPECT_EQ(read_file(*file),
              "[Desktop Entry]\nType=Application\nName=Halvern\nIcon=/data/icons/notification.png\nNoDisplay=true\n");
    EXPECT_EQ(mode_of(*file), 0600u);
    EXPECT_FALSE(*ensure_app_entry(env, "com.halvern.agent", "Halvern", fs::path("/data/icons/notification.png")));
    EXPECT_TRUE(*ensure_app_entry(env, "com.halvern.agent", "Halvern", std::nullopt));
    for (const char* bad : {"", ".", "..", "a/b"}) EXPECT_FALSE(app_entry_file(env, bad)) << bad;
    FakeEnvironment nowhere;
    EXPECT_FALSE(app_entry_file(nowhere, "com.halvern.agent"));
}

}  // namespace
}  // namespace halvern::platform::registry
