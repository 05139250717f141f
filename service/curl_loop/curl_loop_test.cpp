/*
 * Drives CurlLoop with HTTP transfers against LoopbackResponder instances and checks what the
 * awaiting coroutine gets back. The chat coroutine builds an Easy, awaits perform and copies the
 * outcome into a Result that the test owns, because the Easy dies with the coroutine's frame.
 * Spawned coroutines advance only inside loop.run(), so results are read after it returns.
 */
#include "service/curl_loop/curl_loop.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <thread>
#include <vector>

#include "support/loopback_responder.hpp"

namespace hoshipal::service::curl_loop {
namespace {

namespace asio = boost::asio;
using hoshipal::testing::LoopbackResponder;

struct CurlGlobal : ::testing::Environment {
  void SetUp() override { curl_global_init(CURL_GLOBAL_DEFAULT); }
  void TearDown() override { curl_global_cleanup(); }
};
// Registered during static initialisation, before main runs the tests; googletest takes ownership
// of the object, so it is never deleted here.
const auto* const kCurl = ::testing::AddGlobalTestEnvironment(new CurlGlobal);

// The -1 defaults are values a finished transfer does not report, so a coroutine that never
// completed cannot pass for CURLE_OK or for a reused connection, both of which are 0.
struct Result {
  int code = -1;
  long status = 0;
  std::string body;
  long new_connections = -1;
};

// One chat-shaped POST on the loop; fills `out` when done.
async::Task<void> chat(CurlLoop& curl, std::string url, std::string text, Result& out, long timeout_ms = 0,
                       std::size_t limit = 1 << 20) {
  Easy easy;
  curl_easy_setopt(easy.handle(), CURLOPT_URL, url.c_str());
  easy.add_header("Content-Type: application/json");
  easy.post(R"({"messages":[{"role":"user","content":")" + text + R"("}]})");
  easy.limit_body(limit);
  // Zero leaves curl's own default in place, which is no overall time limit.
  if (timeout_ms > 0) curl_easy_setopt(easy.handle(), CURLOPT_TIMEOUT_MS, timeout_ms);
  out.code = co_await curl.perform(easy);
  out.status = easy.status();
  out.body = easy.body();
  // Counts the connections this transfer had to open: 0 means it ran on a cached one.
  curl_easy_getinfo(easy.handle(), CURLINFO_NUM_CONNECTS, &out.new_connections);
}

TEST(CurlLoop, ManyTransfersAreInFlightAtOnceOnOneThread) {
  LoopbackResponder responder({.held = true});
  asio::io_context loop;
  constexpr int kTransfers = 40;
  std::vector<Result> results(kTransfers);
  {
    CurlLoop curl(loop);
    for (int i = 0; i < kTransfers; ++i) {
      asio::co_spawn(loop, chat(curl, responder.url(), "msg-" + std::to_string(i), results[i]),
                     asio::detached);
    }
    // The answers are held until every request has arrived: a loop that ran the
    // transfers one after another would never get there.
    std::thread releaser([&] {
      // Gives up after 2000 waits of 10 ms, about 20 seconds, and releases anyway, so that missing
      // requests end in failed expectations and not in a hang.
      for (int i = 0; i < 2000 && responder.waiting() < kTransfers; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      responder.release();
    });
    loop.run();  // returns once no transfer is left
    releaser.join();
    EXPECT_EQ(responder.received(), kTransfers);
  }
  for (int i = 0; i < kTransfers; ++i) {
    EXPECT_EQ(results[i].code, CURLE_OK) << i;
    EXPECT_EQ(results[i].status, 200) << i;
    EXPECT_NE(results[i].body.find("\"echo: msg-" + std::to_string(i) + "\""), std::string::npos)
        << results[i].body;
  }
}

TEST(CurlLoop, ConsecutiveTransfersReuseTheConnection) {
  LoopbackResponder responder({});
  asio::io_context loop;
  CurlLoop curl(loop);
  std::vector<Result> results(4);
  asio::co_spawn(
      loop,
      [&]() -> async::Task<void> {
        // Each round makes a new Easy, so a reused connection can only come from the cache of the
        // multi handle inside `curl`.
        for (auto& result : results) co_await chat(curl, responder.url(), "again", result);
      },
      asio::detached);
  loop.run();
  for (const Result& r : results) ASSERT_EQ(r.status, 200);
  EXPECT_EQ(results[0].new_connections, 1);
  for (std::size_t i = 1; i < results.size(); ++i) EXPECT_EQ(results[i].new_connections, 0) << i;
}

TEST(CurlLoop, FailuresComeBackAsTheirCurlCodes) {
  LoopbackResponder held({.held = true});
  LoopbackResponder quick({});
  // A port nothing listens on.
  std::string closed_url;
  {
    // Destroyed at the end of this block, leaving a URL whose port was in use a moment ago.
    LoopbackResponder gone({});
    closed_url = gone.url();
  }
  asio::io_context loop;
  Result refused;
  Result timed_out;
  Result too_long;
  {
    CurlLoop curl(loop);
    asio::co_spawn(loop, chat(curl, closed_url, "x", refused), asio::detached);
    asio::co_spawn(loop, chat(curl, held.url(), "x", timed_out, 300), asio::detached);
    // With a limit of 10 bytes the write callback refuses the first chunk that would exceed it and
    // appends none of that chunk, hence the bound on the body's size below.
    asio::co_spawn(loop, chat(curl, quick.url(), "x", too_long, 0, 10), asio::detached);
    loop.run();
    EXPECT_EQ(curl.running(), 0U);
  }
  // Comes after the loop has ended, so no answer could have reached the transfer before its 300 ms
  // ran out.
  held.release();
  EXPECT_EQ(refused.code, CURLE_COULDNT_CONNECT);
  EXPECT_EQ(timed_out.code, CURLE_OPERATION_TIMEDOUT);
  EXPECT_EQ(too_long.code, CURLE_WRITE_ERROR);
  EXPECT_LE(too_long.body.size(), 10U);
}

}  // namespace
}  // namespace hoshipal::service::curl_loop
