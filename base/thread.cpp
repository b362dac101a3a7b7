/*
 * Starts named threads and keeps an exception from leaving them. Every starter here names the new
 * thread first and then runs the body guarded, so a panic report carries the full name. Reports go
 * to one process-wide hook, or to the log when none is set. The hook is shared under a mutex,
 * while names are per thread and need no lock.
 */
#include "base/thread.hpp"

#include "base/thread_stack.hpp"

#include <limits.h>
#include <pthread.h>

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <system_error>
#include <memory>
#include <mutex>

#include "base/log/log.hpp"

namespace halvern::base {

namespace {

thread_local std::string t_thread_name;

// Never destroyed: a detached thread may panic while the process exits.
std::mutex& hook_mutex() {
    static auto* m = new std::mutex();
    return *m;
}

std::shared_ptr<PanicHook>& hook_slot() {
    static auto* hook = new std::shared_ptr<PanicHook>();
    return *hook;
}

void default_panic(const PanicInfo& info) {
    HLOG_ERROR("halvern", "panic: a thread ended by an uncaught exception", {"thread", info.thread},
               {"message", info.message});
}

}  // namespace

PanicHook set_panic_hook(PanicHook hook) {
    std::lock_guard lock(hook_mutex());
    auto previous = hook_slot();
    // An empty hook is stored as null, which means the default. As an empty one is also what comes
    // back when none was set, passing the returned hook in again restores the earlier state.
    hook_slot() = hook ? std::make_shared<PanicHook>(std::move(hook)) : nullptr;
    return previous ? *previous : PanicHook{};
}

void report_panic(const PanicInfo& info) {
    std::shared_ptr<PanicHook> hook;
    {
        // Only the pointer is copied under the lock. The hook then runs unlocked, so it may call
        // set_panic_hook itself, and the copy keeps it alive if another thread replaces it
        // meanwhile. It can run on several threads at once.
        std::lock_guard lock(hook_mutex());
        hook = hook_slot();
    }
    if (hook) {
        (*hook)(info);
    } else {
        default_panic(info);
    }
}

const std::string& current_thread_name() { return t_thread_name; }

void set_current_thread_name(std::string name) {
    // Linux refuses a longer name outright instead of cutting it, so it is cut here: 15 bytes and
    // the closing zero.
    std::string kernel_name = name.substr(0, 15);
    pthread_setname_np(pthread_self(), kernel_name.c_str());
    t_thread_name = std::move(name);
}

bool run_guarded(const std::function<void()>& body) {
    try {
        body();
        return true;
    } catch (const std::exception& e) {
        // The hook runs inside this handler, so it must not throw: its exception would leave the
        // guard and end the process.
        report_panic({current_thread_name(), e.what()});
    } catch (...) {
        report_panic({current_thread_name(), "unknown exception"});
    }
    return false;
}

std::thread spawn_thread(std::string name, std::function<void()> body) {
    return std::thread([name = std::move(name), body = std::move(body)]() mutable {
        set_current_thread_name(std::move(name));
        run_guarded(body);
    });
}

ThreadStarter detached_thread_starter() {
    return [](std::string name, std::function<void()> body) -> Result<void> {
        try {
            spawn_thread(std::move(name), std::move(body)).detach();
        } catch (const std::system_error& e) {
            // std::thread throws when the system cannot make a thread; callers get that as a
            // failed Result.
            return fail(Error(e.code()));
        }
        return {};
    };
}

ThreadStarter detached_thread_starter(std::size_t stack_bytes) {
    return [stack_bytes](std::string name, std::function<void()> body) -> Result<void> {
        struct Start {
            std::string name;
            std::function<void()> body;
        };
        // pthread_create passes a single pointer, so name and body travel together on the heap.
        // Until the thread exists this function owns them, and each failing return frees them.
        auto start = std::make_unique<Start>(Start{std::move(name), std::move(body)});
        pthread_attr_t attr;
        if (int rc = pthread_attr_init(&attr); rc != 0) return fail(Error(std::error_code(rc, std::system_category())));
        const auto least = static_cast<std::size_t>(PTHREAD_STACK_MIN);
        // A size below the system's minimum would be refused, so a request of 1 byte becomes
        // PTHREAD_STACK_MIN.
        std::size_t size = stack_bytes < least ? least : stack_bytes;
        int rc = pthread_attr_setstacksize(&attr, size);
        if (rc == 0) rc = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t thread;
        if (rc == 0) {
            rc = pthread_create(
                &thread, &attr,
                [](void* raw) -> void* {
                    std::unique_ptr<Start> mine(static_cast<Start*>(raw));
                    set_current_thread_name(std::move(mine->name));
                    run_guarded(mine->body);
                    return nullptr;
                },
                start.get());
        }
        pthread_attr_destroy(&attr);
        // The pthread calls return the error number rather than setting errno. The first failure
        // skips the later steps and ends up here.
        if (rc != 0) return fail(Error(std::error_code(rc, std::system_category())));
        (void)start.release();  // the thread owns it now
        return {};
    };
}

std::size_t spawned_thread_stack_bytes(const char* stack_text) {
    if (!stack_text || !*stack_text) return kDefaultThreadStack;
    std::size_t size = 0;
    const char* end = stack_text + std::strlen(stack_text);
    auto [at, ec] = std::from_chars(stack_text, end, size);
    // The whole text must be digits: "4194304" gives 4 MiB, while "2M" stops before the end, and
    // "0" or a number too large for size_t also gives the default.
    if (ec != std::errc() || at != end || size == 0) return kDefaultThreadStack;
    return size;
}

std::size_t spawned_thread_stack_bytes() {
    // Read once, on the first call; later changes to the environment have no effect.
    static const std::size_t size = spawned_thread_stack_bytes(std::getenv("HALVERN_MIN_STACK"));
    return size;
}

}  // namespace halvern::base
