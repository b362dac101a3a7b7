/*
 * Checks how a device's Ed25519 key is made, stored and read back as identity.json, and when it is
 * refused. load_identity finds the folder through DataPaths, makes and writes a key if no file is
 * there, and otherwise parses what it finds. Published vectors pin the derived key and the
 * signature, while damaged, planted or unwritable files pin the failures. A file that is refused
 * has to stay as it was, because a key silently replaced would give the device a new identity.
 */
#include "core/state/config/identity.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <sys/stat.h>
#include <unistd.h>

#include "base/base64.hpp"
#include "base/log/capture_sink.hpp"
#include "core/state/config/tests/test_files.hpp"
#include "platform/testing/plants.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::core::identity {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

// APPDATA sends the data folder into a temporary one. `paths` is built from `env` and `files`, so
// it must stay declared after both.
struct Fixture {
    platform::TempDir tmp;
    platform::FakeEnvironment env{{"APPDATA", tmp.path().string()}};
    platform::FaultyFiles files;
    paths::DataPaths paths{env, files};
    base::SeededRandom random{3};
    fs::path file() const { return tmp.path() / "Halvern" / "identity.json"; }
};

// RFC 8032, section 7.1, test 1.
constexpr std::string_view kSeed = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";
// The public half of the same vector. The file stores the secret seed alone, so the code has to
// derive this.
constexpr std::string_view kPublic = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

TEST(Identity, CreatedOnceThenLoaded) {
    Fixture f;
    log::ScopedCapture cap;
    auto made = load_identity(f.paths, f.random);
    ASSERT_TRUE(made) << made.error().display();
    auto text = read_text(f.file());
    // Base64 takes four characters for each started group of three bytes, so the 32 key bytes make
    // 11 groups, or 44 characters.
    ASSERT_EQ(text.size(), std::string_view("{\n  \"secret_key\": \"\"\n}").size() + 44);
    EXPECT_TRUE(text.starts_with("{\n  \"secret_key\": \""));
    EXPECT_TRUE(text.ends_with("\"\n}"));
    EXPECT_EQ(fs::status(f.file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    auto line = cap->find("halvern_core::identity", "generated new device identity at " + f.file().string());
    ASSERT_EQ(line.size(), 1u);
    EXPECT_TRUE(line[0].fields.empty());
    // One entry in the folder means that the temporary file was renamed into place and not left
    // beside the key.
    EXPECT_EQ(std::distance(fs::directory_iterator(f.file().parent_path()), fs::directory_iterator()), 1);

    auto loaded = load_identity(f.paths, f.random);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->public_key(), made->public_key());
    EXPECT_EQ(loaded->secret_key(), made->secret_key());
    auto l = cap->find("halvern_core::identity", "device identity loaded");
    // One line after two calls: the first call logged the creation, and the second took the key
    // from the file.
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].field_text("public_key"), made->public_key_base64());
    EXPECT_EQ(l[0].field_text("path"), f.file().string());
}

TEST(Identity, KnownSeedDerivesItsPublicKeyAndSigns) {
    Fixture f;
    write_text(f.file(), std::string("{\"other\":1,\"secret_key\":\"") + std::string(kSeed) + "\"}");
    auto id = load_identity(f.paths, f.random);
    ASSERT_TRUE(id) << id.error().display();
    EXPECT_EQ(id->public_key_base64(), kPublic);
    // RFC 8032 test 1 signs the empty message.
    auto sig = id->sign({});
    ASSERT_TRUE(sig);
    // Ed25519 signing draws no random bytes, so the signature can be compared with fixed text.
    EXPECT_EQ(base::base64_encode(*sig),
              "5VZDAMNgrHKQhuLMgG6CioSHfx645dl02HPgZSJJAVVfuIIVkKM7rMYeOXAc+bRr0lv18FlbviRlUUFDjnoQCw==");

    // An array with the key as its first value is read like the object form.
    write_text(f.file(), std::string("[\"") + std::string(kSeed) + "\"]");
    EXPECT_EQ(load_identity(f.paths, f.random)->public_key_base64(), kPublic);
}

