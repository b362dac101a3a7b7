#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "platform/helper_desktop.hpp"

namespace halvern::platform {

namespace {

SystemError no_window() { return SystemError{kErrorInvalidWindowHandle, "Invalid window handle."}; }
SystemError no_process() { return SystemError{87, "The parameter is incorrect."}; }

class SimOpenedProcess final : public OpenedProcess {
public:
    SimOpenedProcess(SimHelperDesktop& desktop, std::uint32_t pid, SimDesktopProcess& p)
        : desktop_(desktop), pid_(pid), started_(p.started) {}
    SimDesktopProcess* current() {
        auto it = desktop_.processes.find(pid_);
        // An open handle keeps its process: a reuse of the pid is another one.
        if (it == desktop_.processes.end() || it->second.started != started_) return nullptr;
        return &it->second;
    }
    std::expected<std::uint32_t, SystemError> session() override {
        auto* p = current();
        if (!p) return 0u;
        if (p->session_error) return std::unexpected(*p->session_error);
        return p->session;
    }
    std::expected<std::string, SystemError> image_path() override {
        auto* p = current();
        if (!p) return std::unexpected(no_process());
        if (p->path_error) return std::unexpected(*p->path_error);
        return p->image;
    }
    std::expected<std::uint64_t, SystemError> started() override {
        auto* p = current();
        if (p && p->start_error) return std::unexpected(*p->start_error);
        return started_;
    }
    bool wait_ended(std::chrono::milliseconds limit) override {
        desktop_.pause(limit);
        auto* p = current();
        return !p || p->ended;
    }
    std::expected<void, SystemError> terminate(std::uint32_t exit_code) override {
        auto* p = current();
        if (!p) return {};
        if (p->terminate_error) return std::unexpected(*p->terminate_error);
        desktop_.done.push_back(fmt::format("terminate {}", pid_));
        if (p->ends_when_terminated) {
            p->ended = true;
            p->exit_code = exit_code;
        }
        return {};
    }
    std::optional<std::uint32_t> exit_code() override {
        auto* p = current();
        return p ? p->exit_code : std::nullopt;
    }

private:
    SimHelperDesktop& desktop_;
    std::uint32_t pid_;
    std::uint64_t started_;
};

}  // namespace

SimDesktopWindow* SimHelperDesktop::find(WindowId w) {
    auto it = std::find_if(windows.begin(), windows.end(), [&](const SimDesktopWindow& x) { return x.id == w; });
    return it == windows.end() ? nullptr : &*it;
}

std::vector<WindowId> SimHelperDesktop::top_level_windows() {
    std::vector<WindowId> out;
    for (const auto& w : windows) out.push_back(w.id);
    return out;
}

std::optional<WindowId> SimHelperDesktop::foreground_window() { return front; }
bool SimHelperDesktop::is_window(WindowId w) { return find(w) != nullptr; }
WindowOwner SimHelperDesktop::window_owner(WindowId w) {
    auto* x = find(w);
    return x ? x->owner : WindowOwner{};
}
bool SimHelperDesktop::visible(WindowId w) {
    auto* x = find(w);
    return x && x->visible;
}
bool SimHelperDesktop::minimized(WindowId w) {
    auto* x = find(w);
    return x && x->minimized;
}
std::string SimHelperDesktop::window_class(WindowId w) {
    auto* x = find(w);
    return x ? bounded_utf8(x->cls, kHelperClassUnits) : std::string();
}
std::string SimHelperDesktop::window_title(WindowId w) {
    auto* x = find(w);
    return x ? bounded_utf8(x->title, kHelperTitleUnits) : std::string();
}
bool SimHelperDesktop::topmost(WindowId w) {
    auto* x = find(w);
    return x && x->topmost;
}
bool SimHelperDesktop::click_through(WindowId w) {
    auto* x = find(w);
    return x && x->click_through;
}
std::expected<WindowRect, SystemError> SimHelperDesktop::frame(WindowId w) {
    auto* x = find(w);
    if (!x) return std::unexpected(no_window());
    return x->frame;
}
std::expected<std::uint32_t, SystemError> SimHelperDesktop::cloaked(WindowId w) {
    auto* x = find(w);
    if (!x) return std::unexpected(no_window());
    return x->cloaked;
}
std::optional<bool> SimHelperDesktop::in_menu(WindowOwner owner) {
    for (const auto& w : windows) {
        if (w.owner.pid == owner.pid && w.menu) return true;
    }
    return false;
}
std::expected<std::optional<WindowId>, SystemError> SimHelperDesktop::window_above(WindowId w) {
    auto it = std::find_if(windows.begin(), windows.end(), [&](const SimDesktopWindow& x) { return x.id == w; });
    if (it == windows.end()) return std::unexpected(no_window());
    if (it == windows.begin()) return std::optional<WindowId>{};
    return std::optional<WindowId>{std::prev(it)->id};
}
bool SimHelperDesktop::hung(WindowId w) {
    auto* x = find(w);
    return x && x->hung;
}

bool SimHelperDesktop::set_foreground(WindowId w) {
    done.push_back(fmt::format("foreground {:#x}", w));
    if (!find(w) || foreground_refused || (foreground_needs_key && !key_went_in)) return false;
    front = w;
    return true;
}

bool SimHelperDesktop::restore(WindowId w) {
    auto* x = find(w);
    if (!x) return false;
    done.push_back(fmt::format("restore {:#x}", w));
    x->minimized = false;
    return true;
}

KeyInsert SimHelperDesktop::send_unassigned_key(bool release_only) {
    ++key_calls;
    unsigned asked = release_only ? 1 : 2;
    unsigned took = key_turn_ < key_inserts.size() ? key_inserts[key_turn_++] : asked;
    took = std::min(took, asked);
    done.push_back(fmt::format("key {} of {}", took, asked));
    if (took == asked) key_went_in = true;
    KeyInsert k{took, {}};
    if (took < asked) k.error = SystemError{5, "Access is denied."};
    return k;
}

std::expected<void, SystemError> SimHelperDesktop::set_window_pos(WindowId w, Placement where) {
    auto* x = find(w);
    if (!x) return std::unexpected(no_window());
    if (x->placement_refused) return std::unexpected(*x->placement_refused);
    static constexpr const char* kNames[] = {"top", "topmost", "notopmost", "below"};
    done.push_back(fmt::format("place {:#x} {}{}", w, kNames[static_cast<int>(where.where)],
                               where.where == InsertAfter::below_window ? fmt::format(" {:#x}", where.window) : ""));
    SimDesktopWindow moved = *x;
    if (where.where == InsertAfter::topmost) moved.topmost = true;
    if (where.where == InsertAfter::notopmost) moved.topmost = false;
    windows.erase(windows.begin() + (x - windows.data()));
    auto at = windows.begin();
    if (where.where == InsertAfter::below_window) {
        auto b = std::find_if(windows.begin(), windows.end(), [&](const auto& y) { return y.id == where.window; });
        at = b == windows.end() ? windows.begin() : std::next(b);
    } else if (where.where != InsertAfter::topmost && !moved.topmost) {
        at = std::find_if(windows.begin(), windows.end(), [](const auto& y) { return !y.topmost; });
    }
    windows.insert(at, moved);
    return {};
}

std::expected<void, SystemError> SimHelperDesktop::post_close(WindowId w) {
    auto* x = find(w);
    if (!x) return std::unexpected(no_window());
    if (x->close_refused) return std::unexpected(*x->close_refused);
    done.push_back(fmt::format("close {:#x}", w));
    return {};
}

std::expected<void, SystemError> SimHelperDesktop::uia_set_focus(WindowId w) {
    if (uia_error) return std::unexpected(*uia_error);
    done.push_back(fmt::format("uia {:#x}", w));
    if (uia_brings_front && find(w)) front = w;
    return {};
}

std::expected<std::uint32_t, SystemError> SimHelperDesktop::process_session(std::uint32_t pid) {
    auto it = processes.find(pid);
    if (it == processes.end() || it->second.ended) return std::unexpected(no_process());
    if (it->second.session_error) return std::unexpected(*it->second.session_error);
    return it->second.session;
}

std::expected<std::string, SystemError> SimHelperDesktop::process_image(std::uint32_t pid) {
    auto it = processes.find(pid);
    if (it == processes.end() || it->second.ended) return std::unexpected(no_process());
    if (it->second.open_error) return std::unexpected(*it->second.open_error);
    if (it->second.path_error) return std::unexpected(*it->second.path_error);
    return it->second.image;
}

std::expected<ProcessFacts, FactFailure> SimHelperDesktop::process_facts(std::uint32_t pid) {
    auto it = processes.find(pid);
    if (it == processes.end() || it->second.ended) return std::unexpected(FactFailure{FactStep::session, no_process()});
    const auto& p = it->second;
    if (p.session_error) return std::unexpected(FactFailure{FactStep::session, *p.session_error});
    if (p.open_error) return std::unexpected(FactFailure{FactStep::open, *p.open_error});
    if (p.path_error) return std::unexpected(FactFailure{FactStep::path, *p.path_error});
    if (p.start_error) return std::unexpected(FactFailure{FactStep::start, *p.start_error});
    return ProcessFacts{p.image, p.started, p.session};
}

ProcessListQuery SimHelperDesktop::query_process_list(std::span<std::byte> buffer) {
    ++list_calls;
    if (list_turn_ < list_answers.size()) return list_answers[list_turn_++];
    std::vector<std::byte> bytes;
    std::size_t last = 0;
    for (const auto& [pid, p] : processes) {
        if (p.ended) continue;
        if (!bytes.empty()) {
            auto next = static_cast<std::uint32_t>(bytes.size() - last);
            std::memcpy(bytes.data() + last, &next, 4);
        }
        last = bytes.size();
        append_process_entry(bytes, pid, p.threads);
    }
    auto size = static_cast<std::uint32_t>(bytes.size());
    if (size > buffer.size()) return ProcessListQuery{static_cast<std::int32_t>(kStatusInfoLengthMismatch), size};
    std::memcpy(buffer.data(), bytes.data(), bytes.size());
    return ProcessListQuery{0, size};
}

std::expected<std::uint32_t, TokenFailure> SimHelperDesktop::token_integrity(
    std::optional<std::uint32_t> pid, std::span<std::byte, kIntegrityBufferSize> buffer) {
    if (!pid) return write_integrity_label(buffer, own_integrity_rid);
    auto it = processes.find(*pid);
    if (it == processes.end()) return std::unexpected(TokenFailure{true, no_process()});
    if (!it->second.integrity_rid) return std::unexpected(it->second.integrity_rid.error());
    return write_integrity_label(buffer, *it->second.integrity_rid);
}

std::expected<std::unique_ptr<OpenedProcess>, SystemError> SimHelperDesktop::open_to_end(std::uint32_t pid) {
    auto it = processes.find(pid);
    if (it == processes.end()) return std::unexpected(no_process());
    if (it->second.open_error) return std::unexpected(*it->second.open_error);
    return std::make_unique<SimOpenedProcess>(*this, pid, it->second);
}

std::expected<WatchedProcess, SpawnFailure> SimHelperDesktop::spawn(const std::string& program, const std::string& folder) {
    done.push_back(fmt::format("spawn {} in {}", program, folder));
    if (spawn_failure) return std::unexpected(*spawn_failure);
    return WatchedProcess(-1, next_pid++);
}

}  // namespace halvern::platform
