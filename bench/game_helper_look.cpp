// One tick's look of the game helper: the two names over /proc (1,000
// extra processes), the game's window among 200 windows and the window in
// front, under Xvfb; against the least such a look must do, a bare readdir
// of /proc and one XQueryTree. Also the walk over what lies above the
// game's window, 1,024 windows, per window.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/sleepers.hpp"
#include "game-helper/supervisor/focus_raise.hpp"
#include "game-helper/windows/desktop_windows.hpp"
#include "platform/process.hpp"
#include "platform/testing/xvfb.hpp"

namespace {

using namespace halvern;

struct Desk {
    std::unique_ptr<platform::Xvfb> server = platform::Xvfb::start("1280x800x24");
    Display* dpy = nullptr;
    std::vector<Window> windows;
    std::unique_ptr<platform::HelperDesktop> desktop;

    explicit Desk(int count) {
        if (!server) return;
        dpy = XOpenDisplay(server->display().c_str());
        Window root = DefaultRootWindow(dpy);
        // The game's window at the bottom, the others over it.
        for (int i = 0; i < count + 1; ++i) {
            Window w = XCreateSimpleWindow(dpy, root, i % 50, i % 40, 640, 480, 0, 0, 0);
            std::string cls = i == 0 ? "BenchGame" : "Other";
            XClassHint hint{cls.data(), cls.data()};
            XSetClassHint(dpy, w, &hint);
            XMapWindow(dpy, w);
            windows.push_back(w);
        }
        long front = static_cast<long>(windows.back());
        XChangeProperty(dpy, root, XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(&front), 1);
        XSync(dpy, False);
        auto d = platform::open_x11_helper_desktop(server->display());
        if (d) desktop = std::move(*d);
    }
    ~Desk() {
        desktop.reset();
        if (dpy) XCloseDisplay(dpy);
    }
};

bench::Sleepers& sleepers() {
    static bench::Sleepers s(1000);
    return s;
}

game_helper::Record bench_record() {
    game_helper::Record r;
    r.launch_exe = "C:\\Games\\Bench\\launcher.exe";
    r.window_exe = "C:\\Games\\Bench\\game.exe";
    r.window_class = "BenchGame";
    return r;
}

void BM_BareReaddirAndQueryTree(benchmark::State& state) {
    sleepers();
    Desk desk(200);
    if (!desk.desktop) return state.SkipWithError("no Xvfb");
    for (auto _ : state) {
        DIR* dir = ::opendir("/proc");
        std::size_t n = 0;
        while (dirent* e = ::readdir(dir)) n += e->d_name[0] != '.';
        ::closedir(dir);
        Window r = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        XQueryTree(desk.dpy, DefaultRootWindow(desk.dpy), &r, &parent, &children, &count);
        if (children) XFree(children);
        benchmark::DoNotOptimize(n + count);
    }
}
BENCHMARK(BM_BareReaddirAndQueryTree)->Unit(benchmark::kMillisecond);

void BM_HelperLook(benchmark::State& state) {
    sleepers();
    Desk desk(200);
    if (!desk.desktop) return state.SkipWithError("no Xvfb");
    auto record = bench_record();
    std::vector<std::uint32_t> game_pids{static_cast<std::uint32_t>(::getpid())};
    const std::string names[] = {"launcher.exe", "game.exe"};
    for (auto _ : state) {
        auto list = platform::list_processes_named(names);
        std::size_t named = list->size();
        desk.desktop->begin_look();
        auto front = desk.desktop->foreground_window().value_or(0);
        auto search = game_helper::windows::find_game_window(*desk.desktop, record, game_pids, front);
        auto kind = game_helper::windows::classify_front(*desk.desktop, game_pids);
        benchmark::DoNotOptimize(named);
        benchmark::DoNotOptimize(search);
        benchmark::DoNotOptimize(kind);
    }
}
BENCHMARK(BM_HelperLook)->Unit(benchmark::kMillisecond);

// The look's two halves alone, to tell where its time goes.
void BM_LookProcessesOnly(benchmark::State& state) {
    sleepers();
    const std::string names[] = {"launcher.exe", "game.exe"};
    for (auto _ : state) benchmark::DoNotOptimize(platform::list_processes_named(names));
}
BENCHMARK(BM_LookProcessesOnly)->Unit(benchmark::kMillisecond);

void BM_LookWindowsOnly(benchmark::State& state) {
    Desk desk(200);
    if (!desk.desktop) return state.SkipWithError("no Xvfb");
    auto record = bench_record();
    std::vector<std::uint32_t> game_pids{static_cast<std::uint32_t>(::getpid())};
    for (auto _ : state) {
        desk.desktop->begin_look();
        auto front = desk.desktop->foreground_window().value_or(0);
        benchmark::DoNotOptimize(game_helper::windows::find_game_window(*desk.desktop, record, game_pids, front));
        benchmark::DoNotOptimize(game_helper::windows::classify_front(*desk.desktop, game_pids));
    }
}
BENCHMARK(BM_LookWindowsOnly)->Unit(benchmark::kMillisecond);

void BM_WindowsAboveGame(benchmark::State& state) {
    Desk desk(1024);
    if (!desk.desktop) return state.SkipWithError("no Xvfb");
    std::vector<std::uint32_t> none;
    for (auto _ : state) {
        desk.desktop->begin_look();  // the stacking and its windows read afresh, as each tick does
        auto above = game_helper::windows_above_game(*desk.desktop, desk.windows.front(), 1, none);
        benchmark::DoNotOptimize(above);
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_WindowsAboveGame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
