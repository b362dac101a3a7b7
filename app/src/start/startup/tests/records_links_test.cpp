// Every record the program writes, written by its own writer as a start
// writes it, with a link planted at each name that writer may use for a
// temporary, to a file of the owner's outside the data folder: a fixed name
// before the write, and a name the record writer draws at the moment it is
// drawn (a link there is what an attacker who guessed it would leave). The
// file outside stays byte for byte as it was, the record is a regular file
// of one name, and the link is gone or left alone, never followed. A log
// file with a link or a second name of the owner's file at its own name is
// started afresh. And beside each record, the temporary a write killed two
// minutes ago left is gone once its owner first reads or writes it.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/src/diagnostics/auto/limits_record.hpp"
#include "app/src/ground/access_cache/access_cache.hpp"
#include "app/src/logs/log_file/system_log.hpp"
#include "app/src/owner/toast_identity/identity.hpp"
#include "app/src/start/startup/access_cache.hpp"
#include "app/src/start/startup/log_setup.hpp"
#include "app/src/supervision/supervise/relaunches.hpp"
#include "app/src/updater/state/updates_file.hpp"
#include "app/src/updater/watchdog/daily_log.hpp"
#include "base/log/capture_sink.hpp"
#include "base/random.hpp"
#include "base/testing/eventually.hpp"
#include "core/admission/viewer_keys/list_writes.hpp"
#include "core/state/config/data_dir.hpp"
#include "core/state/config/disk.hpp"
#include "core/state/config/entry_record.hpp"
#include "core/state/config/identity.hpp"
#include "core/state/config/settings_writer.hpp"
#include "core/state/records/agent_events/queue.hpp"
#include "core/state/records/journal/journal.hpp"
#include "core/state/records/journal/writer.hpp"
#include "core/state/records/run_state/run_state.hpp"
#include "game-helper/record/log_file.hpp"
#include "game-helper/record/record.hpp"
#include "platform/app_entry.hpp"
#include "platform/autostart_entry.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/instance_gate.hpp"
#include "platform/registry.hpp"
#include "platform/task_scheduler.hpp"
#include "platform/testing/plants.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace {

// The hand that plants a link at a name the record writer draws
// (".{record}.{uuid}.tmp"), once a record, in the moment before the writer
// makes it: the writer must find the name taken and draw another.
struct PlantingHand {
    std::atomic<bool> armed{false};
    std::mutex mutex;
    std::string root;  // only below it
    std::string target;
    bool second_name = false;  // a hard link, else a symbolic one
    std::set<std::string> records;
    int planted = 0;
};

PlantingHand& hand() {
    static auto* h = new PlantingHand();  // never destroyed: any thread may open a file at exit
    return *h;
}

std::string folder_of_fd(int dirfd) {
    char buf[4096];
    if (dirfd == AT_FDCWD) return ::getcwd(buf, sizeof buf) ? std::string(buf) : std::string();
    const std::string link = "/proc/self/fd/" + std::to_string(dirfd);
    const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

void plant_before_create(int dirfd, const char* path, int flags) {
    PlantingHand& h = hand();
    if (!(flags & O_CREAT) || !h.armed.load()) return;
    std::string full = path;
    if (full.empty()) return;
    if (full[0] != '/') full = folder_of_fd(dirfd) + "/" + full;
    const std::size_t slash = full.rfind('/');
    const std::string name = full.substr(slash + 1);
    // ".{record}.{36 characters of the uuid}.tmp"
    constexpr std::size_t kUuid = 36;
    if (name.size() <= 1 + 1 + kUuid + 4 || name[0] != '.' || !name.ends_with(".tmp") ||
        name[name.size() - 4 - kUuid - 1] != '.') {
        return;
    }
    const std::string record = full.substr(0, slash) + "/" + name.substr(1, name.size() - 1 - 1 - kUuid - 4);
    std::lock_guard lock(h.mutex);
    if (!full.starts_with(h.root + "/") || !h.records.insert(record).second) return;
    if ((h.second_name ? ::link(h.target.c_str(), full.c_str()) : ::symlink(h.target.c_str(), full.c_str())) == 0) {
        ++h.planted;
    }
}

using OpenFn = int (*)(const char*, int, ...);
using OpenAtFn = int (*)(int, const char*, int, ...);

// Whether an open with `flags` was given a mode after them.
bool takes_mode(int flags) { return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE; }

}  // namespace

