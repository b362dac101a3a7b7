#include "platform/hotkeys.hpp"

#include <map>
#include <mutex>

namespace halvern::platform::hotkeys {

namespace {

struct PostBook {
    std::mutex mutex;
    std::uint32_t next = 1;
    std::map<std::uint32_t, std::weak_ptr<PostTarget>> targets;
};

PostBook& post_book() {
    static auto* book = new PostBook;  // never destroyed: threads may post at exit
    return *book;
}

}  // namespace

std::uint32_t file_post_target(std::weak_ptr<PostTarget> target) {
    auto& book = post_book();
    std::lock_guard lock(book.mutex);
    std::uint32_t id = book.next++;
    if (id == 0) id = book.next++;
    book.targets[id] = std::move(target);
    return id;
}

void unfile_post_target(std::uint32_t thread_id) {
    auto& book = post_book();
    std::lock_guard lock(book.mutex);
    book.targets.erase(thread_id);
}

std::expected<void, SystemError> post_to_thread(std::uint32_t thread_id, PostKind kind) {
    std::shared_ptr<PostTarget> target;
    {
        auto& book = post_book();
        std::lock_guard lock(book.mutex);
        if (auto it = book.targets.find(thread_id); it != book.targets.end()) target = it->second.lock();
    }
    // ERROR_INVALID_THREAD_ID: the thread has ended, or never had a queue.
    if (!target) return std::unexpected(SystemError{1444, "the thread has no message queue (it has ended)"});
    target->post(kind);
    return {};
}

}  // namespace halvern::platform::hotkeys
