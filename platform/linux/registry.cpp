// The registry on Linux: in the user's hive the autostart keys over the XDG
// autostart folder; every other key a text file of the folder store.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <mutex>

#include "platform/autostart_entry.hpp"
#include "base/ascii.hpp"
#include "platform/desktop_settings.hpp"
#include "platform/durable.hpp"
#include "platform/registry.hpp"

namespace halvern::platform::registry {

namespace {

namespace fs = std::filesystem;

// Compared byte for byte with the path a caller passes, while the autostart paths go through
// same_path and ignore ASCII case.
constexpr std::string_view kPersonalize = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
constexpr std::string_view kAccessibility = "Software\\Microsoft\\Accessibility";

// One value of a key file, held unescaped. A key's lines stay in a vector in file order, so
// rewriting a key keeps the order of its values.
struct Line {
    std::string name;
    RawValue value;
};

// Keeps a value on one line of the file, since read_lines splits at newlines and drops a trailing
// carriage return. The equals sign is escaped in names only, where the first bare one ends the
// name: `a=b` is written `a\=b`. Backslashes are doubled so that a literal backslash followed by
// `n` does not come back as a newline.
std::string escape(std::string_view text, bool name) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (name && c == '=') {
            out += "\\=";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// Undoes `escape` up to the first unescaped `stop` (0: the end); `at` moves past it.
std::string unescape(std::string_view text, std::size_t& at, char stop) {
    std::string out;
    while (at < text.size()) {
        char c = text[at++];
        // An escaped stop character never gets to this test, because the step below consumes it
        // together with its backslash.
        if (stop && c == stop) return out;
        // A backslash that ends the text has nothing to escape and is kept as it is.
        if (c != '\\' || at == text.size()) {
            out.push_back(c);
            continue;
        }
        char e = text[at++];
        // Any character other than `n` and `r` stands for itself, which covers both the doubled
        // backslash and `\=`.
        out.push_back(e == 'n' ? '\n' : e == 'r' ? '\r' : e);
    }
    return out;
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
    std::string out;
    for (auto b : bytes) out += fmt::format("{:02x}", b);
    return out;
}

// Reads pairs of digits up to the first pair that is not hex; a single digit left at the end is
// ignored, so `0a1` gives the one byte 0x0a.
std::vector<std::uint8_t> unhex(std::string_view text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        std::uint8_t b = 0;
        auto [p, ec] = std::from_chars(text.data() + i, text.data() + i + 2, b, 16);
        // The end pointer matters as well as the error: for `1g` from_chars succeeds after one
        // digit, and only the pointer shows that the pair was not used up.
        if (ec != std::errc() || p != text.data() + i + 2) break;
        out.push_back(b);
    }
    return out;
}

// Takes decimal digits only, and the whole text must be used: an empty text, a sign, a space or a
// number above 4294967295 gives no value.
std::optional<std::uint32_t> number_of(std::string_view text) {
    std::uint32_t n = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || p != text.data() + text.size() || text.empty()) return std::nullopt;
    return n;
}

// The reverse of line_of for the part after the equals sign. It has no failure result: a type it
// does not know becomes a binary value holding the text's own bytes, so one odd line does not make
// the whole key unreadable.
RawValue value_of(std::string_view type, std::string_view text) {
    if (type == "dword" || type == "dword_be") {
        std::uint32_t t = type == "dword" ? kRegDword : kRegDwordBigEndian;
        if (auto n = number_of(text)) return t == kRegDword ? dword_value(*n) : dword_big_endian_value(*n);
        // A number that does not read stays a DWORD of the wrong size.
        return RawValue{t, std::vector<std::uint8_t>(text.begin(), text.end())};
    }
    if (type == "sz" || type == "expand_sz") return text_value(text, type == "sz" ? kRegSz : kRegExpandSz);
    if (type == "binary") return RawValue{kRegBinary, unhex(text)};
    // Types without a name of their own carry their number: `type7:0a0b` is type 7 with the bytes
    // 0a 0b. A `type` with no readable number after it falls through to the binary case.
    if (type.starts_with("type")) {
        if (auto n = number_of(type.substr(4))) return RawValue{*n, unhex(text)};
    }
    return RawValue{kRegBinary, std::vector<std::uint8_t>(text.begin(), text.end())};
}

// Chooses the readable form only where value_of can rebuild the value from it, and otherwise
// writes the type number and the bytes in hex. A DWORD whose size is not 4 bytes therefore goes
// out in the `type` form, while an ordinary DWORD of 5 is written `dword:5`, in decimal.
std::string line_of(const Line& line) {
    const RawValue& v = line.value;
    std::string name = escape(line.name, true);
    if ((v.type == kRegDword || v.type == kRegDwordBigEndian) && v.bytes.size() == 4) {
        auto n = dword_of(v);
        return fmt::format("{}={}:{}", name, v.type == kRegDword ? "dword" : "dword_be", n);
    }
    if (v.type == kRegSz || v.type == kRegExpandSz) {
        std::string text = utf16le_text(v.bytes);
        // The text is turned back into a value and compared with the original. A string whose
        // bytes would not survive the conversion fails this and is kept as hex by the last line of
        // the function.
        if (text_value(text, v.type) == v) {
            return fmt::format("{}={}:{}", name, v.type == kRegSz ? "sz" : "expand_sz", escape(text, false));
        }
    }
    if (v.type == kRegBinary) return fmt::format("{}=binary:{}", name, hex(v.bytes));
    return fmt::format("{}=type{}:{}", name, v.type, hex(v.bytes));
}

// A path's components: the key path split at backslashes; a component that
// is empty, "." or "..", or holds a slash or a NUL, makes the path invalid.
KeyResult<std::vector<std::string>> components(std::string_view key) {
    std::vector<std::string> out;
    std::size_t start = 0;
    // `<=` rather than `<` makes the loop run once more after a trailing backslash and once for an
    // empty key. Both then yield an empty part and are refused: `A\` gives `A`, then an empty part
    // at start 2.
    while (start <= key.size()) {
        auto end = key.find('\\', start);
        if (end == std::string_view::npos) end = key.size();
        std::string_view part = key.substr(start, end - start);
        if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos ||
            part.find('\0') != std::string_view::npos) {
            return std::unexpected(system_error(kBadPathname));
        }
        out.emplace_back(part);
        start = end + 1;
    }
    return out;
}