// Every open of this test program goes through the hand first; unarmed, it
// only passes the call on.
extern "C" int open(const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const auto mode = takes_mode(flags) ? static_cast<mode_t>(va_arg(args, int)) : mode_t{0};
    va_end(args);
    static const auto real = reinterpret_cast<OpenFn>(::dlsym(RTLD_NEXT, "open"));
    plant_before_create(AT_FDCWD, path, flags);
    return real(path, flags, mode);
}

extern "C" int openat(int dirfd, const char* path, int flags, ...) {
    va_list args;
    va_start(args, flags);
    const auto mode = takes_mode(flags) ? static_cast<mode_t>(va_arg(args, int)) : mode_t{0};
    va_end(args);
    static const auto real = reinterpret_cast<OpenAtFn>(::dlsym(RTLD_NEXT, "openat"));
    plant_before_create(dirfd, path, flags);
    return real(dirfd, path, flags, mode);
}

namespace halvern::app::startup::records_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A start's folders under one root: the data folder, the desktop's share and
// configuration folders, the helper's install and the task files.
struct Place {
    platform::TempDir dir{"halvern-records"};
    platform::FakeEnvironment env{{"APPDATA", (dir.path() / "appdata").string()},
                                  {"XDG_DATA_HOME", (dir.path() / "share").string()},
                                  {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                                  {"HOME", (dir.path() / "home").string()}};
    Place() {
        fs::create_directories(data());
        fs::create_directories(helper());
    }
    fs::path root() const { return dir.path(); }
    fs::path data() const { return root() / "appdata" / "Halvern"; }
    fs::path helper() const { return root() / "helper"; }
};

constexpr std::int64_t kNow = 1'800'000'000'000;
constexpr const char* kDevice = "3f2c1d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
constexpr const char* kServer = "wss://api.halvern.app/ws/agent";
constexpr const char* kSeed = "nWGxne/9WmC6hEr0kuwsxERJxWl7MmkZcDusAxyuf2A=";

core::config::Config settings() {
    core::config::Config c;
    c.device_id = kDevice;
    c.server_url = kServer;
    c.name = "PC";
    return c;
}

void write_settings(const Place& p) { ASSERT_TRUE(core::config::write_config(settings(), p.data() / "config.json")); }

// In place, as when another program holds the file: the whole copy beside
// it first, then the file itself.
void write_settings_in_place(const Place& p) {
    platform::write_text(p.data() / "config.json", "{}");
    platform::FaultyFiles held;
    held.hold_rename("config.json", 1000);
    base::ManualClock clock;
    core::Disk disk{&held, &base::system_random(), &clock, [&](base::Duration d) { clock.advance(d); }};
    auto saved = core::config::overwrite_config_in_place(settings(), p.data() / "config.json", disk);
    ASSERT_TRUE(saved) << saved.error().display();
    EXPECT_EQ(*saved, core::config::ConfigSave::InPlace);
}

void write_viewer_keys(const Place& p) {
    namespace vk = core::viewer_keys;
    const auto list = p.data() / "viewer_keys.json";
    auto first = vk::write_list(list, p.data() / "viewer_keys.json.bak", vk::KeyList{}, std::nullopt, false, "first",
                                core::Disk::system());
    ASSERT_TRUE(first);
    vk::KeyList trusted;
    trusted.trusted_devices_mode = true;
    ASSERT_TRUE(vk::write_list(list, p.data() / "viewer_keys.json.bak", trusted, *first, false, "second",
                               core::Disk::system()));
}

void load_identity(const Place& p) {
    core::paths::DataPaths paths{p.env, platform::real_files()};
    base::SeededRandom random(3);
    auto id = core::identity::load_identity(paths, random);
    ASSERT_TRUE(id) << id.error().display();
}

void read_identity(const Place& p) {
    platform::write_text(p.data() / "identity.json", std::string("{\"secret_key\":\"") + kSeed + "\"}");
    ::chmod((p.data() / "identity.json").c_str(), 0600);
    load_identity(p);
}

core::run_state::RunStateHandle open_run_state(const Place& p) {
    core::run_state::RunStateOptions o;
    o.pid = 4242;
    o.start_thread = [](std::string, std::function<void()>) -> base::Result<void> { return {}; };  // runs forever
    core::build_info::BuildInfo build;
    build.version = "1.4.0";
    return core::run_state::open_run_state(p.data(), build, o);
}

// The claim, then the panic's write without the record's lock.
void write_run_state(const Place& p) {
    auto state = open_run_state(p);
    ASSERT_TRUE(state);
    core::run_state::RunStateSlot slot;
    core::run_state::claim_run_state(state, slot);
    core::run_state::write_run_state(*state, state->record, "panic", true, true);
}

void write_agent_events(const Place& p) {
    namespace ae = core::agent_events;
    auto queue = ae::load_agent_event_queue(p.data());
    ASSERT_TRUE(queue);
    ae::QueueSlot slot;
    ae::install_agent_event_queue(queue, slot);
    ASSERT_TRUE(ae::record_agent_event(ae::PcSettingChanged{ae::PcSettingKey::GameOnly, true}, 100, slot));
}

void write_access_cache(const Place& p) {
    access_cache::AccessCache cache;
    cache.device_id = kDevice;
    cache.server_url = kServer;
    cache.path = p.data() / access_cache::kFileName;
    auto write = access_cache::compare_access_lists(cache, {}, true, "state watcher");
    ASSERT_TRUE(write);
    ASSERT_TRUE(access_cache::write_access_cache(cache, *write));
}

void read_access_cache(const Place& p) {
    (void)load_access_cache(p.data(), AccessCacheInputs{kDevice, kServer, false}, kNow, platform::real_files());
}

// An entry appended, then the whole journal rewritten.
void write_journal(const Place& p) {
    namespace j = core::journal;
    auto journal = j::open_journal(p.data() / j::kFileName, kNow);
    j::Entry e;
    e.id = "e1";
    e.kind = j::EntryKind::Granted;
    e.user = 7;
    e.name = "Anna";
    e.at = kNow;
    j::append_journal_event(*journal, e, kNow);
    j::request_journal_rewrite(*journal, "compaction");
    EXPECT_EQ(j::drain_journal(*journal), j::DrainOutcome::Drained);
}

void read_journal(const Place& p) { (void)core::journal::open_journal(p.data() / core::journal::kFileName, kNow); }

void write_entry(const Place& p) {
    auto writer = core::entry::EntryWriter::create(p.data() / "entry.json");
    writer->queue(core::entry::Remember{core::entry::Record{1, kServer, "ru", 1'700'000'000'000, "the address failed"}});
    // Closed, the thread finishes the change and ends.
    writer->close();
    EXPECT_TRUE(base::testing::eventually([&] { return !writer->thread_running(); }));
}

void read_entry(const Place& p) { (void)core::entry::read_entry_record(p.data() / "entry.json"); }

void write_relaunches(const Place& p) {
    ASSERT_TRUE(supervise::write_relaunches(p.data() / "relaunches.json", {1'700'000'000'000}));
}

void write_updates_state(const Place& p) {
    fs::create_directories(p.data() / "updates");
    ASSERT_TRUE(updater::write_updates_file(p.data() / "updates", "state.json",
                                            [] { return std::expected<std::string, std::string>("{}"); }));
}

void write_limits(const Place& p) {
    ASSERT_TRUE(diagnostics::auto_reports::write_limits_file(platform::real_files(),
                                                             p.data() / diagnostics::auto_reports::kLimitsFileName,
                                                             diagnostics::LimiterRecord{}));
}

void write_autostart(const Place& p) {
    auto key = platform::open_autostart_key(*platform::autostart_folder(p.env), platform::AutostartKey::run, true);
    ASSERT_TRUE(key);
    ASSERT_TRUE((*key)->set("Halvern", platform::registry::text_value(platform::autostart_command("/opt/halvern/halvern"))));
}

void write_registry(const Place& p) {
    auto hive = platform::registry::folder_hive(p.root() / "config" / "halvern-registry" / "HKCU");
    auto key = platform::registry::open_hkcu_key_for_write(*hive, "Software\\Halvern");
    ASSERT_TRUE(key);
    ASSERT_TRUE(key->key->set("Paused", platform::registry::text_value("0")));
}

void write_task(const Place& p) {
    platform::TaskDefinition task;
    task.exec_path = "/opt/halvern/halvern-game-helper";
    auto scheduler = platform::file_task_scheduler(p.root() / "tasks", p.root() / "runs");
    ASSERT_TRUE(scheduler->register_task("HalvernHelper", task));
}

// The toast's icon, its registration and its desktop entry, in one go.
void write_toast_identity(const Place& p) {
    auto hive = platform::registry::folder_hive(p.root() / "config" / "halvern-registry" / "HKCU");
    toast_identity::IdentityPorts ports;
    ports.hive = hive.get();
    ports.data_dir = [&] { return base::Result<fs::path>(p.data()); };
    ports.exe_path = [] { return base::Result<fs::path>("/opt/halvern/halvern"); };
    ports.env = &p.env;
    toast_identity::register_toast_identity("com.halvern.agent", "Halvern", ports);
}

::halvern::game_helper::Record helper_record() {
    ::halvern::game_helper::Record r;
    r.helper_sha256 = std::string(64, 'a');
    r.sid = "S-1-22-1-1000";
    r.launch_exe = "C:\\Games\\Launcher.EXE";
    r.window_exe = "C:\\Games\\Foo\\Foo.exe";
    r.window_class = "FooWindow";
    r.run_level = ::halvern::game_helper::RunLevel::Highest;
    r.run_level_why = "manifest asInvoker; no RUNASADMIN layer";
    r.written_ms = 1'700'000'000'000;
    return r;
}

void write_helper_record(const Place& p) { ASSERT_TRUE(::halvern::game_helper::write_record(p.helper(), helper_record())); }
void write_helper_state(const Place& p) { ASSERT_TRUE(::halvern::game_helper::write_state_file(p.helper(), ::halvern::game_helper::StateFile{})); }

void write_system_log(const Place& p) {
    fs::create_directories(p.data() / "logs");
    auto opened = log_file::open_log_for_append(platform::real_files(), p.data() / "logs" / "system.log");
    ASSERT_TRUE(opened) << opened.error().display();
    ASSERT_TRUE(opened->file->write("a line\n"));
}

log::Record watchdog_line() {
    log::Record r;
    r.level = log::Level::Info;
    r.target = "halvern_app_lib::watchdog";
    r.message = "a line";
    r.wall_unix_ms = kNow;
    return r;
}

void write_watchdog_log(const Place& p) {
    fs::create_directories(p.data() / "logs");
    updater::WatchdogDailyLog log(p.data() / "logs");
    log.write(watchdog_line());
}

void write_helper_log(const Place& p) {
    (void)::halvern::game_helper::append_log_line(::halvern::game_helper::helper_log_file(p.helper()), "a line\n");
}

struct Row {
    std::string record;  // under the root
    std::function<void(const Place&)> write;
    // The names its writer gives temporaries beside it, none when the
    // record writer draws them.
    std::vector<std::string> fixed = {};
    // Its owner's first read in a process, when the write would not show
    // the crashed temporary cleared (a fixed name made anew by the write).
    std::function<void(const Place&)> first_read = nullptr;
    // A log: the plant is at the file itself, and it has no temporary.
    bool log = false;
};

const std::string watchdog_log = "appdata/Halvern/logs/" + updater::watchdog_log_name(kNow);

const std::vector<Row>& rows() {
    static const std::vector<Row> all{
        {"appdata/Halvern/config.json", write_settings},
        {"appdata/Halvern/config.json", write_settings_in_place, {".config.json.in-place"}},
        {"appdata/Halvern/viewer_keys.json", write_viewer_keys},
        {"appdata/Halvern/viewer_keys.json.bak", write_viewer_keys},
        {"appdata/Halvern/viewer_keys.mode", write_viewer_keys},
        {"appdata/Halvern/identity.json", load_identity, {"identity.json.tmp"}, read_identity},
        {"appdata/Halvern/run_state.json", write_run_state, {"run_state.json.tmp", "run_state.json.panic.tmp"},
         [](const Place& p) { (void)open_run_state(p); }},
        {"appdata/Halvern/agent_events.json", write_agent_events, {"agent_events.json.tmp"},
         [](const Place& p) { (void)core::agent_events::load_agent_event_queue(p.data()); }},
        {"appdata/Halvern/access-cache.json", write_access_cache, {"access-cache.json.tmp"}, read_access_cache},
        {"appdata/Halvern/connections.jsonl", write_journal, {"connections.jsonl.tmp"}, read_journal},
        {"appdata/Halvern/entry.json", write_entry, {"entry.json.tmp"}, read_entry},
        {"appdata/Halvern/relaunches.json", write_relaunches},
        {"appdata/Halvern/updates/state.json", write_updates_state},
        {"appdata/Halvern/diag_auto.json", write_limits},
        {"appdata/Halvern/icons/notification.png", write_toast_identity},
        {"config/halvern-registry/HKCU/Software/Classes/AppUserModelId/com.halvern.agent", write_toast_identity},
        {"share/applications/com.halvern.agent.desktop", write_toast_identity},
        {"config/halvern-registry/HKCU/Software/Halvern", write_registry},
        {"config/autostart/halvern.desktop", write_autostart},
        {"tasks/HalvernHelper.task", write_task},
        {"helper/record.json", write_helper_record},
        {"helper/state.json", write_helper_state},
        {"appdata/Halvern/logs/system.log", write_system_log, {}, nullptr, true},
        {watchdog_log, write_watchdog_log, {}, nullptr, true},
        {"helper/helper.log", write_helper_log, {}, nullptr, true},
    };
    return all;
}

// The record is a regular file of one name, not a link.
void expect_own_file(const fs::path& record) {
    struct stat st {};
    ASSERT_EQ(::lstat(record.c_str(), &st), 0) << record;
    EXPECT_TRUE(S_ISREG(st.st_mode)) << record << " is not a regular file";
    EXPECT_EQ(st.st_nlink, 1u) << record;
}

TEST(Records, NoRecordOrLogIsWrittenThroughALinkPlantedWhereItsWriterWrites) {
    log::ScopedCapture quiet;
    ASSERT_TRUE(platform::claim_instance());  // this process is the instance: nothing waits
    for (const Row& row : rows()) {
        for (const bool second_name : {false, true}) {
            SCOPED_TRACE(row.record + (row.fixed.empty() ? "" : " by " + row.fixed.back()) +
                         (second_name ? ", a second name planted" : ", a link planted"));
            Place p;
            platform::TempDir elsewhere{"halvern-elsewhere"};
            const fs::path owners = elsewhere.path() / "owners-file";
            const std::string owners_bytes = "the owner's own, which no record may change\n";
            platform::write_text(owners, owners_bytes);
            const fs::path record = p.root() / row.record;
            fs::create_directories(record.parent_path());
            auto plant = [&](const fs::path& at) {
                if (second_name) {
                    fs::create_hard_link(owners, at);
                } else {
                    fs::create_symlink(owners, at);
                }
            };
            for (const auto& name : row.fixed) plant(record.parent_path() / name);
            if (row.log) plant(record);
            {
                PlantingHand& h = hand();
                std::lock_guard lock(h.mutex);
                h.root = p.root().string();
                h.target = owners.string();
                h.second_name = second_name;
                h.records.clear();
                h.planted = 0;
            }
            hand().armed = true;
            row.write(p);
            hand().armed = false;
            EXPECT_EQ(platform::read_text(owners), owners_bytes);
            expect_own_file(record);
            if (row.fixed.empty() && !row.log) {
                std::lock_guard lock(hand().mutex);
                EXPECT_TRUE(hand().records.contains(record.string())) << "no name was drawn beside the record";
            }
        }
    }
}

TEST(Records, ATemporaryAKilledWriteLeftGoesWhereItsOwnerFirstUsesTheRecord) {
    log::ScopedCapture quiet;
    ASSERT_TRUE(platform::claim_instance());
    const auto killed_at = fs::file_time_type::clock::now() - 2min;
    for (const Row& row : rows()) {
        if (row.log || (!row.fixed.empty() && row.fixed[0].ends_with(".in-place"))) continue;
        SCOPED_TRACE(row.record);
        Place p;
        const fs::path record = p.root() / row.record;
        fs::create_directories(record.parent_path());
        std::vector<fs::path> left;
        if (row.fixed.empty()) {
            left.push_back(record.parent_path() /
                           ("." + record.filename().string() + ".0f0e0d0c-0b0a-4908-8706-050403020100.tmp"));
        }
        for (const auto& name : row.fixed) left.push_back(record.parent_path() / name);
        for (const auto& tmp : left) {
            platform::write_text(tmp, "cut short");
            fs::last_write_time(tmp, killed_at);
        }
        (row.first_read ? row.first_read : row.write)(p);
        for (const auto& tmp : left) EXPECT_FALSE(fs::exists(fs::symlink_status(tmp))) << tmp << " is left";
    }
}

// A folder at a fixed temporary's name (another user's where a second uid
// can make it, with a file in it) is moved out of the way: the record is
// written, start after start, and what the folder held stays as it was.
TEST(Records, AFolderAtAFixedTemporaryNeverStopsItsRecord) {
    log::ScopedCapture quiet;
    ASSERT_TRUE(platform::claim_instance());
    for (const Row& row : rows()) {
        for (const auto& name : row.fixed) {
            if (name.ends_with(".in-place")) continue;  // a copy kept beside, not a temporary
            SCOPED_TRACE(row.record + " by " + name);
            Place p;
            const fs::path record = p.root() / row.record;
            fs::create_directories(record.parent_path());
            const fs::path folder = record.parent_path() / name;
            platform::write_text(folder / "theirs", "kept\n");
            if (::geteuid() == 0) {
                ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
                ASSERT_EQ(::chown((folder / "theirs").c_str(), 65534, 65534), 0);
            }
            for (int start = 0; start < 2; ++start) {
                row.write(p);
                expect_own_file(record);
            }
            EXPECT_FALSE(fs::exists(fs::symlink_status(folder)) && fs::is_directory(fs::symlink_status(folder)))
                << "the folder is still in the way";
            bool kept = false;
            for (const auto& e : fs::directory_iterator(record.parent_path())) {
                if (e.path().filename().string().starts_with(name + ".in-the-way-")) {
                    kept = platform::read_text(e.path() / "theirs") == "kept\n";
                }
            }
            EXPECT_TRUE(kept) << "what the folder held is gone";
        }
    }
}

// Every record and log a start reads, read by its own reader as a start
// reads it, in a data folder an older run left 0777, with what another user
// can plant at its name: a link to a file of the owner's outside the data
// folder (0644), a second name of it, another user's file (by a second
// uid), a pipe no one writes to, a folder, another user's folder with a
// file in it, a Unix socket. No read blocks, the file outside keeps its
// bytes and its mode, nothing planted is taken as the record, and what the
// start then does is the record's own damaged case, said in words that
// name what stood there: the record is then written, by its own writer, as
// a file of this user's with one name, and a folder that stood there is
// kept aside whole, as it was.
using platform::plants::Plant;

struct ReadRow {
    std::string record;  // under the data folder
    // Reads it as a start does; gives what it said besides its log lines
    // (an error it returned), and whether it took a record of the plant's.
    std::function<std::pair<std::string, bool>(const Place&)> read;
    // The name is gone after the start (moved aside or removed as a name),
    // so that the record's writer makes its own file there.
    bool name_freed = false;
    // Its writer, as the start writes it next; none where the damaged case
    // stops the start (the identity).
    std::function<void(const Place&)> write = nullptr;
};

const std::vector<ReadRow>& read_rows() {
    static const std::vector<ReadRow> all{
        {"config.json",
         [](const Place& p) -> std::pair<std::string, bool> {
             auto c = read_settings_at_start(base::Result<fs::path>(p.data()));
             if (!c) return {c.error().display(), false};
             return {c->set_aside ? c->set_aside->why : std::string(), c->device_id == kDevice};
         },
         true, [](const Place&) {}},  // written by the reading
        {"identity.json",
         [](const Place& p) -> std::pair<std::string, bool> {
             core::paths::DataPaths paths{p.env, platform::real_files()};
             base::SeededRandom random(3);
             auto id = core::identity::load_identity(paths, random);
             return {id ? std::string() : id.error().display(), id.has_value()};
         }},
        {"access-cache.json",
         [](const Place& p) -> std::pair<std::string, bool> {
             auto cache = load_access_cache(p.data(), AccessCacheInputs{kDevice, kServer, false}, kNow,
                                            platform::real_files());
             return {{}, cache->cached.has_value()};
         },
         true, write_access_cache},
        {"agent_events.json",
         [](const Place& p) -> std::pair<std::string, bool> {
             (void)core::agent_events::load_agent_event_queue(p.data());
             return {{}, false};
         },
         true, write_agent_events},
        {"run_state.json",
         [](const Place& p) -> std::pair<std::string, bool> {
             (void)open_run_state(p);
             return {{}, false};
         },
         true, write_run_state},
        {"connections.jsonl",
         [](const Place& p) -> std::pair<std::string, bool> {
             auto journal = core::journal::open_journal(p.data() / core::journal::kFileName, kNow);
             return {{}, !core::journal::read_journal_view(*journal).finished.empty()};
         },
         false, write_journal},
        {"entry.json",
         [](const Place& p) -> std::pair<std::string, bool> {
             auto read = core::entry::read_entry_record(p.data() / "entry.json");
             return {{}, std::holds_alternative<core::entry::Record>(read)};
         },
         true, write_entry},
        {"logs/system.log",
         [](const Place& p) -> std::pair<std::string, bool> {
             auto note = system_log_start_note(base::Result<fs::path>(p.data() / "logs"));
             return {note.error.value_or(""), !note.tail.empty()};
         },
         false, write_system_log},
    };
    return all;
}

TEST(Records, EveryRecordAStartReadsIsReadOnlyFromAFileOfItsOwn) {
    ASSERT_TRUE(platform::claim_instance());  // this process is the instance: nothing waits
    // Another user's file by a second uid only: the readers read through
    // the machine's file system (the seam is driven in their own tables).
    const Plant plants[] = {Plant::Symlink, Plant::HardLink, Plant::OthersFileBySecondUid, Plant::Pipe,
                            Plant::Folder,  Plant::OthersFolderWithFile, Plant::Socket};
    const std::string theirs = std::string("{\"secret_key\":\"") + kSeed + "\",\"device_id\":\"" + kDevice + "\"}\n";
    for (const ReadRow& row : read_rows()) {
        for (const Plant plant : plants) {
            const std::string said_of = platform::plants::read_refusal(plant);
            SCOPED_TRACE(row.record + ": " + said_of);
            Place p;
            ASSERT_EQ(::chmod(p.data().c_str(), 0777), 0);
            fs::create_directories(p.data() / "logs");
            platform::TempDir elsewhere{"halvern-elsewhere"};
            const fs::path owners = elsewhere.path() / "owners-file";
            platform::write_text(owners, theirs);
            ASSERT_EQ(::chmod(owners.c_str(), 0644), 0);
            const fs::path at = p.data() / row.record;
            if (!platform::plants::plant_at(plant, at, owners, theirs)) continue;  // a second uid needs root
            log::ScopedCapture cap;
            auto read = std::async(std::launch::async, [&] { return row.read(p); });
            if (read.wait_for(60s) != std::future_status::ready) {
                int w = ::open(at.c_str(), O_WRONLY | O_NONBLOCK);  // let the stuck reader go
                if (w >= 0) ::close(w);
                ADD_FAILURE() << "the read blocked";
            }
            auto [returned, took] = read.get();
            EXPECT_FALSE(took) << "a record of the plant's was taken";
            bool said = returned.find(said_of) != std::string::npos;
            for (const auto& r : cap->records()) {
                if (r.level >= log::Level::Warn && r.message.find(said_of) != std::string::npos) said = true;
            }
            EXPECT_TRUE(said) << "nothing said what stood there; returned: " << returned;
            EXPECT_EQ(platform::read_text(owners), theirs);
            EXPECT_EQ(fs::status(owners).permissions() & fs::perms::all, fs::perms(0644));
            if (row.name_freed && fs::exists(fs::symlink_status(at))) {
                // Only what the record's writer made since may stand there.
                expect_own_file(at);
                struct stat st {};
                ASSERT_EQ(::lstat(at.c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, ::geteuid());
            }
            if (!row.write) continue;
            // The record written next, as the start writes it: a file of
            // this user's with one name, whatever stood there.
            {
                log::ScopedCapture quiet;
                row.write(p);
            }
            expect_own_file(at);
            struct stat st {};
            ASSERT_EQ(::lstat(at.c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, ::geteuid()) << "the record is not this user's";
            EXPECT_EQ(platform::read_text(owners), theirs);
            if (plant == Plant::OthersFolderWithFile) {
                bool kept = false;
                for (const auto& e : fs::directory_iterator(at.parent_path())) {
                    const std::string n = e.path().filename().string();
                    if (n != at.filename().string() && n.starts_with(at.filename().string() + ".") &&
                        fs::is_directory(fs::symlink_status(e.path()))) {
                        kept = kept || platform::read_text(e.path() / "theirs") == theirs;
                    }
                }
                EXPECT_TRUE(kept) << "the folder that stood there is not kept aside as it was";
            }
        }
    }
}

}  // namespace
}  // namespace halvern::app::startup::records_test
