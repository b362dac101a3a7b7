// The headless shell: windows are records of their state, nothing is drawn.

#include "platform/shell/backend.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <optional>

namespace halvern::platform::shell {

namespace {

// X gives its resource ids in the low 29 bits: a made-up handle from here
// on can never be taken for a real window of the display the agent runs
// on (the own-window guard compares the two).
std::uint64_t next_handle() {
    // The counter starts above 0x1FFFFFFF, the largest 29-bit id, and is shared by the whole
    // process: the first window gets 0xE0000000, the next 0xE0000001. Being atomic, it gives
    // distinct handles to windows made on different threads.
    static std::atomic<std::uint64_t> next{0xE0000000};
    return next.fetch_add(1);
}

// A window kept as plain fields. Setters change the fields, getters read them back, and the
// scripts in place_ and affinity_script_ decide which calls fail. A text in a place_ error field
// fails its call every time until the script is replaced, whereas the affinity failures are used
// up one by one. Nothing here locks, so callers must not use one window from two threads at once.
class RecordWindow final : public Window {
public:
    // Only the label, visibility and title are taken from the config. Its width and height are
    // not, so geometry() fails until script() has supplied a geometry.
    explicit RecordWindow(const WindowConfig& config)
        : handle_(next_handle()), label_(config.label), visible_(config.visible), title_(config.title) {}
    base::Result<void> set_title(const std::string& title) override {
        // A scripted error returns before the assignment, so the old title stays readable through
        // title().
        if (!place_.title.empty()) return base::fail(place_.title);
        title_ = title;
        return {};
    }
    std::string title() const override { return title_; }
    const std::string& label() const override { return label_; }
    base::Result<void> show() override {
        if (!place_.show.empty()) return base::fail(place_.show);
        visible_ = true;
        // Showing also ends the minimized state; when the call fails by script, neither flag
        // changes.
        minimized_ = false;
        return {};
    }
    base::Result<void> set_frame_shadow(bool on) override {
        // The call is logged before the error check, so a refused call still appears in the log.
        // The raises, sizes and positions are logged the same way.
        place_calls_.shadows.push_back(on);
        if (!place_.shadow.empty()) return base::fail(place_.shadow);
        return {};
    }
    base::Result<void> raise_above() override {
        ++place_calls_.raises;
        if (!place_.raise.empty()) return base::fail(place_.raise);
        return {};
    }
    base::Result<void> hide() override {
        visible_ = false;
        return {};
    }
    base::Result<void> unminimize() override {
        minimized_ = false;
        return {};
    }
    base::Result<void> minimize() override {
        // Visibility is a separate flag: a minimized window still answers true to is_visible()
        // until hide() is called.
        minimized_ = true;
        return {};
    }
    [[nodiscard]] bool minimized() const { return minimized_; }
    base::Result<void> set_focus() override { return {}; }
    base::Result<bool> is_visible() const override { return visible_; }
    // Scripts are stored in call order and not executed; scripts_run() hands back a copy of the
    // list.
    void run_script(const std::string& script) override { scripts_.push_back(script); }
    base::Result<WindowGeometry> geometry() const override {
        if (!geometry_) return base::fail("no geometry scripted");
        return *geometry_;
    }
    base::Result<void> set_min_size(int width, int height) override {
        min_ = {width, height};
        return {};
    }
    void script(const WindowGeometry& g) { geometry_ = g; }
    // The place calls read and change the scripted geometry.
    base::Result<std::optional<MonitorInfo>> current_monitor() const override {
        // A caller can meet three outcomes: a scripted error, a success holding no monitor, or the
        // monitor described by the geometry. The error is tested first, so it wins over
        // on_no_monitor.
        if (!place_.monitor.empty()) return base::fail(place_.monitor);
        if (!geometry_ || place_.on_no_monitor) return std::optional<MonitorInfo>();
        return monitor_of(*geometry_);
    }
    base::Result<std::optional<MonitorInfo>> primary_monitor() const override {
        if (!place_.primary.empty()) return base::fail(place_.primary);
        if (!geometry_ || place_.no_primary) return std::optional<MonitorInfo>();
        return monitor_of(*geometry_);
    }
    base::Result<std::vector<MonitorInfo>> available_monitors() const override {
        if (!place_.monitors.empty()) return base::fail(place_.monitors);
        // A scripted list replaces the one derived from the geometry, even when that list is
        // empty. Without a list there is one monitor if a geometry is set, and none otherwise.
        if (place_.monitor_list) return *place_.monitor_list;
        if (!geometry_) return std::vector<MonitorInfo>();
        return std::vector<MonitorInfo>{monitor_of(*geometry_)};
    }
    base::Result<std::pair<std::int64_t, std::int64_t>> outer_position() const override {
        if (!place_.position.empty()) return base::fail(place_.position);
        if (!geometry_) return base::fail("no geometry scripted");
        return std::pair{geometry_->x, geometry_->y};
    }
    base::Result<std::pair<std::int64_t, std::int64_t>> outer_size() const override {
        if (!place_.outer.empty()) return base::fail(place_.outer);
        if (!geometry_) return base::fail("no geometry scripted");
        return std::pair{geometry_->outer_width, geometry_->outer_height};
    }
    base::Result<std::pair<std::int64_t, std::int64_t>> inner_size() const override {
        if (!place_.inner.empty()) return base::fail(place_.inner);
        // Queued reads come before the geometry, one per call. With two queued sizes, the first
        // two calls return them in order and the third returns the geometry's inner size, so a
        // caller that reads repeatedly can see the size change between reads.
        if (!place_.inner_reads.empty()) {
            auto read = place_.inner_reads.front();
            place_.inner_reads.erase(place_.inner_reads.begin());
            return read;
        }
        if (!geometry_) return base::fail("no geometry scripted");
        return std::pair{geometry_->inner_width, geometry_->inner_height};
    }
    base::Result<void> set_size(double width, double height) override {
        place_calls_.sizes.emplace_back(width, height);
        if (!place_.set_size.empty()) return base::fail(place_.set_size);
        if (geometry_) {
            // The size asked for is logical and the stored one is in pixels: 800 by 600 at scale
            // 1.5 is stored as 1200 by 900. Halves round away from zero.
            auto w = std::llround(width * geometry_->scale);
            auto h = std::llround(height * geometry_->scale);
            // The outer size grows by the same amount as the inner one, which keeps the frame's
            // thickness: inner width 1000 and outer 1016 become 1200 and 1216. This must come
            // before the inner size is overwritten, or the difference would be zero.
            geometry_->outer_width += w - geometry_->inner_width;
            geometry_->outer_height += h - geometry_->inner_height;
            geometry_->inner_width = w;
            geometry_->inner_height = h;
        }
        return {};
    }
    base::Result<void> set_position(std::int64_t x, std::int64_t y) override {
        place_calls_.positions.emplace_back(x, y);
        if (!place_.set_position.empty()) return base::fail(place_.set_position);
        // With no geometry scripted the call is logged and succeeds, but there is no position to
        // move.
        if (geometry_) {
            geometry_->x = x;
            geometry_->y = y;
        }
        return {};
    }
    // Builds the monitor from the fields the geometry carries about it. When no monitor bounds
    // were given, the work area stands for the whole monitor.
    static MonitorInfo monitor_of(const WindowGeometry& g) {
        return MonitorInfo{g.monitor_name,
                           g.work_x,
                           g.work_y,
                           g.work_width,
                           g.work_height,
                           g.monitor_scale,
                           g.monitor_bounds.value_or(PixelRect{g.work_x, g.work_y, g.work_width, g.work_height})};
    }
    // Filled in by create_window() after construction, and called by send_headless_window_event().
    WindowEventSink events_;
    // Mutable because inner_size() is const and still removes the reads it has used.
    mutable HeadlessPlaceScript place_;
    HeadlessPlaceCalls place_calls_;
    base::Result<std::uint64_t> native_handle() const override {
        // A scripted handle takes the place of the generated one, so a test can choose what
        // callers compare against.
        if (affinity_script_.handle) return *affinity_script_.handle;
        return handle_;
    }
    base::Result<CaptureLook> set_display_affinity(std::uint32_t affinity) override {
        affinity_calls_.push_back(affinity);
        // Each call takes one entry, and an empty entry lets its call pass. With the entries ""
        // and "denied", the first call succeeds, the second fails with "denied", and the third
        // succeeds because the queue is empty.
        if (!affinity_script_.set_failures.empty()) {
            std::string error = affinity_script_.set_failures.front();
            affinity_script_.set_failures.erase(affinity_script_.set_failures.begin());
            if (!error.empty()) return base::fail(error);
        }
        // Reached only on success, so after a failure display_affinity() still reports the earlier
        // value.
        affinity_ = affinity;
        return affinity_script_.look;
    }
    base::Result<std::uint32_t> display_affinity() const override { return affinity_; }
    HeadlessAffinityScript affinity_script_;
    std::vector<std::uint32_t> affinity_calls_;
    std::uint32_t affinity_ = kAffinityNone;
    std::optional<WindowGeometry> geometry_;
    std::pair<int, int> min_{0, 0};
    std::vector<std::string> scripts_run() const override { return scripts_; }

private:
    std::uint64_t handle_;
    std::vector<std::string> scripts_;
    std::string label_;
    bool visible_;
    bool minimized_ = false;
    std::string title_;
};

// The tray as a record: its menu, tooltip and icon, each call logged, and
// the scripted errors given in turn.
class RecordTray final : public Tray {
public:
    // The tray owns none of the three: they are members of the backend, which must outlive it.
    // Sharing them lets a test change the script or read the record while the tray is in use.
    RecordTray(std::mutex& mutex, HeadlessTrayRecord& record, HeadlessTrayScript& script)
        : mutex_(mutex), record_(record), script_(script) {}
    const std::string& id() const override { return record_.config.id; }
    base::Result<std::vector<TrayEntry>> items() override {
        std::lock_guard lock(mutex_);
        // The tray calls that go through the script share one order under the lock: log, take the
        // next scripted error, then do the work. A failed call is therefore logged but leaves the
        // menu, tooltip and icon as they were.
        record_.calls.push_back("items");
        if (auto e = next(script_.items)) return base::fail(*e);
        return record_.config.menu;
    }
    base::Result<void> insert(std::size_t position, const TrayEntry& entry) override {
        std::lock_guard lock(mutex_);
        record_.calls.push_back("insert " + std::to_string(position) + " " + entry.id);
        if (auto e = next(script_.insert)) return base::fail(*e);
        auto& menu = record_.config.menu;
        // A position equal to the size appends: in a menu of three, 3 is accepted and 4 fails. The
        // check must precede the insert, since an iterator past the end is undefined behaviour.
        if (position > menu.size()) return base::fail("position " + std::to_string(position) + " past the menu's end");
        menu.insert(menu.begin() + static_cast<std::ptrdiff_t>(position), entry);
        return {};
    }
    base::Result<void> remove(const std::string& id) override {
        std::lock_guard lock(mutex_);
        record_.calls.push_back("remove " + id);
        if (auto e = next(script_.remove)) return base::fail(*e);
        auto& menu = record_.config.menu;
        // Only the first entry with this id is removed; a duplicate further down stays.
        auto it = std::find_if(menu.begin(), menu.end(), [&](const TrayEntry& t) { return t.id == id; });
        if (it == menu.end()) return base::fail(id + " is not in the menu");
        menu.erase(it);
        return {};
    }
    base::Result<void> set_text(const std::string& id, const std::string& text) override {
        std::lock_guard lock(mutex_);
        record_.calls.push_back("text " + id + " " + text);
        if (auto e = next(script_.text)) return base::fail(*e);
        // The loop holds entries by reference, so the text changes in the record itself. It stops
        // at the first match, and an unknown id falls through to the error.
        for (auto& t : record_.config.menu) {
            if (t.id == id) {
                t.text = text;
                return {};
            }
        }
        return base::fail(id + " is not in the menu");
    }
    base::Result<void> set_tooltip(const std::string& tooltip) override {
        std::lock_guard lock(mutex_);
        record_.calls.push_back("tooltip " + tooltip);
        if (auto e = next(script_.tooltip)) return base::fail(*e);
        record_.config.tooltip = tooltip;
        return {};
    }
    base::Result<void> set_icon(const IconImage& image) override {
        std::lock_guard lock(mutex_);
        // The log keeps just the dimensions, such as "icon 32x32"; the image itself goes into the
        // recorded config.
        record_.calls.push_back("icon " + std::to_string(image.width) + "x" + std::to_string(image.height));
        if (auto e = next(script_.icon)) return base::fail(*e);
        record_.config.icon = image;
        return {};
    }

