// The update key reader and the release signature check, with signatures of
// our own signer and of Debian's minisign as the independent peer.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "app/src/updater/fetch/minisign.hpp"
#include "app/src/updater/fetch/signature.hpp"
#include "app/src/updater/fetch/tests/test_signer.hpp"
#include "app/src/updater/fetch/update_key.hpp"
#include "base/base64.hpp"
#include "base/log/capture_sink.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::updater::fetch {
namespace {

using testing::bytes_of;
using testing::release_comment;
using testing::TestSigner;

// 4113 bytes that are the same on each call, so a signature made over one copy fits another. Byte
// i is i * 31 + 7 cut to eight bits: 7, 38, 69 and so on, with i = 9 wrapping from 286 to 30.
std::vector<std::uint8_t> exe_bytes() {
    std::vector<std::uint8_t> bytes(4096 + 17);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + 7);
    return bytes;
}

std::string b64(std::string_view text) { return base::base64_encode(text); }

// Turns a parse result into one line of text, so a failed comparison prints something readable.
// The three outcomes get different openings and a key shows both its id and its line, so two
// results compare equal here only if outcome and content agree.
std::string shown(const UpdateKeyParse& parse) {
    if (auto* k = std::get_if<UpdateKey>(&parse)) return "key " + k->key_id + " " + k->key_line;
    if (auto* r = std::get_if<UpdateKeyRefusal>(&parse)) return "refusal " + r->text;
    return "no key";
}

// Signs the bytes themselves instead of their BLAKE2b digest, and the signer then writes "Ed" as
// the algorithm.
TestSigner::Options legacy() {
    TestSigner::Options o;
    o.prehashed = false;
    return o;
}
// Replaces only the two letters written into the signature. The signing stays prehashed, so a
// refusal comes from the label and not from a different kind of signature.
TestSigner::Options with_algorithm(std::string algorithm) {
    TestSigner::Options o;
    o.algorithm = std::move(algorithm);
    return o;
}
// Spoils the second signature, the one over the first signature and the trusted comment. The
// signature over the bytes stays right, so this shows that checking that one alone is not enough.
TestSigner::Options broken_global() {
    TestSigner::Options o;
    o.break_global = true;
    return o;
}

