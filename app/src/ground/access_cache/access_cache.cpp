#include "app/src/ground/access_cache/access_cache.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log/log.hpp"
#include "platform/durable.hpp"

namespace halvern::app::access_cache {

namespace json = base::json;

namespace {

constexpr std::string_view kTarget = "halvern_app_lib::access_cache";

base::Result<std::optional<std::string>> nullable_text(const json::Value& v, std::string_view key) {
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return base::fail(fmt::format("`{}`: expected a string or null, found {}", key, v.unexpected()));
    return std::optional<std::string>(v.as_string());
}

base::Result<std::int64_t> signed_integer(const json::Value& v, std::string_view key) {
    if (v.is_i64()) return v.as_i64();
    if (v.is_u64() && v.as_u64() <= static_cast<std::uint64_t>(INT64_MAX)) return static_cast<std::int64_t>(v.as_u64());
    return base::fail(fmt::format("`{}`: expected a signed 64-bit integer, found {}", key, v.unexpected()));
}

// A record's values by key from an object (any order, a key twice is an
// error, unknown keys skipped) or from an array in key order.
base::Result<std::vector<const json::Value*>> fields_of(const json::Value& v, std::span<const std::string_view> keys,
                                                        std::size_t least, std::string_view what) {
    std::vector<const json::Value*> out(keys.size(), nullptr);
    if (v.is_array()) {
        const auto& a = v.as_array();
        if (a.size() < least || a.size() > keys.size()) {
            return base::fail(fmt::format("invalid length {}, expected {} with {} elements", a.size(), what, keys.size()));
        }
        for (std::size_t i = 0; i < a.size(); ++i) out[i] = &a[i];
        return out;
    }
    if (!v.is_object()) return base::fail(fmt::format("invalid type: {}, expected {}", v.unexpected(), what));
    for (const auto& [name, value] : v.as_object()) {
        auto it = std::find(keys.begin(), keys.end(), name);
        if (it == keys.end()) continue;
        auto index = static_cast<std::size_t>(it - keys.begin());
        if (out[index]) return base::fail(fmt::format("duplicate field `{}`", name));
        out[index] = &value;
    }
    return out;
}

base::Result<CachedBinding> binding_from_value(const json::Value& v) {
    static constexpr std::string_view keys[] = {"telegram_user_id", "first_name", "username",
                                                "role",             "party_only", "parties"};
    auto f = fields_of(v, keys, 1, "struct CachedBinding");
    if (!f) return base::fail(f.error());
    CachedBinding b;
    if (!(*f)[0]) return base::fail("missing field `telegram_user_id`");
    auto id = signed_integer(*(*f)[0], keys[0]);
    if (!id) return base::fail(id.error());
    b.telegram_user_id = *id;
    for (std::size_t i : {1u, 2u}) {
        if (!(*f)[i]) continue;
        auto t = nullable_text(*(*f)[i], keys[i]);
        if (!t) return base::fail(t.error());
        (i == 1 ? b.first_name : b.username) = std::move(*t);
    }
    if (const auto* role = (*f)[3]; role && !role->is_null()) {
        if (role->is_string() && role->as_string() == "owner") {
            b.role = Role::Owner;
        } else if (role->is_string() && role->as_string() == "guest") {
            b.role = Role::Guest;
        } else {
            return base::fail(fmt::format("`role`: expected \"owner\" or \"guest\", found {}", role->unexpected()));
        }
    }
    if (const auto* p = (*f)[4]) {
        if (!p->is_bool()) return base::fail(fmt::format("`party_only`: expected a boolean, found {}", p->unexpected()));
        b.party_only = p->as_bool();
    }
    if (const auto* p = (*f)[5]) {
        if (!p->is_array()) return base::fail(fmt::format("`parties`: expected a sequence, found {}", p->unexpected()));
        for (const auto& party : p->as_array()) {
            if (!party.is_string()) {
                return base::fail(fmt::format("`parties`: expected a string, found {}", party.unexpected()));
            }
            b.parties.push_back(party.as_string());
        }
    }
    return b;
}

std::string ids_text(const std::vector<std::int64_t>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
    return out + "]";
}

CachedList cached_list(const std::vector<BindingInfo>& list) {
    CachedList out;
    out.reserve(list.size());
    for (const auto& b : list) out.push_back(cached_from(b));
    return out;
}

// The first comparison of the run, told in the log.
void log_first_compare(const AccessCache& cache, const CachedList& list) {
    if (cache.new_device) {
        if (!list.empty()) {
            HLOG_WARN(kTarget,
                      "access: the server lists bindings for a device created at this launch; the window follows the "
                      "server",
                      {"bindings", list.size()});
        } else {
            HLOG_DEBUG(kTarget,
                       "access: the server's first list is empty, as for any new device: the pairing steps shown at "
                       "launch stay");
        }
        return;
    }
    if (!cache.cached) {
        HLOG_DEBUG(kTarget,
                   "access: the server's first list of this run; there was no cache (the loader was shown until now)",
                   {"bindings", list.size()});
        return;
    }
    const CachedList& old = *cache.cached;
    auto find = [](const CachedList& l, std::int64_t id) -> const CachedBinding* {
        for (const auto& b : l) {
            if (b.telegram_user_id == id) return &b;
        }
        return nullptr;
    };
    std::vector<std::int64_t> added, removed, renamed, role_changed;
    for (const auto& b : list) {
        const CachedBinding* was = find(old, b.telegram_user_id);
        if (!was) {
            added.push_back(b.telegram_user_id);
            continue;
        }
        if (was->first_name != b.first_name || was->username != b.username) renamed.push_back(b.telegram_user_id);
        if (was->role != b.role) role_changed.push_back(b.telegram_user_id);
    }
    for (const auto& b : old) {
        if (!find(list, b.telegram_user_id)) removed.push_back(b.telegram_user_id);
    }
    if (added.empty() && removed.empty() && renamed.empty() && role_changed.empty()) {
        HLOG_DEBUG(kTarget, "access: the server's list matches the cache: nothing changes on screen",
                   {"bindings", list.size()});
        return;
    }
    std::string suffix;
    if (!old.empty() && list.empty()) suffix = "; nobody has access now: the card gives way to the steps";
    if (old.empty() && !list.empty()) suffix = "; the steps give way to the card";
    HLOG_DEBUG(kTarget, fmt::format("access: the server's list differs from the cache; the window follows the server{}",
                                    suffix),
               {"cached", old.size()}, {"bindings", list.size()}, {"added", ids_text(added)},
               {"removed", ids_text(removed)}, {"renamed", ids_text(renamed)}, {"role_changed", ids_text(role_changed)});
}

std::int64_t now_ms(const AccessCache& cache) { return static_cast<std::int64_t>(base::unix_ms_now(*cache.clock)); }

base::Result<void> write_file(platform::FileSystem& files, const std::filesystem::path& path, const std::string& text) {
    clear_crashed_writes(files, path);
    const std::filesystem::path tmp = platform::fixed_temporary(path, platform::kTmpSuffix[0]);
    if (auto wrote = platform::write_flushed(files, tmp, text, platform::CreateMode::Fresh); !wrote) {
        (void)files.remove(tmp);
        return base::fail(fmt::format("write {}: {}", tmp.string(), wrote.error().display()));
    }
    if (auto moved = platform::rename_durably(files, tmp, path); !moved) {
        if (auto removed = files.remove(tmp); !removed) {
            HLOG_DEBUG(kTarget, fmt::format("access cache: temporary file not removed: {}", removed.error().display()),
                       {"tmp", tmp.string()});
        }
        return base::fail(fmt::format("replace {}: {}", path.string(), moved.error().display()));
    }
    return {};
}

}  // namespace

void clear_crashed_writes(platform::FileSystem& files, const std::filesystem::path& path) {
    platform::clear_on_first_read(files, path, platform::RecordOwner{kTarget, "access cache", nullptr, platform::kTmpSuffix});
}

base::Result<CachedBinding> read_cached_binding(std::string_view text) {
    auto v = json::parse(text);
    if (!v) return base::fail(v.error().display());
    return binding_from_value(*v);
}

base::Result<CacheFile> read_cache_file(std::string_view text) {
    if (text.size() > kMaxFileBytes) {
        return base::fail(fmt::format("{} bytes, over the limit of {}", text.size(), kMaxFileBytes));
    }
    auto v = json::parse(text);
    if (!v) return base::fail(v.error().display());
    static constexpr std::string_view keys[] = {"version", "device_id", "server_url", "saved_at_ms", "bindings"};
    auto f = fields_of(*v, keys, 5, "struct CacheFile");
    if (!f) return base::fail(f.error());
    for (std::size_t i = 0; i < 5; ++i) {
        if (!(*f)[i]) return base::fail(fmt::format("missing field `{}`", keys[i]));
    }
    CacheFile file;
    const auto& version = *(*f)[0];
    if (!version.is_u64() || version.as_u64() > UINT32_MAX) {
        return base::fail(fmt::format("`version`: expected an unsigned 32-bit integer, found {}", version.unexpected()));
    }
    file.version = static_cast<std::uint32_t>(version.as_u64());
    for (std::size_t i : {1u, 2u}) {
        if (!(*f)[i]->is_string()) {
            return base::fail(fmt::format("`{}`: expected a string, found {}", keys[i], (*f)[i]->unexpected()));
        }
        (i == 1 ? file.device_id : file.server_url) = (*f)[i]->as_string();
    }
    auto saved = signed_integer(*(*f)[3], keys[3]);
    if (!saved) return base::fail(saved.error());
    file.saved_at_ms = *saved;
    if (!(*f)[4]->is_array()) {
        return base::fail(fmt::format("`bindings`: expected a sequence, found {}", (*f)[4]->unexpected()));
    }
    for (const auto& item : (*f)[4]->as_array()) {
        auto b = binding_from_value(item);
        if (!b) return base::fail(b.error().context("a binding"));
        file.bindings.push_back(std::move(*b));
    }
    return file;
}

std::string write_cache_file(const CacheFile& file) {
    json::Writer w(json::Style::Pretty);
    w.begin_object();
    w.member("version", file.version);
    w.member("device_id", file.device_id);
    w.member("server_url", file.server_url);
    w.member("saved_at_ms", file.saved_at_ms);
    w.key("bindings").begin_array();
    for (const auto& b : file.bindings) {
        w.begin_object();
        w.member("telegram_user_id", b.telegram_user_id);
        w.key("first_name");
        b.first_name ? (void)w.string(*b.first_name) : (void)w.null();
        w.key("username");
        b.username ? (void)w.string(*b.username) : (void)w.null();
        if (b.role) w.member("role", *b.role == Role::Owner ? "owner" : "guest");
        if (b.party_only) w.member("party_only", true);
        if (!b.parties.empty()) {
            w.key("parties").begin_array();
            for (const auto& p : b.parties) w.string(p);
            w.end_array();
        }
        w.end_object();
    }
    w.end_array();
    w.end_object();
    return w.take();
}

CachedBinding cached_from(const BindingInfo& b) {
    bool party = b.via && b.via->kind == transport::signaling::BindingVia::Kind::Party;
    return CachedBinding{b.telegram_user_id, b.first_name, b.username, b.role, party, b.parties};
}

BindingInfo binding_from(const CachedBinding& c) {
    BindingInfo b;
    b.telegram_user_id = c.telegram_user_id;
    b.first_name = c.first_name;
    b.username = c.username;
    b.role = c.role;
    if (c.party_only) b.via = transport::signaling::BindingVia{transport::signaling::BindingVia::Kind::Party, {}};
    b.parties = c.parties;
    return b;
}

std::string_view access_source_text(AccessSource source) {
    switch (source) {
        case AccessSource::Server: return "server";
        case AccessSource::Cache: return "cache";
        case AccessSource::NewDevice: return "new_device";
        case AccessSource::Unknown: return "unknown";
    }
    return "unknown";
}

std::optional<CacheWrite> compare_access_lists(AccessCache& cache, const std::vector<BindingInfo>& list, bool heard,
                                               std::string_view from) {
    if (!heard) return std::nullopt;
    CachedList next = cached_list(list);
    std::lock_guard lock(cache.mutex);
    if (!cache.first_compare_done) {
        cache.first_compare_done = true;
        log_first_compare(cache, next);
    }
    const std::optional<CachedList>& baseline = cache.planned ? cache.planned : cache.written;
    if (baseline && *baseline == next) return std::nullopt;
    // A list whose write failed is planned again by the state watcher's writer, not here.
    if (!cache.planned && cache.lost && *cache.lost == next) return std::nullopt;
    if (!cache.path) return std::nullopt;
    std::string why = cache.generation == 0 ? kWhyFirst : kWhyChanged;
    ++cache.generation;
    if (cache.planned) {
        HLOG_DEBUG(kTarget, "access cache: a newer list while a write is going on; the older one is written over or skipped",
                   {"generation", cache.generation}, {"overtaken", cache.planned->size()}, {"bindings", next.size()},
                   {"from", from});
    }
    cache.planned = next;
    return CacheWrite{*cache.path, cache.device_id,   cache.server_url, std::move(next), now_ms(cache),
                      kLayout,     std::string(from), std::move(why),   cache.generation};
}

std::optional<CacheWrite> plan_waiting_write(AccessCache& cache, std::string_view from) {
    if (!cache.path) return std::nullopt;
    std::lock_guard lock(cache.mutex);
    if (!cache.planned) return std::nullopt;
    ++cache.generation;
    HLOG_DEBUG(kTarget, "access cache: a planned write is not done yet; written here and now",
               {"generation", cache.generation}, {"bindings", cache.planned->size()}, {"from", from});
    return CacheWrite{*cache.path, cache.device_id,   cache.server_url, *cache.planned, now_ms(cache),
                      kLayout,     std::string(from), kWhyWaiting,      cache.generation};
}

bool write_access_cache(AccessCache& cache, const CacheWrite& write, std::optional<std::chrono::milliseconds> lock_limit) {
    std::unique_lock<std::timed_mutex> file_lock(cache.write_lock, std::defer_lock);
    if (lock_limit) {
        if (!file_lock.try_lock_for(*lock_limit)) {
            HLOG_WARN(kTarget,
                      "access cache: a write still runs past the exit's wait; this one is not done (the next launch "
                      "shows the list the file holds)",
                      {"limit_ms", static_cast<std::int64_t>(lock_limit->count())}, {"generation", write.generation},
                      {"bindings", write.bindings.size()}, {"from", write.from});
            return false;
        }
    } else {
        file_lock.lock();
    }
    {
        std::lock_guard lock(cache.mutex);
        if (cache.generation != write.generation) {
            HLOG_DEBUG(kTarget, "access cache: write skipped, a newer list was planned after it",
                       {"generation", write.generation}, {"latest", cache.generation},
                       {"bindings", write.bindings.size()}, {"from", write.from});
            return true;
        }
    }
    base::Instant started = cache.clock->now();
    CacheFile file{write.version, write.device_id, write.server_url, write.saved_at_ms, write.bindings};
    auto done = write_file(*cache.files, write.path, write_cache_file(file));
    auto took = cache.clock->now() - started;
    auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    std::lock_guard lock(cache.mutex);
    bool latest = cache.generation == write.generation;
    if (took > std::chrono::seconds(1)) {
        HLOG_WARN(kTarget,
                  fmt::format("access cache: the write was slow (a busy disk or an antivirus); {}",
                              write.from == "exit"
                                  ? "the exit waited for it"
                                  : "on the blocking pool: the window and the state watcher did not wait for it"),
                  {"took_ms", took_ms}, {"from", write.from}, {"path", write.path.string()});
    }
    if (done) {
        std::string was = cache.written ? std::to_string(cache.written->size()) : std::string("none");
        HLOG_DEBUG(kTarget, fmt::format("access cache written: {}", write.why), {"bindings", write.bindings.size()},
                   {"was", was}, {"generation", write.generation}, {"latest", latest}, {"took_ms", took_ms},
                   {"from", write.from}, {"path", write.path.string()});
        if (latest) {
            cache.planned.reset();
            cache.lost.reset();
        }
        cache.written = write.bindings;
    } else {
        HLOG_WARN(kTarget,
                  fmt::format("access cache not written ({}); the next launch shows the list it had before until the "
                              "server answers",
                              done.error().display()),
                  {"bindings", write.bindings.size()}, {"generation", write.generation}, {"latest", latest},
                  {"took_ms", took_ms}, {"from", write.from});
        if (latest) {
            cache.planned.reset();
            cache.lost = write.bindings;
        }
    }
    return true;
}

std::optional<CachedList> previous_bindings(const AccessCache& cache) {
    if (cache.new_device || !cache.cached) return std::nullopt;
    return cache.cached;
}

}  // namespace halvern::app::access_cache
