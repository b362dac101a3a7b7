// Boost.Asio's TLS layer is compiled once, here (BOOST_ASIO_SEPARATE_COMPILATION);
// the rest of Asio is compiled in base/runtime.
#include <boost/asio/ssl/impl/src.hpp>