// The key is flushed before the rename, so a crash cannot leave a half-written key under the final
// name; the folder flush then makes the name itself last.
TEST(Identity, WrittenDurably) {
    Fixture f;
    ASSERT_TRUE(load_identity(f.paths, f.random));
    auto tmp = f.file().string() + ".tmp";
    EXPECT_EQ(f.files.operations(),
              (std::vector<std::string>{"flush " + tmp, "rename " + tmp + " " + f.file().string(),
                                        "flush folder " + f.file().parent_path().string()}));
}

// A read permission for the group or for others brings the file to 0600 with one warning, and the
// key is still used. The new mode is fixed and not the old one with bits removed: 0404 gains owner
// write, while 0400 stays 0400.
TEST(Identity, ReadableByOthersIsTightened) {
    struct Row {
        fs::perms mode;
        bool tightened;
    };
    using enum fs::perms;
    const Row rows[] = {
        {owner_read | owner_write | group_read | others_read, true},
        {owner_read | owner_write | group_read, true},
        {owner_read | others_read, true},
        {owner_read | owner_write, false},
        {owner_read, false},
    };
    for (const auto& row : rows) {
        // Prints the mode in decimal, so 0644 shows as 420.
        SCOPED_TRACE(static_cast<unsigned>(row.mode));
        Fixture f;
        write_text(f.file(), std::string("{\"secret_key\":\"") + std::string(kSeed) + "\"}");
        fs::permissions(f.file(), row.mode);
        log::ScopedCapture cap;
        auto id = load_identity(f.paths, f.random);
        ASSERT_TRUE(id) << id.error().display();
        EXPECT_EQ(id->public_key_base64(), kPublic);
        EXPECT_EQ(fs::status(f.file()).permissions() & fs::perms::all,
                  row.tightened ? (owner_read | owner_write) : row.mode);
        auto warned = cap->find("halvern_core::identity", "identity.json was readable by other users; its mode is now 0600");
        EXPECT_EQ(warned.size(), row.tightened ? 1u : 0u);
        // Once tightened, the next start has nothing to say.
        ASSERT_TRUE(load_identity(f.paths, f.random));
        // The capture still holds the first load's lines, so an unchanged count means the second
        // load added none.
        EXPECT_EQ(cap->find("halvern_core::identity", "identity.json was readable by other users; its mode is now 0600").size(),
                  warned.size());
    }
}

TEST(Identity, DamagedFilesStopTheStartUntouched) {
    struct Row {
        std::string text, error;
    };
    // 31, 32 and 33 bytes all encode to 44 characters, so these rows have the right text length
    // and fail only once the decoded bytes are counted.
    const std::string b31 = base::base64_encode(std::string(31, 'a'));
    const std::string b33 = base::base64_encode(std::string(33, 'a'));
    // Column 73 in the duplicate row is the closing quote of the second key name: 15 characters up
    // to the seed, 44 of seed, a quote and a comma make 61, and the quoted name adds 12. The last
    // two rows are bad base64, one without its padding and one with the URL alphabet's underscore.
    const Row rows[] = {
        {"", "parse identity.json: EOF while parsing a value at line 1 column 0"},
        {"{}", "parse identity.json: missing field `secret_key` at line 1 column 2"},
        {"{\"secret_key\":\"" + std::string(kSeed) + "\",\"secret_key\":\"x\"}",
         "parse identity.json: duplicate field `secret_key` at line 1 column 73"},
        {"{\"secret_key\":\"" + b31 + "\"}", "secret_key must be 32 bytes"},
        {"{\"secret_key\":\"" + b33 + "\"}", "secret_key must be 32 bytes"},
        {"{\"secret_key\":\"" + std::string(kSeed.substr(0, 43)) + "\"}", ""},
        {"{\"secret_key\":\"nWZcob_1ElC0aHk3mnvscJUEwLj0FzeKlBoyFbprn2A=\"}", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        Fixture f;
        write_text(f.file(), row.text);
        auto id = load_identity(f.paths, f.random);
        ASSERT_FALSE(id);
        // Rows without a text fail in base64 decoding. Comparing the outer message alone keeps the
        // decoder's wording out of the test.
        if (row.error.empty()) {
            EXPECT_EQ(id.error().message(), "decode secret_key");
        } else {
            EXPECT_EQ(id.error().display(), row.error);
        }
        EXPECT_EQ(read_text(f.file()), row.text);
    }
    Fixture f;
    // A folder under the file's name must not pass for a missing file, which would lead to a new
    // key.
    fs::create_directories(f.file());
    auto id = load_identity(f.paths, f.random);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().display(),
              "identity.json is no file of this user's (a folder stands at the name, never read as the record); the "
              "device's key is not taken from it");
}