KeyError from_error(const base::Error& e) { return KeyError{false, e.display()}; }

// One mutex for every key file of the process: a value's write reads the
// file, changes one line and writes it whole.
std::mutex& files_mutex() {
    // The mutex is not recursive. read_lines and write_lines do not lock it themselves but rely on
    // their caller holding it, so a caller that has it must not call a method that takes it again.
    static std::mutex mutex;
    return mutex;
}

// The key files of one hive under its folder.
class FolderFiles {
public:
    FolderFiles(fs::path folder, DesktopAnswers answers) : folder_(std::move(folder)), answers_(std::move(answers)) {}

    // Builds the path without touching the disk: the last component names the file and the ones
    // before it are folders, so `Software\X` becomes `Software/X` under the hive's folder.
    KeyResult<fs::path> key_file(std::string_view key) const {
        auto parts = components(key);
        if (!parts) return std::unexpected(parts.error());
        fs::path file = folder_;
        for (const auto& p : *parts) file /= p;
        return file;
    }

    // The key's lines; none when the key has no file.
    static KeyResult<std::optional<std::vector<Line>>> read_lines(const fs::path& file) {
        clear_on_first_read(real_files(), file, RecordOwner{"halvern::platform::files", "registry"});
        std::error_code ec;
        auto status = fs::status(file, ec);
        if (status.type() != fs::file_type::regular) {
            // An empty list means a key without values, whereas an empty optional means no key at
            // all; `change` refuses only the second.
            if (status.type() == fs::file_type::directory) return std::optional<std::vector<Line>>(std::vector<Line>{});
            return std::optional<std::vector<Line>>();
        }
        std::ifstream in(file, std::ios::binary);
        if (!in) return std::unexpected(system_error(kAccessDenied));
        std::vector<Line> lines;
        std::string text;
        while (std::getline(in, text)) {
            // A carriage return that belongs to a value was written as `\r` in escaped form, so a
            // raw one here is part of the line ending.
            if (!text.empty() && text.back() == '\r') text.pop_back();
            if (text.empty()) continue;
            // unescape leaves `at` just past the equals sign. For `a\=b=sz:x:y` the name is `a=b`,
            // the type `sz` and the text `x:y`, because only the first colon separates. A line
            // with no equals sign is all name and gets an empty binary value.
            std::size_t at = 0;
            std::string name = unescape(text, at, '=');
            std::string_view rest = std::string_view(text).substr(at);
            auto colon = rest.find(':');
            std::string_view type = rest.substr(0, colon);
            std::string_view raw = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
            std::size_t vat = 0;
            std::string value = unescape(raw, vat, 0);
            lines.push_back({std::move(name), value_of(type, value)});
        }
        return std::optional<std::vector<Line>>(std::move(lines));
    }

