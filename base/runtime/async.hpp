#pragma once
// Everything a coroutine of the runtime uses: Asio's awaitable, tasks,
// channels, watch, broadcast, one-shot replies, select, timers and the
// blocking pool.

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