    TrayHost host() override {
        std::lock_guard lock(mutex_);
        return script_.host;
    }

private:
    // Takes the front entry of an error queue; the caller must hold the mutex. An empty queue and
    // an empty entry both mean no error, but the empty entry is used up, so "" followed by "busy"
    // fails the second call.
    static std::optional<std::string> next(std::vector<std::string>& queue) {
        if (queue.empty()) return std::nullopt;
        std::string e = std::move(queue.front());
        queue.erase(queue.begin());
        if (e.empty()) return std::nullopt;
        return e;
    }
    std::mutex& mutex_;
    HeadlessTrayRecord& record_;
    HeadlessTrayScript& script_;
};

// Keeps a single tray record, script and click callback, guarded by one mutex and reached by the
// free functions below. A tray made later overwrites the config and callback, while the log of
// calls carries on.
class HeadlessBackend final : public Backend {
public:
    base::Result<std::unique_ptr<Tray>> create_tray(const TrayConfig& config,
                                                    std::function<void(std::string)> activated) override {
        std::lock_guard lock(mutex);
        // The error serves one attempt: it is cleared before returning, and the record and
        // callback stay untouched, so a retry can succeed.
        if (fail_next) {
            std::string error = std::move(*fail_next);
            fail_next.reset();
            return base::fail(error);
        }
        record.made = true;
        record.config = config;
        // The parameter hides the member of the same name, so the member needs this-> to be
        // reached.
        this->activated = std::move(activated);
        return std::unique_ptr<Tray>(std::make_unique<RecordTray>(mutex, record, script));
    }
    bool tray_present(Tray&) override {
        std::lock_guard lock(mutex);
        // The answer comes from the script alone, whichever tray is passed.
        return !script.gone;
    }
    std::mutex mutex;
    HeadlessTrayRecord record;
    HeadlessTrayScript script;
    std::function<void(std::string)> activated;
    std::optional<std::string> fail_next;