TEST(UpdateKey, ReadsTheOneKeyLineAmongComments) {
    TestSigner signer;
    const std::string line = signer.key_text();
    const std::string id = key_id_text(signer.key_id());
    auto key = [&](std::string_view text) { return parse_update_public_key(text); };
    // The id is computed from the signer's own bytes and not taken from the parser, so the rows
    // also check that the parser reads the id from the right place in the blob.
    const UpdateKeyParse expected = UpdateKey{line, id};
    struct Row {
        std::string text;
        UpdateKeyParse result;
    };
    // A well-formed key file whose algorithm reads "ED" instead of "Ed". That label belongs to
    // prehashed signatures, so a public key that carries it is refused.
    std::string blob_of_other_algorithm = [&] {
        auto file = signer.public_key_file();
        auto nl = file.find('\n');
        // The length leaves out the comment line, its newline and the final newline: for "c\nAB\n"
        // the size is 5 and nl is 1, so 5 - 1 - 2 = 2 characters, "AB", reach the decoder.
        auto blob = base::base64_decode(file.substr(nl + 1, file.size() - nl - 2)).value();
        blob[1] = 'D';
        return b64("untrusted comment: x\n" + base::base64_encode(blob) + "\n");
    }();
    // Comments count only on lines of their own: text after a key on the same line makes the whole
    // line bad base64. The same key given twice is still refused. The key file is 113 bytes, so
    // its base64 is 152 characters with one "=", and cutting there leaves 151, no multiple of
    // four. The blob of 41 bytes is one short of the 2 + 8 + 32 = 42 that a key needs.
    const Row rows[] = {
        {"", NoUpdateKey{}},
        {"# a comment\n\n   # indented\n\t\n", NoUpdateKey{}},
        {"# the key\n" + line + "\n", expected},
        {"# the key\r\n" + line + "\r\n# after\r\n", expected},
        {"  " + line + " \t", expected},
        {line, expected},
        {line + "\n" + line + "\n", UpdateKeyRefusal{"2 key lines, expected one"}},
        {line + " # the key",
         UpdateKeyRefusal{"not base64: " + std::string(base::describe(base::base64_decode(line + " # the key").error()))}},
        {line.substr(0, line.find('=')), UpdateKeyRefusal{"not base64: " + std::string(base::describe(base::Base64Error::InvalidLength))}},
        {base::base64_encode(std::string("\xff\xfe")), UpdateKeyRefusal{"not a minisign key file"}},
        {b64("only one line"), UpdateKeyRefusal{"not a minisign public key: Invalid encoding in minisign data"}},
        {b64("untrusted comment: x\n" + base::base64_encode(std::string(41, 'E')) + "\n"),
         UpdateKeyRefusal{"not a minisign public key: Invalid encoding in minisign data"}},
        {blob_of_other_algorithm,
         UpdateKeyRefusal{"not a minisign public key: This signature algorithm is not supported by this implementation"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(shown(key(row.text)), shown(row.result));
    }
    // The key line of a result parses again to the same key.
    EXPECT_EQ(key(std::get<UpdateKey>(key("\n " + line + "\n")).key_line), expected);
    // The bare blob's base64 is no key file.
    auto file = signer.public_key_file();
    // What remains is valid base64 of the 42 key bytes, 56 characters once the newline is popped.
    // It decodes, but not to a comment line followed by a key line, so it has to end as a refusal
    // and not as NoUpdateKey.
    std::string blob_line = file.substr(file.find('\n') + 1);
    blob_line.pop_back();
    EXPECT_TRUE(std::holds_alternative<UpdateKeyRefusal>(key(blob_line)));
    // Key ids are written from the last byte to the first.
    std::array<std::uint8_t, 8> ordered = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(key_id_text(ordered), "0807060504030201");
    // This tree's build carries no key.
    EXPECT_EQ(parse_update_public_key(compiled_update_key_text()), UpdateKeyParse(NoUpdateKey{}));
}

TEST(ReleaseSignature, Base64TextFields) {
    // White space around the base64 is dropped, line ends included. The first argument is only the
    // name that opens an error text.
    EXPECT_EQ(decode_base64_text("the key", " \n" + b64("text") + "\r\n"), "text");
    // Six characters are no multiple of four: missing padding is an error and is not filled in.
    EXPECT_EQ(decode_base64_text("the key", "dGV4dA"),
              std::unexpected(fmt::format("the key is not base64: {}", base::describe(base::Base64Error::InvalidLength))));
    // The base64 is valid here, but 0xC3 opens a two-byte UTF-8 character and 0x28 cannot continue
    // it, so the refusal comes from the text check after decoding.
    EXPECT_EQ(decode_base64_text("the signature", base::base64_encode(std::string("\xc3\x28"))),
              std::unexpected(std::string("the signature is not text")));
}

// Each row changes one input of a good release or a few that belong together, and expects either
// acceptance or one exact refusal text. The texts are compared whole, so rewording a message or
// moving a check ahead of another shows up here.
TEST(ReleaseSignature, AcceptsOnlyThisReleaseByTheUpdateKey) {
    TestSigner signer, other;
    const auto bytes = exe_bytes();
    const std::string sha = sha256_hex(bytes.data(), bytes.size());
    // A manifest may write its digest in capitals. The accepted result is still compared with the
    // lower-case form below, so the case of the input must not reach the output.
    std::string upper_sha = sha;
    for (auto& c : upper_sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const std::string key = signer.key_text();
    auto sig = [&](std::string_view comment, TestSigner::Options o = {}) { return signer.signature_text(bytes, comment, o); };
    std::vector<std::uint8_t> tampered = bytes;
    // One flipped bit gives a signature that is right in itself and from the right key, but over
    // other bytes than those handed to the check.
    tampered[100] ^= 1;

    struct Row {
        std::string name;
        std::string signature;
        std::string key_text;
        std::string version;
        std::string sha256;
        std::uint64_t size;
        // Empty means the release must be accepted; otherwise it is the complete error text.
        std::optional<std::string> refusal;
    };
    const std::uint64_t n = bytes.size();
    // The refusals follow the stages of the check: base64, decoding, verification, then the signed
    // comment and the manifest's numbers. A comment of only a timestamp lacks both file and
    // version, and the refusal names the file, so the file is looked at first; "another file"
    // shows the same, as its version differs too. Fields are split at tabs alone, which is why the
    // space before a tab stays part of the file name. One lower-case "v" is ignored on either
    // side, a capital one is not.
    const Row rows[] = {
        {"good", sig(release_comment("1.4.0")), key, "1.4.0", sha, n, std::nullopt},
        {"upper-case sha256", sig(release_comment("1.4.0")), key, "1.4.0", upper_sha, n, std::nullopt},
        {"file name in another case", sig("file:HALVERN-1.4.0.EXE\tversion:1.4.0"), key, "1.4.0", sha, n, std::nullopt},
        {"v announced", sig(release_comment("1.4.0")), key, "v1.4.0", sha, n, std::nullopt},
        {"v signed", sig("timestamp:1\tfile:Halvern-1.4.0.exe\tversion:v1.4.0"), key, "1.4.0", sha, n, std::nullopt},
        {"key with white space", sig(release_comment("1.4.0")), "\n " + key + " \r\n", "1.4.0", sha, n, std::nullopt},
        {"the first field of a name counts", sig("file:Halvern-1.4.0.exe\tversion:1.4.0\tversion:9.9.9"), key, "1.4.0",
         sha, n, std::nullopt},
        {"legacy", sig(release_comment("1.4.0"), legacy()), key, "1.4.0", sha, n,
         "signature: does not verify with updater.pub's key: Unexpected signature algorithm"},
        {"another key", other.signature_text(bytes, release_comment("1.4.0")), key, "1.4.0", sha, n,
         "signature: does not verify with updater.pub's key: The signature was created with a different key than "
         "the one provided"},
        {"other bytes", signer.signature_text(tampered, release_comment("1.4.0")), key, "1.4.0", sha, n,
         "signature: does not verify with updater.pub's key: The signature verification failed"},
        {"global signature", sig(release_comment("1.4.0"), broken_global()), key, "1.4.0", sha, n,
         "signature: does not verify with updater.pub's key: The signature verification failed"},
        {"unknown algorithm", sig(release_comment("1.4.0"), with_algorithm("Xy")), key, "1.4.0", sha, n,
         "signature: the signature does not decode: This signature algorithm is not supported by this implementation"},
        {"not a signature file", b64("untrusted comment: x\nabc\n"), key, "1.4.0", sha, n,
         "signature: the signature does not decode: Invalid encoding in minisign data"},
        {"signature not base64", "!!", key, "1.4.0", sha, n,
         fmt::format("signature: the signature is not base64: {}", base::describe(base::Base64Error::InvalidLength))},
        {"key without padding", sig(release_comment("1.4.0")), key.substr(0, key.find('=')), "1.4.0", sha, n,
         fmt::format("signature: the key is not base64: {}", base::describe(base::Base64Error::InvalidLength))},
        {"key not a key file", sig(release_comment("1.4.0")), b64("one line"), "1.4.0", sha, n,
         "signature: the key does not decode: Invalid encoding in minisign data"},
        {"only a timestamp", sig("timestamp:1700000000"), key, "1.4.0", sha, n,
         "the signature names no file (expected Halvern-1.4.0.exe); not a release signature"},
        {"another file", sig(release_comment("1.4.1")), key, "1.4.0", sha, n,
         "the signature is for Halvern-1.4.1.exe, not Halvern-1.4.0.exe, the exe of 1.4.0"},
        {"a space before the tab", sig("file:Halvern-1.4.0.exe \tversion:1.4.0"), key, "1.4.0", sha, n,
         "the signature is for Halvern-1.4.0.exe , not Halvern-1.4.0.exe, the exe of 1.4.0"},
        {"no version", sig("file:Halvern-1.4.0.exe"), key, "1.4.0", sha, n,
         "the signature names no version (expected 1.4.0); not a release signature"},
        {"another version", sig("file:Halvern-1.4.0.exe\tversion:1.4.1"), key, "1.4.0", sha, n,
         "the signature is for version 1.4.1, the manifest announces 1.4.0"},
        {"capital V", sig("file:Halvern-1.4.0.exe\tversion:V1.4.0"), key, "1.4.0", sha, n,
         "the signature is for version V1.4.0, the manifest announces 1.4.0"},
        {"size", sig(release_comment("1.4.0")), key, "1.4.0", sha, n + 1,
         fmt::format("downloaded {} bytes, the manifest says {}", n, n + 1)},
        {"digest", sig(release_comment("1.4.0")), key, "1.4.0", std::string(64, '0'), n,
         fmt::format("downloaded SHA-256 {}, the manifest says {}", sha, std::string(64, '0'))},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh capture for each row, so the counts below come from this one call.
        log::ScopedCapture capture;
        auto in = bytes;
        // The address is taken before the move. Moving a vector hands over its buffer, so the same
        // address in the result proves that the bytes were passed through and not copied.
        const std::uint8_t* storage = in.data();
        auto verdict = verify_update_signature(std::move(in), row.signature, row.key_text, row.version, row.sha256,
                                               row.size);
        if (!row.refusal) {
            // An ASSERT leaves the whole test at the first row that fails, which also keeps the
            // lines after it from reading a value that is not there.
            ASSERT_TRUE(verdict) << verdict.error();
            EXPECT_EQ(verdict->sha256, sha);
            EXPECT_EQ(verdict->bytes.data(), storage) << "the bytes come back without a copy";
            EXPECT_EQ(capture->count("update: the signature names this release's exe and version"), 1u);
        } else {
            ASSERT_FALSE(verdict);
            EXPECT_EQ(verdict.error(), *row.refusal);
        }
        // The prefix tells on which side of the verification a refusal arose. "legacy" carries it,
        // so the log line must be absent; "size" does not, so the signature had already verified
        // and the line must appear once, just as for an accepted release.
        bool signature_stage = row.refusal && row.refusal->starts_with("signature: ");
        EXPECT_EQ(capture->count("update: downloaded, signature verified"), signature_stage ? 0u : 1u);
    }
}

// Debian's minisign as the independent peer: its key file is read as the
// update key, its prehashed signature accepted and its legacy one refused.
TEST(ReleaseSignature, MinisignsOwnKeysAndSignatures) {
    // A status other than 0, as the shell gives for a program it cannot find, skips the test, so
    // machines without minisign still pass.
    if (std::system("minisign -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
    platform::TempDir dir;
    auto path = [&](const char* name) { return (dir.path() / name).string(); };
    auto read = [](const std::string& file) {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    };
    const auto bytes = exe_bytes();
    {
        // The inner scope closes the stream, which writes out its buffer before minisign opens the
        // file.
        std::ofstream out(path("Halvern-1.4.0.exe"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    }
    // Standard input is empty, so a command that asks for something gets end of file at once and
    // cannot hang the test.
    auto run = [](const std::string& command) { return std::system((command + " </dev/null >/dev/null 2>&1").c_str()); };
    // -W makes a key without a password, so the signing commands below need no prompt.
    ASSERT_EQ(run(fmt::format("minisign -G -W -p {} -s {}", path("k.pub"), path("k.key"))), 0);
    const std::string comment = "file:Halvern-1.4.0.exe\tversion:1.4.0";
    // Without -l minisign signs the digest, the prehashed form. The single quotes carry the
    // comment's tab through the shell unchanged.
    ASSERT_EQ(run(fmt::format("minisign -S -s {} -m {} -x {} -t '{}'", path("k.key"), path("Halvern-1.4.0.exe"),
                              path("prehashed.minisig"), comment)),
              0);
    ASSERT_EQ(run(fmt::format("minisign -S -l -s {} -m {} -x {} -t '{}'", path("k.key"), path("Halvern-1.4.0.exe"),
                              path("legacy.minisig"), comment)),
              0);
    const std::string pub = read(path("k.pub"));
    const std::string key_text = base::base64_encode(pub);
    auto key = parse_update_public_key("# minisign's own key\n" + key_text + "\n");
    ASSERT_TRUE(std::holds_alternative<UpdateKey>(key));
    // minisign names the key id in its comment line the way we write it,
    // but without leading zeros.
    const std::string id = std::get<UpdateKey>(key).key_id;
    // Drops leading zeros: "0807060504030201" becomes "807060504030201". For an id of only zeros
    // the search gives npos, and the minimum with size - 1 keeps the last "0" where substr would
    // otherwise throw.
    const std::string named = id.substr(std::min(id.find_first_not_of('0'), id.size() - 1));
    EXPECT_NE(pub.find("minisign public key " + named + "\n"), std::string::npos) << pub;

    const std::string prehashed = read(path("prehashed.minisig"));
    const std::string legacy = read(path("legacy.minisig"));
    // Makes sure the two files really differ in form. Otherwise the acceptance and the refusal
    // below could come out as expected for another reason.
    ASSERT_TRUE(decode_minisign_signature(prehashed)->prehashed());
    ASSERT_FALSE(decode_minisign_signature(legacy)->prehashed());
    const std::string sha = sha256_hex(bytes.data(), bytes.size());
    auto accepted = verify_update_signature(bytes, base::base64_encode(prehashed), key_text, "1.4.0", sha, bytes.size());
    ASSERT_TRUE(accepted) << accepted.error();
    EXPECT_EQ(accepted->sha256, sha);
    EXPECT_EQ(verify_update_signature(bytes, base::base64_encode(legacy), key_text, "1.4.0", sha, bytes.size()),
              std::unexpected(std::string("signature: does not verify with updater.pub's key: Unexpected signature algorithm")));
    // The legacy form verifies where it is allowed: our reading of it is right.
    EXPECT_TRUE(verify_minisign(bytes, *decode_minisign_key(pub), *decode_minisign_signature(legacy), true));

    // And the other way: minisign verifies what our signer makes.
    TestSigner signer;
    {
        std::ofstream out(path("ours.pub"));
        out << signer.public_key_file();
        std::ofstream sig(path("ours.minisig"));
        // The plain file is written here and not its base64, since minisign reads its own file
        // form; base64 around it is the manifest's way of carrying it.
        sig << signer.signature_file(bytes, comment);
    }
    EXPECT_EQ(run(fmt::format("minisign -V -p {} -m {} -x {}", path("ours.pub"), path("Halvern-1.4.0.exe"),
                              path("ours.minisig"))),
              0);
}

}  // namespace
}  // namespace halvern::app::updater::fetch
