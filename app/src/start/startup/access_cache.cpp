#include "app/src/start/startup/access_cache.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/time.hpp"
#include "core/state/config/disk.hpp"
#include "platform/env.hpp"
#include "platform/refused_record.hpp"

namespace halvern::app::startup {

namespace {
constexpr std::string_view kAccessCacheTarget = "halvern_app_lib::access_cache";

std::string_view sentence(AccessSource source) {
    switch (source) {
        case AccessSource::Cache:
            return "the list the server sent last time (access-cache.json), until it answers this run";
        case AccessSource::NewDevice:
            return "a new device (config.json written at this launch): nobody can have access yet, no need to wait for "
                   "the server";
        case AccessSource::Server:
        case AccessSource::Unknown: break;
    }
    return "nothing known yet: no answer from the server this run and no cache (a build before it, or no list ever "
           "heard) — the loader";
}


std::optional<std::vector<desktop::CachedBinding>> take_list(const std::filesystem::path& path,
                                                             const AccessCacheInputs& settings, std::int64_t now_ms,
                                                             platform::FileSystem& files) {
    access_cache::clear_crashed_writes(files, path);
    auto text = files.read_at_most(path, access_cache::kMaxFileBytes + 1);
    if (!text) {
        if (text.error().kind == platform::FileErrorKind::NotFound) {
            HLOG_DEBUG(kAccessCacheTarget, "access cache: none on disk (a build before it, a new device, or no list heard yet)",
                       {"path", path.string()});
        } else {
            HLOG_WARN(kAccessCacheTarget, fmt::format("access cache not read: {}; ignored", text.error().display()),
                      {"path", path.string()});
            platform::remove_refused_record(files, path, text.error(), kAccessCacheTarget, "access cache");
        }
        return std::nullopt;
    }
    auto file = access_cache::read_cache_file(*text);
    if (!file) {
        HLOG_WARN(kAccessCacheTarget,
                  fmt::format("access cache unreadable ({}); ignored, and rewritten at the next handshake",
                              file.error().display()),
                  {"path", path.string()});
        return std::nullopt;
    }
    if (file->version != kAccessCacheLayout) {
        HLOG_DEBUG(kAccessCacheTarget, "access cache of another layout; ignored, and rewritten at the next handshake",
                   {"version", file->version}, {"expected", kAccessCacheLayout});
        return std::nullopt;
    }
    if (file->device_id != settings.device_id) {
        HLOG_DEBUG(kAccessCacheTarget, "access cache is another device's (config.json was replaced); ignored",
                   {"cached_for", file->device_id}, {"device_id", settings.device_id});
        return std::nullopt;
    }
    if (file->server_url != settings.server_url) {
        HLOG_DEBUG(kAccessCacheTarget, "access cache is from another server; ignored", {"cached_from", file->server_url},
                   {"server", settings.server_url});
        return std::nullopt;
    }
    // Signed, truncated toward zero: negative when written in the future.
    std::int64_t age_s = (now_ms - file->saved_at_ms) / 1000;
    HLOG_DEBUG(kAccessCacheTarget, "access cache read: the list the server sent last time", {"bindings", file->bindings.size()},
               {"age_s", age_s});
    return std::move(file->bindings);
}

}  // namespace

std::shared_ptr<desktop::AccessCache> load_access_cache(const base::Result<std::filesystem::path>& data_dir,
                                                        const AccessCacheInputs& settings, std::int64_t now_ms,
                                                        platform::FileSystem& files) {
    auto cache = std::make_shared<desktop::AccessCache>();
    cache->device_id = settings.device_id;
    cache->server_url = settings.server_url;
    cache->new_device = settings.new_device;
    if (!data_dir) {
        HLOG_WARN(kAccessCacheTarget, fmt::format("access cache: no data directory ({}); the main view waits for the server's "
                                       "list at every launch",
                                       data_dir.error().display()));
    } else {
        cache->path = *data_dir / kAccessCacheFile;
        cache->cached = take_list(*cache->path, settings, static_cast<std::int64_t>(base::non_negative_ms(now_ms)), files);
    }
    AccessSource source = settings.new_device ? AccessSource::NewDevice
                          : cache->cached     ? AccessSource::Cache
                                              : AccessSource::Unknown;
    HLOG_INFO(kAccessCacheTarget, fmt::format("main view at launch: {}", sentence(source)), {"source", access_cache::access_source_text(source)},
              {"bindings", cache->cached ? cache->cached->size() : 0}, {"new_device", settings.new_device});
    if (cache->cached && settings.new_device) {
        HLOG_WARN(kAccessCacheTarget, "access cache: a list for a device id generated at this launch; ignored");
    }
    cache->written = cache->cached;
    return cache;
}

std::optional<core::config::RecordedDeviceId> device_id_in_access_cache(const std::filesystem::path& data_dir,
                                                                        platform::FileSystem& files) {
    auto text = files.read_at_most(data_dir / kAccessCacheFile, access_cache::kMaxFileBytes + 1);
    if (!text) return std::nullopt;
    auto file = access_cache::read_cache_file(*text);
    if (!file || file->device_id.empty()) return std::nullopt;
    return core::config::RecordedDeviceId{std::move(file->device_id), kAccessCacheFile};
}

base::Result<core::config::Config> read_settings_at_start(const base::Result<std::filesystem::path>& data_dir) {
    if (!data_dir) return base::fail(data_dir.error());
    return core::config::load_config(*data_dir, core::Disk::system(), platform::system_environment(),
                                     [&data_dir] { return device_id_in_access_cache(*data_dir); });
}

}  // namespace halvern::app::startup
