// Boost.Beast's compiled parts (the HTTP parser, the WebSocket handshake and
// framing helpers, error categories) are compiled once, here
// (BOOST_BEAST_SEPARATE_COMPILATION); every other file sees only their
// declarations.
#include <boost/beast/src.hpp>