// What another user can plant at identity.json in a data folder left open
// is never the device's key: no key is loaded from it and none is made in
// its place, the start stops saying why in words, and a file of the
// owner's that a link names keeps its bytes and its mode (no chmod through
// the link).
TEST(Identity, WhatIsNotThisUsersFileIsNeverTheKey) {
    using platform::plants::Plant;
    const Plant rows[] = {Plant::Symlink, Plant::HardLink, Plant::DanglingSymlink, Plant::OthersFile,
                          Plant::OthersFileBySecondUid, Plant::Pipe, Plant::Folder};
    const std::string theirs = std::string("{\"secret_key\":\"") + std::string(kSeed) + "\"}";
    // Declared outside the loop because files_for takes it by reference and `paths` goes on using
    // the file system it returns.
    std::unique_ptr<platform::FileSystem> seam;
    for (const Plant plant : rows) {
        SCOPED_TRACE(platform::plants::read_refusal(plant));
        platform::TempDir tmp;
        platform::FakeEnvironment env{{"APPDATA", tmp.path().string()}};
        paths::DataPaths paths{env, platform::plants::files_for(plant, seam)};
        base::SeededRandom random{3};
        const auto file = tmp.path() / "Halvern" / "identity.json";
        const auto elsewhere = tmp.path() / "elsewhere.json";
        // The content is a valid key and the mode set below is open to all, so following a link
        // here would load it, log that and tighten the mode. The checks at the end look for each
        // of these, which shows that the refusal comes from the kind of file and not from its
        // content.
        write_text(elsewhere, theirs);
        fs::permissions(elsewhere, fs::perms(0644));
        fs::create_directories(file.parent_path());
        if (!platform::plants::plant_at(plant, file, elsewhere, theirs)) {
            GTEST_SKIP() << "a second uid needs root; the seam's row covers it";
        }
        log::ScopedCapture cap;
        auto id = load_identity(paths, random);
        ASSERT_FALSE(id) << id->public_key_base64();
        EXPECT_EQ(id.error().display(), "identity.json is no file of this user's (" +
                                            platform::plants::read_refusal(plant) +
                                            "); the device's key is not taken from it");
        EXPECT_TRUE(cap->find("halvern_core::identity", "device identity loaded").empty());
        EXPECT_TRUE(cap->find("halvern_core::identity", "identity.json was readable by other users; its mode is now 0600").empty());
        EXPECT_EQ(read_text(elsewhere), theirs);
        EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all, fs::perms(0644));
        EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
        EXPECT_FALSE(fs::exists(elsewhere.parent_path() / "none-yet")) << "a key was written through the link";
    }
}

TEST(Identity, NoRandomOrNoDisk) {
    Fixture f;
    // Without random bytes there is no key to write, so the second load below again finds no file
    // and tries to create one.
    base::FailingRandom broken("getrandom failed");
    auto id = load_identity(f.paths, broken);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().display(), "OS RNG: getrandom failed");

    // The match is on part of the path, so it hits the temporary file, which is flushed before the
    // rename. The final name is therefore not made, and the empty folder shows that the temporary
    // file was removed too.
    f.files.fail_flush("identity.json", 1, "disk full");
    auto unwritten = load_identity(f.paths, f.random);
    ASSERT_FALSE(unwritten);
    EXPECT_EQ(unwritten.error().display(), "write " + f.file().string() + ": disk full");
    EXPECT_FALSE(fs::exists(f.file()));
    EXPECT_TRUE(fs::is_empty(f.file().parent_path()));
}

TEST(Identity, NoDataDirectory) {
    Fixture f;
    // A plain file takes the folder's name, so creating the folder has to fail. Comparing
    // message() leaves the system's reason out.
    write_text(f.tmp.path() / "Halvern", "not a folder");
    auto id = load_identity(f.paths, f.random);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().message(), "create config dir " + (f.tmp.path() / "Halvern").string());
}

}  // namespace
}  // namespace halvern::core::identity
