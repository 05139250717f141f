// Asio's implementation, compiled once for every target that links boost_asio
// (BOOST_ASIO_SEPARATE_COMPILATION keeps it out of the including files).
#include <boost/asio/impl/src.hpp>
