// Boost.Asio's TLS parts, once for the whole build (see ZU_BOOST_SEPARATE).
#include <boost/asio/ssl/impl/src.hpp>
