#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "platform/clipboard.hpp"

namespace halvern::platform {

struct SimClipboard::State {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<ClipboardMessage> queue;
    bool messages_held = false;
    Faults faults;
    int hold_left = 0;
    std::optional<std::string> holder;
    std::optional<std::u16string> text;
    int other_formats = 0;
    std::uint32_t seq = 1;
    bool open = false;
    int open_attempts = 0;
    int wakes = 0;
    int waiting = 0;

    void push(ClipboardMessage m) {
        queue.push_back(m);
        changed.notify_all();
    }
    void replaced_by_other() {
        ++seq;
        push({ClipboardMessage::Kind::changed, 0});
    }
};

SimClipboard::SimClipboard() : s_(std::make_unique<State>()) {}
SimClipboard::~SimClipboard() = default;

void SimClipboard::set_faults(Faults faults) {
    std::lock_guard lock(s_->mutex);
    s_->faults = std::move(faults);
}

void SimClipboard::hold(int attempts, std::optional<std::string> holder) {
    std::lock_guard lock(s_->mutex);
    s_->hold_left = attempts;
    s_->holder = std::move(holder);
}

void SimClipboard::put_by_other(std::u16string units, int other_formats) {
    std::lock_guard lock(s_->mutex);
    s_->text = std::move(units);
    s_->other_formats = other_formats;
    s_->replaced_by_other();
}

void SimClipboard::put_formats_by_other(int formats) {
    std::lock_guard lock(s_->mutex);
    s_->text.reset();
    s_->other_formats = formats;
    s_->replaced_by_other();
}

void SimClipboard::hold_messages(bool held) {
    std::lock_guard lock(s_->mutex);
    s_->messages_held = held;
    s_->changed.notify_all();
}

void SimClipboard::end_loop(int result) {
    std::lock_guard lock(s_->mutex);
    s_->push({ClipboardMessage::Kind::ended, result});
}

std::optional<std::u16string> SimClipboard::text() const {
    std::lock_guard lock(s_->mutex);
    return s_->text;
}

int SimClipboard::open_attempts() const {
    std::lock_guard lock(s_->mutex);
    return s_->open_attempts;
}

bool SimClipboard::is_open() const {
    std::lock_guard lock(s_->mutex);
    return s_->open;
}

bool SimClipboard::wait_idle() const {
    std::unique_lock lock(s_->mutex);
    return s_->changed.wait_for(lock, std::chrono::seconds(10),
                                [&] { return s_->waiting > 0 && s_->queue.empty(); });
}

int SimClipboard::wakes_posted() const {
    std::lock_guard lock(s_->mutex);
    return s_->wakes;
}

namespace {
ClipboardStep step(const std::optional<std::string>& fault) {
    if (fault) return std::unexpected(*fault);
    return {};
}
}  // namespace

ClipboardStep SimClipboard::create_window() {
    std::lock_guard lock(s_->mutex);
    return step(s_->faults.create_window);
}

ClipboardStep SimClipboard::add_listener() {
    std::lock_guard lock(s_->mutex);
    return step(s_->faults.add_listener);
}

ClipboardMessage SimClipboard::next_message() {
    std::unique_lock lock(s_->mutex);
    ++s_->waiting;
    s_->changed.notify_all();
    s_->changed.wait(lock, [&] { return !s_->messages_held && !s_->queue.empty(); });
    --s_->waiting;
    ClipboardMessage m = s_->queue.front();
    s_->queue.pop_front();
    return m;
}

ClipboardStep SimClipboard::post_wake() {
    std::lock_guard lock(s_->mutex);
    if (s_->faults.post_wake) return std::unexpected(*s_->faults.post_wake);
    ++s_->wakes;
    s_->push({ClipboardMessage::Kind::wake, 0});
    return {};
}

std::uint32_t SimClipboard::sequence_number() {
    std::lock_guard lock(s_->mutex);
    return s_->seq;
}

bool SimClipboard::open(Use) {
    std::lock_guard lock(s_->mutex);
    ++s_->open_attempts;
    if (s_->hold_left != 0) {
        if (s_->hold_left > 0) --s_->hold_left;
        return false;
    }
    s_->open = true;
    return true;
}

std::string SimClipboard::open_error() { return "Access is denied. (0x80070005)"; }

std::optional<std::string> SimClipboard::holder() {
    std::lock_guard lock(s_->mutex);
    return s_->holder;
}

ClipboardStep SimClipboard::close() {
    std::lock_guard lock(s_->mutex);
    s_->open = false;
    return step(s_->faults.close);
}

bool SimClipboard::has_unicode_text() {
    std::lock_guard lock(s_->mutex);
    return s_->text.has_value();
}

int SimClipboard::count_formats() {
    std::lock_guard lock(s_->mutex);
    return s_->other_formats + (s_->text ? 1 : 0);
}

std::expected<ClipboardBlock, std::string> SimClipboard::text_block() {
    std::lock_guard lock(s_->mutex);
    if (s_->faults.text_block) return std::unexpected(*s_->faults.text_block);
    if (!s_->text) return std::unexpected("The handle is invalid. (0x80070006)");
    return ClipboardBlock{s_->text->size() * 2, s_->faults.lock_fails ? nullptr : s_->text->data()};
}

void SimClipboard::unlock_text_block() {}

ClipboardStep SimClipboard::empty() {
    std::lock_guard lock(s_->mutex);
    return step(s_->faults.empty);
}

ClipboardStep SimClipboard::set_text(std::u16string units) {
    std::lock_guard lock(s_->mutex);
    if (s_->faults.set_text) return std::unexpected(*s_->faults.set_text);
    s_->text = std::move(units);
    s_->other_formats = 0;
    ++s_->seq;
    s_->push({ClipboardMessage::Kind::changed, 0});
    return {};
}

}  // namespace halvern::platform
