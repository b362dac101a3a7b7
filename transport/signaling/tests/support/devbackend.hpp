#pragma once
// The stand-in backend's scripted servers, under the names these tests use.

#include "tools/devbackend/loopback_server.hpp"
#include "tools/devbackend/step_backend.hpp"
#include "tools/devbackend/test_pki.hpp"

namespace halvern::transport::signaling::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using devbackend::Backend;
using devbackend::closed_port;
using devbackend::drain_until_closed;
using devbackend::LoopbackServer;
using devbackend::make_test_pki;
using devbackend::read_request_head;
using devbackend::reset;
using devbackend::ServerWs;
using devbackend::TestPki;

}  // namespace halvern::transport::signaling::testing
