# Third-party libraries, all from Debian packages. Each becomes an imported target
# so module CMakeLists only name what they link.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
# libcrypto: the keychain's encrypted secret transfer (key agreement, HKDF, AES).
find_package(OpenSSL 3.0 REQUIRED COMPONENTS Crypto)

pkg_check_modules(LIBSECRET REQUIRED IMPORTED_TARGET libsecret-1)
pkg_check_modules(UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
# libpq: the chat proxy service's PostgreSQL store.
pkg_check_modules(LIBPQ REQUIRED IMPORTED_TARGET libpq)

# Boost 1.81 (Debian's libboost1.81-dev, headers only): the one Asio of the tree (the
# core's thread pools, the service's event loops) and Beast for the service's HTTP
# server. Asio's implementation is compiled once, here, instead of in every file that
# includes it.
# BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC: Asio decides between aligned_alloc/free and
# operator new/delete for its handler memory by testing a libstdc++ macro that is only
# defined once a standard header has been read, so a file including Asio first and one
# including it later disagreed, and memory allocated by one was freed the other way
# (ASan: alloc-dealloc-mismatch, found by fuzzing). One choice for every file; operator
# new is aligned enough for Asio's handlers.
find_package(Boost 1.81 REQUIRED CONFIG)
add_library(boost_asio STATIC ${CMAKE_CURRENT_LIST_DIR}/boost_asio.cpp)
target_link_libraries(boost_asio PUBLIC Boost::headers Threads::Threads)
target_compile_definitions(boost_asio PUBLIC BOOST_ASIO_SEPARATE_COMPILATION BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_STD_ALIGNED_ALLOC)

if(HOSHIPAL_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()