    std::string form() const override { return "headless"; }
    base::Result<void> init() override { return {}; }
    base::Result<std::unique_ptr<Window>> create_window(const WindowConfig& config, WindowEventSink events,
                                                        CommandSink) override {
        auto window = std::make_unique<RecordWindow>(config);
        // The event sink is attached here because the constructor takes only the config. The
        // command sink has no name and is dropped.
        window->events_ = std::move(events);
        return std::unique_ptr<Window>(std::move(window));
    }
};

}  // namespace

HeadlessTrayRecord headless_tray(AppHandle& app) {
    // The cast yields null for any other kind of backend, and the caller then gets a default
    // record. Otherwise the record is copied under the lock, so later tray calls do not alter what
    // was returned.
    auto* backend = dynamic_cast<HeadlessBackend*>(backend_of(app));
    if (!backend) return {};
    std::lock_guard lock(backend->mutex);
    return backend->record;
}

void click_headless_tray(AppHandle& app, const std::string& id) {
    auto* backend = dynamic_cast<HeadlessBackend*>(backend_of(app));
    std::function<void(std::string)> activated;
    if (backend) {
        std::lock_guard lock(backend->mutex);
        // The callback is copied under the lock and run after it is released. A handler that
        // changes the tray takes the same non-recursive mutex and would deadlock if it were still
        // held. It runs on the calling thread, and the id is not looked up in the menu.
        activated = backend->activated;
    }
    if (activated) activated(id);
}

void script_headless_tray(AppHandle& app, HeadlessTrayScript script) {
    if (auto* backend = dynamic_cast<HeadlessBackend*>(backend_of(app))) {
        std::lock_guard lock(backend->mutex);
        // The whole script is replaced, so errors left unused in the old queues are dropped.
        backend->script = std::move(script);
    }
}

void fail_next_headless_tray(AppHandle& app, std::string error) {
    if (auto* backend = dynamic_cast<HeadlessBackend*>(backend_of(app))) {
        std::lock_guard lock(backend->mutex);
        // A second call before the next create_tray() replaces the first error. Unlike in the
        // queues, an empty text still causes a failure, because the optional then holds a value.
        backend->fail_next = std::move(error);
    }
}

void script_headless_geometry(Window& window, const WindowGeometry& geometry) {
    if (auto* record = dynamic_cast<RecordWindow*>(&window)) record->script(geometry);
}

void script_headless_affinity(Window& window, HeadlessAffinityScript script) {
    // Only the script changes; the affinity already set and the log of calls remain.
    if (auto* record = dynamic_cast<RecordWindow*>(&window)) record->affinity_script_ = std::move(script);
}

std::vector<std::uint32_t> headless_affinity_calls(const Window& window) {
    if (const auto* record = dynamic_cast<const RecordWindow*>(&window)) return record->affinity_calls_;
    return {};
}

void send_headless_window_event(Window& window, WindowEvent& event) {
    if (auto* record = dynamic_cast<RecordWindow*>(&window)) {
        // The handler runs on this thread and has finished when the function returns. The test for
        // an empty sink matters because calling an empty std::function throws.
        if (record->events_) record->events_(event);
    }
}

void script_headless_place(Window& window, HeadlessPlaceScript script) {
    // Queued inner reads that were not used go with the old script, while the geometry and the log
    // of place calls stay.
    if (auto* record = dynamic_cast<RecordWindow*>(&window)) record->place_ = std::move(script);
}

HeadlessPlaceCalls headless_place_calls(const Window& window) {
    if (const auto* record = dynamic_cast<const RecordWindow*>(&window)) return record->place_calls_;
    return {};
}

bool headless_minimized(const Window& window) {
    const auto* record = dynamic_cast<const RecordWindow*>(&window);
    return record && record->minimized();
}

std::pair<int, int> headless_min_size(const Window& window) {
    if (const auto* record = dynamic_cast<const RecordWindow*>(&window)) return record->min_;
    // The same pair as for a window whose minimum size was not set, so the result does not tell
    // the two apart.
    return {0, 0};
}

std::unique_ptr<Backend> make_headless_backend() { return std::make_unique<HeadlessBackend>(); }

}  // namespace halvern::platform::shell