    // Creates the missing folders one level at a time from the root down, each with mode 0700 so
    // that only the owner can enter it.
    static KeyResult<void> make_folders(const fs::path& dir) {
        std::error_code ec;
        fs::path at;
        for (const auto& part : dir) {
            at /= part;
            // An error from this test counts as "not a folder"; mkdir is then tried and its own
            // errno is what gets reported.
            if (fs::is_directory(at, ec)) continue;
            // EEXIST is accepted because another process may create the folder between the test
            // above and this call.
            if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) {
                return std::unexpected(from_error(base::last_os_error().context(fmt::format("create {}", at.string()))));
            }
        }
        return {};
    }

    // Writes the lines given as the key's whole content, so the caller must pass every value to be
    // kept. An empty list writes an empty file, which is how `create` makes a new key exist.
    static KeyResult<void> write_lines(const fs::path& file, const std::vector<Line>& lines) {
        std::string text;
        for (const auto& line : lines) text += line_of(line) + "\n";
        ReplaceSeams seams;
        seams.who = "registry";
        if (auto written = replace_record(real_files(), file, text, seams); !written) {
            return std::unexpected(from_error(written.error().error));
        }
        return {};
    }

    // The value the desktop keeps for a key and name the store does not hold.
    std::optional<RawValue> desktop_value(std::string_view key, std::string_view name) const {
        // The answers are callbacks that may be unset, as they are for the machine hive, so each
        // is tested before it is called. `prefer-light` gives 1 and any other scheme gives 0; a
        // failed call gives no value.
        if (key == kPersonalize && name == "SystemUsesLightTheme" && answers_.color_scheme) {
            auto scheme = answers_.color_scheme();
            if (scheme) return dword_value(*scheme == "prefer-light" ? 1 : 0);
        }
        if (key == kAccessibility && name == "TextScaleFactor" && answers_.text_scale_percent) {
            auto percent = answers_.text_scale_percent();
            // Two tests, because the call can fail and can also succeed without a percentage. A
            // scale of 125 is returned as the DWORD 125.
            if (percent && *percent) return dword_value(**percent);
        }
        return std::nullopt;
    }
    // Lets `open` succeed for a key that has no file, as long as the desktop can answer for its
    // value at that moment.
    bool desktop_keeps(std::string_view key) const {
        if (key == kPersonalize) return desktop_value(key, "SystemUsesLightTheme").has_value();
        if (key == kAccessibility) return desktop_value(key, "TextScaleFactor").has_value();
        return false;
    }

private:
    fs::path folder_;
    DesktopAnswers answers_;
};

class FolderKey final : public Key {
public:
    FolderKey(std::shared_ptr<const FolderFiles> files, std::string path)
        : files_(std::move(files)), path_(std::move(path)) {}

