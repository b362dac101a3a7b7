#pragma once
// Everything a coroutine of the runtime uses: Asio's awaitable, tasks,
// channels, watch, broadcast, one-shot replies, select, timers and the
// blocking pool.
//
// Time: code that waits with a deadline takes its time from a `Timers&`
// (timers.hpp), never from the system clock directly; tests give it a
// `ManualTimers` (or run it on a `ManualRuntime`) and move the clock.
//
// A trap of g++ 12: an aggregate or a lambda temporary with a non-trivial
// destructor that stands inside a co_await expression is destroyed twice.
// Name it first:
//
//   auto undo = [capture](Capture late) { late.stop(); };        // yes
//   co_await rt::spawn_blocking(pool, "capture-start", start, deadline, std::move(undo));
//
//   co_await tx.send(PeerControl{...});                           // no: aggregate temporary
//   PeerControl msg{...}; co_await tx.send(std::move(msg));       // yes

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/runtime/blocking_pool.hpp"
#include "base/runtime/broadcast.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/interval.hpp"
#include "base/runtime/oneshot.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/task.hpp"
#include "base/runtime/timers.hpp"
#include "base/runtime/watch.hpp"
