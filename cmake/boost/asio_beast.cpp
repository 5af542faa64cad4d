// Boost.Asio's and Boost.Beast's own compiled parts, once for the whole build
// (see ZU_BOOST_SEPARATE in the top CMakeLists.txt).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