    KeyResult<RawValue> read(std::string_view name) override {
        auto file = files_->key_file(path_);
        if (!file) return std::unexpected(file.error());
        std::unique_lock lock(files_mutex());
        auto lines = FolderFiles::read_lines(*file);
        // The lock is dropped before the desktop is asked, so other keys do not wait on that
        // callback.
        lock.unlock();
        if (!lines) return std::unexpected(lines.error());
        if (*lines) {
            for (const auto& line : **lines) {
                // Should a file hold a name twice, the first line counts here. `set` changes that
                // same line, and `remove` erases all of them.
                if (line.name == name) return line.value;
            }
        }
        // Reached only when the store has no such value, so a stored value takes precedence over
        // the desktop's.
        if (auto desktop = files_->desktop_value(path_, name)) return *desktop;
        return std::unexpected(system_error(kFileNotFound));
    }

    KeyResult<void> set(std::string_view name, const RawValue& value) override {
        return change([&](std::vector<Line>& all) -> KeyResult<void> {
            for (auto& line : all) {
                if (line.name == name) {
                    line.value = value;
                    return {};
                }
            }
            all.push_back({std::string(name), value});
            return {};
        });
    }

    KeyResult<void> remove(std::string_view name) override {
        return change([&](std::vector<Line>& all) -> KeyResult<void> {
            auto gone = std::erase_if(all, [&](const Line& line) { return line.name == name; });
            // An error returned here makes `change` stop before it writes, leaving the file as it
            // was.
            if (gone == 0) return std::unexpected(system_error(kFileNotFound));
            return {};
        });
    }

private:
    // Reads the key's lines, changes them and writes them whole, under the lock.
    template <class Change>
    KeyResult<void> change(Change&& how) {
        auto file = files_->key_file(path_);
        if (!file) return std::unexpected(file.error());
        // Held from the read to the write. If it were released between them, two threads could
        // start from the same lines and the later write would lose the earlier one's change.
        std::lock_guard lock(files_mutex());
        auto lines = FolderFiles::read_lines(*file);
        if (!lines) return std::unexpected(lines.error());
        // A key that opened only because the desktop answers for it has no file, and neither has
        // one whose file went away since it was opened. Both are refused here; `create` is what
        // makes the file.
        if (!*lines) return std::unexpected(system_error(kFileNotFound));
        auto all = std::move(**lines);
        if (auto changed = how(all); !changed) return changed;
        return FolderFiles::write_lines(*file, all);
    }

    // Shared with the hive so that a key can outlive it. EnvironmentHive depends on this: it opens
    // keys through a FolderHive that is destroyed before the key is returned to the caller.
    std::shared_ptr<const FolderFiles> files_;
    std::string path_;
};

class FolderHive final : public Hive {
public:
    FolderHive(fs::path folder, DesktopAnswers answers)
        : files_(std::make_shared<const FolderFiles>(std::move(folder), std::move(answers))) {}

    KeyResult<std::unique_ptr<Key>> open(std::string_view path, Access) override {
        auto file = files_->key_file(path);
        if (!file) return std::unexpected(file.error());
        {
            // The block ends the lock before desktop_keeps runs the desktop callbacks.
            std::lock_guard lock(files_mutex());
            std::error_code ec;
            auto status = fs::status(*file, ec);
            // A folder is a key of subkeys only.
            if (status.type() == fs::file_type::regular || status.type() == fs::file_type::directory) return key(path);
            // A missing file, or a parent that is itself a file, means only that the store lacks
            // the key, so the desktop is still tried. Other errors, such as a folder that may not
            // be searched, are returned.
            if (ec && ec != std::errc::no_such_file_or_directory && ec != std::errc::not_a_directory) {
                return std::unexpected(from_error(base::Error(ec).context(fmt::format("key {}", file->string()))));
            }
        }
        if (files_->desktop_keeps(path)) return key(path);
        return std::unexpected(system_error(kFileNotFound));
    }

    KeyResult<OpenedKey> create(std::string_view path) override {
        auto file = files_->key_file(path);
        if (!file) return std::unexpected(file.error());
        // Covers the check, the folders and the write, so of two threads creating the same key
        // only one is told that it was created.
        std::lock_guard lock(files_mutex());
        std::error_code ec;
        if (fs::exists(*file, ec)) return OpenedKey{key(path), false};
        if (auto made = FolderFiles::make_folders(file->parent_path()); !made) return std::unexpected(made.error());
        if (auto written = FolderFiles::write_lines(*file, {}); !written) return std::unexpected(written.error());
        return OpenedKey{key(path), true};
    }

private:
    std::unique_ptr<Key> key(std::string_view path) const { return std::make_unique<FolderKey>(files_, std::string(path)); }

