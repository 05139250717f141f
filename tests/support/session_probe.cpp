// A test binary with the main of session tests (hoshipal_session_test_main) and one
// test that says it ran; session_test.cpp starts it inside and outside the session.
#include <gtest/gtest.h>

#include <cstdio>

TEST(SessionProbe, Runs) { std::puts("session probe ran"); }
