#pragma once
// The access cache: the last list of the PC's bindings the backend sent,
// kept in `access-cache.json` and in memory so that the main view shows who
// has access before the backend answers in this run. Lists the backend
// sends are compared with what is on disk or on its way there, planned as
// writes numbered by generation (a newer list overtakes an older write) and
// written one at a time through a temporary file, made new at its fixed
// name so that a link found there is never written through.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"
#include "platform/files.hpp"
#include "transport/signaling/messages/server_records.hpp"

namespace halvern::app::access_cache {

using transport::signaling::BindingInfo;
using transport::signaling::Role;

inline constexpr const char* kFileName = "access-cache.json";
inline constexpr std::uint32_t kLayout = 1;
// The most of the file that is read; a longer one is unreadable.
inline constexpr std::size_t kMaxFileBytes = 4u << 20;
// How long the exit waits for a write already running before it gives up
// its own (the next launch then shows the older list).
inline constexpr std::chrono::milliseconds kExitWriteWait{2000};

struct CachedBinding {
    std::int64_t telegram_user_id = 0;
    std::optional<std::string> first_name;
    std::optional<std::string> username;
    std::optional<Role> role;
    bool party_only = false;
    std::vector<std::string> parties;
    friend bool operator==(const CachedBinding&, const CachedBinding&) = default;
};
using CachedList = std::vector<CachedBinding>;

struct CacheFile {
    std::uint32_t version = 0;
    std::string device_id;
    std::string server_url;
    std::int64_t saved_at_ms = 0;
    CachedList bindings;
};

// The file's record, as an object or as an array of its values in key
// order; a binding that cannot be read makes the whole file unreadable.
[[nodiscard]] base::Result<CacheFile> read_cache_file(std::string_view text);
[[nodiscard]] base::Result<CachedBinding> read_cached_binding(std::string_view json);
// Pretty-printed, two-space indent, no final line break.
[[nodiscard]] std::string write_cache_file(const CacheFile& file);

[[nodiscard]] CachedBinding cached_from(const BindingInfo& binding);
[[nodiscard]] BindingInfo binding_from(const CachedBinding& cached);

// What kills of the cache's writes left beside `path` ("access-cache.json.tmp"):
// cleared where the file is first read or written in this process
// (`platform::clear_on_first_read`).
void clear_crashed_writes(platform::FileSystem& files, const std::filesystem::path& path);

// Which list the main view shows.
enum class AccessSource { Server, Cache, NewDevice, Unknown };
[[nodiscard]] std::string_view access_source_text(AccessSource source);

struct AccessCache {
    std::string device_id;
    std::string server_url;
    std::optional<std::filesystem::path> path;  // none: nothing is ever written
    std::optional<CachedList> cached;           // the list read at start
    bool new_device = false;

    // One file write at a time; taken before `mutex`, never while holding it.
    std::timed_mutex write_lock;
    std::mutex mutex;
    // Under `mutex`:
    std::optional<CachedList> written;
    std::optional<CachedList> planned;
    std::optional<CachedList> lost;
    std::uint64_t generation = 0;
    bool first_compare_done = false;
    std::optional<AccessSource> window_source;

    const base::Clock* clock = &base::system_clock();
    platform::FileSystem* files = &platform::real_files();
};

struct CacheWrite {
    std::filesystem::path path;
    std::string device_id;
    std::string server_url;
    CachedList bindings;
    std::int64_t saved_at_ms = 0;
    std::uint32_t version = kLayout;
    std::string from;  // "exit" or "state watcher"
    std::string why;
    std::uint64_t generation = 0;
};

inline constexpr const char* kWhyFirst = "the server's list of this run";
inline constexpr const char* kWhyChanged = "the list changed (a pairing, an unbind, a new owner, or a reconnect's new list)";
inline constexpr const char* kWhyWaiting = "planned before and not written yet";

// The backend's list compared with the cache; a write to run when the list
// differs from what is on disk or on its way there.
[[nodiscard]] std::optional<CacheWrite> compare_access_lists(AccessCache& cache, const std::vector<BindingInfo>& list,
                                                             bool heard, std::string_view from);

// Writes one planned list, unless a newer one overtook it. With a limit,
// gives up (logged, nothing written) when a running write holds the file
// longer; false then.
bool write_access_cache(AccessCache& cache, const CacheWrite& write,
                        std::optional<std::chrono::milliseconds> lock_limit = std::nullopt);

// The waiting planned list as a write of its own (the exit's), or none.
[[nodiscard]] std::optional<CacheWrite> plan_waiting_write(AccessCache& cache, std::string_view from);

// The previous run's list for the agent, or none for a new device or no list.
[[nodiscard]] std::optional<CachedList> previous_bindings(const AccessCache& cache);

}  // namespace halvern::app::access_cache
