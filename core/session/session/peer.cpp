#include "core/session/session/peer.hpp"

#include <boost/asio/this_coro.hpp>

#include "base/runtime/task.hpp"
#include "transport/webrtc/peer_task.hpp"

namespace halvern::core::session {

namespace {

namespace wr = transport::webrtc;

agent::PeerStage stage_of(std::string_view stage) {
    if (stage == "ice") return agent::PeerStage::Ice;
    if (stage == "dtls") return agent::PeerStage::Dtls;
    if (stage == "connected") return agent::PeerStage::Connected;
    return agent::PeerStage::New;
}

// The session's close watch carried to the peer's own closer: true, or the
// watch gone with the session, closes the peer. The watch only ever turns
// true, so any change closes; its value is not read, as the wake may come
// under the watch's own lock.
base::rt::Awaitable<void> carry_close(base::rt::WatchReceiver<bool> ours, wr::PeerCloser closer) {
    (void)co_await ours.changed();
    closer.close_peer();
}

}  // namespace

void mirror_peer_path(wr::PeerPathSlot& from, agent::SharedPathVerdict& to) {
    std::optional<wr::PeerPath> path;
    {
        std::lock_guard lock(from.mutex);
        path = from.path;
    }
    if (!path) return;
    agent::PeerPathVerdict verdict{stage_of(path->stage),   path->verdict,         path->pair_local_kind,
                                   path->pair_remote_kind,  path->relay_transport, path->dtls_after_ice_ms};
    std::lock_guard lock(to.mutex);
    to.value = std::move(verdict);
}

PeerStarter webrtc_peer_starter(PeerSurroundings s) {
    return [s](std::string offer, PeerOptions options, std::vector<std::string> ice_urls,
               transport::socket::PeerSocket socket, std::uint16_t port) -> base::rt::Awaitable<base::Result<PeerHandle>> {
        const base::rt::Executor executor = co_await boost::asio::this_coro::executor;
        if (s.pool == nullptr) co_return base::fail("no blocking pool for the peer's name lookups");
        wr::PeerEnvironment env{executor, *s.timers, *s.pool, *s.random, *s.timer_book};
        auto built = co_await wr::start_webrtc_peer(env, offer, std::move(socket), port, std::move(ice_urls),
                                                     std::move(options));
        if (!built) co_return base::fail(std::move(built.error()));
        wr::PeerHandles& h = *built;
        auto close = std::make_shared<base::rt::Watch<bool>>(false);
        (void)base::rt::spawn(executor, "peer-close", carry_close(close->subscribe(), std::move(h.closer)));
        auto path = std::make_shared<agent::SharedPathVerdict>();
        auto slot = h.peer_path;
        // Named, not a temporary in the co_return: g++ 12 destroys such
        // aggregate temporaries twice.
        PeerHandle handle{std::move(h.answer),
                          std::move(h.control),
                          std::move(h.events),
                          std::move(h.frames),
                          std::move(close),
                          path,
                          std::move(h.signals),
                          std::move(h.gauges),
                          [slot, path] {
                              if (slot) mirror_peer_path(*slot, *path);
                          },
                          true};
        co_return handle;
    };
}

}  // namespace halvern::core::session
