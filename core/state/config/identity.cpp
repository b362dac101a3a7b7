#include "core/state/config/identity.hpp"

#include <fmt/core.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <limits>
#include <memory>

#include "base/base64.hpp"
#include "base/json/decode.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "platform/durable.hpp"

namespace halvern::core::identity {

namespace {

constexpr std::string_view kTarget = "halvern_core::identity";

struct IdentityFile {
    std::string secret_key;
};

const base::json::Fields<IdentityFile>& json_fields(const IdentityFile*) {
    using namespace base::json;
    static const Fields<IdentityFile> fields("struct IdentityFile", {req<&IdentityFile::secret_key>("secret_key")});
    return fields;
}

struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct MdCtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

Pkey private_key(std::span<const std::uint8_t, 32> seed) {
    return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

// A string whose bytes are wiped when it goes.
struct WipedString {
    std::string text;
    ~WipedString() { OPENSSL_cleanse(text.data(), text.size()); }
};

base::Result<void> write_new_file(platform::FileSystem& files, const std::filesystem::path& path,
                                  std::string_view text) {
    const auto tmp = platform::fixed_temporary(path, platform::kTmpSuffix[0]);
    auto attempt = [&]() -> platform::FileResult<void> {
        // Made new: what a start that died while writing it left, or a link
        // found at the name, is removed as a name, never written through.
        if (auto r = platform::write_flushed(files, tmp, text, platform::CreateMode::Fresh); !r) return r;
        // Never over an identity that appeared meanwhile, or one whose
        // existence could not be told: the device's key is never replaced.
        return platform::rename_durably(files, tmp, path, platform::Overwrite::Never);
    };
    if (auto r = attempt(); !r) {
        (void)files.remove(tmp);
        return std::unexpected(r.error().error.context(fmt::format("write {}", path.string())));
    }
    return {};
}

// The secret key is for this user alone. A file others can read (copied in,
// or made under a loose umask by an older build) is tightened, not refused:
// the key is the device's and cannot be replaced. Through the opening the
// key is read by, so the mode changed is that file's.
void tighten_mode(platform::OpenedRecord& opened, const std::filesystem::path& path) {
    constexpr unsigned kReadableByOthers = 0044;
    const platform::FileStatus st = opened.status();
    if ((st.mode_bits & kReadableByOthers) == 0) return;
    if (auto r = opened.set_mode(platform::kPrivateFileMode); !r) {
        HLOG_WARN(kTarget,
                  fmt::format("identity.json is readable by other users; its mode could not be changed: {}",
                              r.error().display()),
                  {"path", path.string()}, {"mode", fmt::format("{:04o}", st.mode_bits)});
        return;
    }
    HLOG_WARN(kTarget, "identity.json was readable by other users; its mode is now 0600", {"path", path.string()},
              {"mode", fmt::format("{:04o}", st.mode_bits)});
}

}  // namespace

base::Result<DeviceIdentity> DeviceIdentity::from_seed(std::span<const std::uint8_t, 32> seed) {
    auto key = private_key(seed);
    if (!key) return base::fail("derive the Ed25519 public key");
    DeviceIdentity id;
    std::copy(seed.begin(), seed.end(), id.secret_.begin());
    std::size_t len = id.public_.size();
    if (EVP_PKEY_get_raw_public_key(key.get(), id.public_.data(), &len) != 1 || len != id.public_.size()) {
        return base::fail("derive the Ed25519 public key");
    }
    return id;
}

DeviceIdentity::~DeviceIdentity() { OPENSSL_cleanse(secret_.data(), secret_.size()); }

std::string DeviceIdentity::public_key_base64() const { return base::base64_encode(public_); }

base::Result<std::array<std::uint8_t, 64>> DeviceIdentity::sign(std::span<const std::uint8_t> message) const {
    auto key = private_key(secret_);
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    std::array<std::uint8_t, 64> sig{};
    std::size_t len = sig.size();
    if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(ctx.get(), sig.data(), &len, message.data(), message.size()) != 1 || len != sig.size()) {
        return base::fail("Ed25519 signing failed");
    }
    return sig;
}

base::Result<DeviceIdentity> load_identity(const paths::DataPaths& paths, base::RandomSource& random) {
    auto dir = paths.data_dir();
    if (!dir) return std::unexpected(dir.error());
    auto& files = paths.files();
    const auto path = *dir / "identity.json";
    platform::clear_on_first_read(files, path, platform::RecordOwner{kTarget, "identity", nullptr, platform::kTmpSuffix});

    auto opened = files.open_record(path);
    if (!opened && opened.error().kind != platform::FileErrorKind::NotFound) {
        // What another user could have put at the name (their key, a link
        // to it, a pipe) is never the device's key, and no new key may take
        // the place of the device's: the start stops, as for a damaged
        // identity.
        if (opened.error().kind == platform::FileErrorKind::NotOwnFile) {
            return base::fail(fmt::format("identity.json is no file of this user's ({}); the device's key is not "
                                          "taken from it",
                                          opened.error().display()));
        }
        return std::unexpected(opened.error().error.context(fmt::format("read {}", path.string())));
    }
    if (opened) {
        // Opened as this user's own file with one name, never a link.
        tighten_mode(**opened, path);
        auto text = (*opened)->read(std::numeric_limits<std::size_t>::max());
        if (!text) return std::unexpected(text.error().error.context(fmt::format("read {}", path.string())));
        WipedString wiped{std::move(*text)};
        auto file = base::json::from_str<IdentityFile>(wiped.text);
        if (!file) return std::unexpected(file.error().to_error().context("parse identity.json"));
        WipedString encoded{std::move(file->secret_key)};
        auto secret = base::base64_decode(encoded.text);
        if (!secret) {
            return std::unexpected(base::Error(std::string(base::describe(secret.error()))).context("decode secret_key"));
        }
        std::vector<std::uint8_t> bytes = std::move(*secret);
        if (bytes.size() != 32) {
            OPENSSL_cleanse(bytes.data(), bytes.size());
            return base::fail("secret_key must be 32 bytes");
        }
        auto id = DeviceIdentity::from_seed(std::span<const std::uint8_t, 32>(bytes.data(), 32));
        OPENSSL_cleanse(bytes.data(), bytes.size());
        if (!id) return id;
        HLOG_DEBUG(kTarget, "device identity loaded", {"path", path.string()}, {"public_key", id->public_key_base64()});
        return id;
    }

    std::array<std::uint8_t, 32> seed{};
    if (auto r = random.fill(seed); !r) return std::unexpected(r.error().context("OS RNG"));
    auto id = DeviceIdentity::from_seed(seed);
    OPENSSL_cleanse(seed.data(), seed.size());
    if (!id) return id;

    WipedString encoded{base::base64_encode(id->secret_key())};
    base::json::Writer w(base::json::Style::Pretty);
    w.begin_object().member("secret_key", encoded.text).end_object();
    WipedString text{w.take()};
    if (auto r = write_new_file(files, path, text.text); !r) return std::unexpected(r.error());
    HLOG_INFO(kTarget, fmt::format("generated new device identity at {}", path.string()));
    return id;
}

}  // namespace halvern::core::identity