    std::shared_ptr<const FolderFiles> files_;
};

bool same_path(std::string_view a, std::string_view b) { return base::iequals_ascii(a, b); }

// A hive of the folder store under the environment's root, found at each
// call; the user's also keeps the autostart keys over the autostart folder.
class EnvironmentHive final : public Hive {
public:
    EnvironmentHive(const Environment& env, std::string_view folder, DesktopAnswers answers, bool user)
        : env_(env), folder_(folder), answers_(std::move(answers)), user_(user) {}

    // The autostart paths are tested first and never reach the folder store. The null pointer goes
    // with `create` being false, as there is no creation to report.
    KeyResult<std::unique_ptr<Key>> open(std::string_view path, Access access) override {
        if (auto which = autostart_key(path)) return autostart(*which, false, nullptr);
        auto store = folder_store();
        if (!store) return std::unexpected(store.error());
        return (*store)->open(path, access);
    }

    KeyResult<OpenedKey> create(std::string_view path) override {
        if (auto which = autostart_key(path)) {
            OpenedKey opened;
            auto key = autostart(*which, true, &opened.created);
            if (!key) return std::unexpected(key.error());
            opened.key = std::move(*key);
            return opened;
        }
        auto store = folder_store();
        if (!store) return std::unexpected(store.error());
        return (*store)->create(path);
    }

private:
    // Gives nothing for the machine hive, where the same paths are ordinary keys of the folder
    // store.
    std::optional<AutostartKey> autostart_key(std::string_view path) const {
        if (!user_) return std::nullopt;
        if (same_path(path, kRunKeyPath)) return AutostartKey::run;
        if (same_path(path, kStartupApprovedKeyPath)) return AutostartKey::startup_approved;
        return std::nullopt;
    }

    KeyResult<std::unique_ptr<Key>> autostart(AutostartKey which, bool create, bool* created) {
        auto folder = autostart_folder(env_);
        if (!folder) return std::unexpected(KeyError{false, folder.error().display()});
        return open_autostart_key(*folder, which, create, created);
    }

    // Builds a new FolderHive for each call, so a root that cannot be found is an error of that
    // call and does not prevent the hive from being constructed.
    KeyResult<std::unique_ptr<Hive>> folder_store() const {
        auto root = store_root(env_);
        if (!root) return std::unexpected(from_error(root.error()));
        return folder_hive(*root / folder_, answers_);
    }

    // Held by reference: the environment must outlive the hive, since each call reads it again.
    const Environment& env_;
    std::string folder_;
    DesktopAnswers answers_;
    bool user_;
};

}  // namespace

DesktopAnswers gsettings_answers() {
    return DesktopAnswers{[] { return read_color_scheme(); }, [] { return read_text_scale_percent(); }};
}

base::Result<std::filesystem::path> store_root(const Environment& env) {
    auto config = roaming_app_data(env);
    if (!config) return base::fail("no configuration folder for the registry");
    return *config / "halvern-registry";
}

std::unique_ptr<Hive> folder_hive(std::filesystem::path folder, DesktopAnswers answers) {
    return std::make_unique<FolderHive>(std::move(folder), std::move(answers));
}

std::unique_ptr<Hive> user_hive(const Environment& env, DesktopAnswers answers) {
    return std::make_unique<EnvironmentHive>(env, "HKCU", std::move(answers), true);
}

// Without desktop answers, a value that the store lacks is simply not found in this hive.
std::unique_ptr<Hive> machine_hive(const Environment& env) {
    return std::make_unique<EnvironmentHive>(env, "HKLM", DesktopAnswers{}, false);
}

Hive& system_user_hive() {
    // Built once, on the first call, and released from its owner so that it is never destroyed:
    // the reference stays valid even for code that runs while the process exits.
    static Hive* hive = user_hive(system_environment(), gsettings_answers()).release();
    return *hive;
}

}  // namespace halvern::platform::registry
