#include "platform/hotkeys.hpp"

namespace halvern::platform::hotkeys {

void SimHotkeyDesk::push(QueueMessage message) {
    {
        std::lock_guard lock(mutex);
        waiting.push_back(std::move(message));
    }
    changed.notify_all();
}

void SimHotkeyDesk::wait_idle() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return blocked && waiting.empty(); });
}

namespace {

struct SimPosts final : PostTarget {
    std::shared_ptr<SimHotkeyDesk> desk;
    explicit SimPosts(std::shared_ptr<SimHotkeyDesk> d) : desk(std::move(d)) {}
    void post(PostKind kind) override {
        desk->push({kind == PostKind::Apply ? QueueMessage::Kind::Apply : QueueMessage::Kind::Quit, 0, {}});
    }
};

class SimQueue final : public HotkeyQueue {
public:
    explicit SimQueue(std::shared_ptr<SimHotkeyDesk> desk)
        : desk_(std::move(desk)), posts_(std::make_shared<SimPosts>(desk_)), id_(file_post_target(posts_)) {
        std::lock_guard lock(desk_->mutex);
        desk_->thread_id = id_;
    }
    ~SimQueue() override { unfile_post_target(id_); }

    std::uint32_t thread_id() const override { return id_; }

    std::expected<void, SystemError> register_hotkey(std::uint32_t id, std::uint32_t modifiers,
                                                     std::uint16_t vk) override {
        std::lock_guard lock(desk_->mutex);
        const std::uint32_t plain = modifiers & ~kModNoRepeat;
        if (desk_->held_elsewhere.contains({plain, vk}) || desk_->registered.contains(id)) {
            return std::unexpected(SystemError{kErrorHotkeyAlreadyRegistered, "Hot key is already registered."});
        }
        desk_->registered[id] = {modifiers, vk};
        return {};
    }

    std::expected<void, SystemError> unregister_hotkey(std::uint32_t id) override {
        std::lock_guard lock(desk_->mutex);
        const bool had = desk_->registered.erase(id) > 0;
        if (desk_->unregister_fails || !had) {
            return std::unexpected(SystemError{1419, "Hot key is not registered."});
        }
        return {};
    }

    std::expected<std::uint32_t, SystemError> set_timer(std::chrono::milliseconds period) override {
        std::lock_guard lock(desk_->mutex);
        desk_->timers_set.push_back(period);
        if (desk_->timer_fails) return std::unexpected(SystemError{8, "Not enough memory resources."});
        const std::uint32_t id = desk_->next_timer++;
        desk_->timers_running.insert(id);
        return id;
    }

    std::expected<void, SystemError> kill_timer(std::uint32_t id) override {
        std::lock_guard lock(desk_->mutex);
        desk_->timers_running.erase(id);
        if (desk_->kill_fails) return std::unexpected(SystemError{1402, "Invalid cursor handle."});
        return {};
    }

    QueueMessage get() override {
        std::unique_lock lock(desk_->mutex);
        desk_->blocked = desk_->waiting.empty();
        if (desk_->blocked) desk_->changed.notify_all();
        desk_->changed.wait(lock, [this] { return !desk_->waiting.empty(); });
        desk_->blocked = false;
        QueueMessage m = std::move(desk_->waiting.front());
        desk_->waiting.pop_front();
        ++desk_->taken;
        return m;
    }

private:
    std::shared_ptr<SimHotkeyDesk> desk_;
    std::shared_ptr<SimPosts> posts_;
    std::uint32_t id_;
};

}  // namespace

std::unique_ptr<HotkeyQueue> open_sim_hotkey_queue(std::shared_ptr<SimHotkeyDesk> desk) {
    return std::make_unique<SimQueue>(std::move(desk));
}

}  // namespace halvern::platform::hotkeys
