/*
 * Checks how http::start treats the token's length, a port that is already taken and the thread it
 * serves on. A helper counts this process's threads by name through /proc, so the test can see
 * which servers are still running.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <fstream>
#include <functional>
#include <string>

#include "http/web.h"
#include "raw_client.h"

namespace {

int threads_named(const std::string& name) {
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  while (dirent* e = ::readdir(tasks)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    // A thread that ends after the listing but before this read makes getline fail and is not
    // counted.
    if (std::getline(comm, line) && line == name) ++count;
  }
  ::closedir(tasks);
  return count;
}

// The start-up hook keeps `http::start` as a plain function value.
const std::function<std::expected<desktop::WebHandle, std::string>(desktop::SharedVault, std::string_view,
                                                                   std::string_view, std::string_view)>
    as_hook = http::start;

TEST(Start, TokenLengthAndPort) {
  desktop::AppState state;
  const std::string origin = "http://localhost:5011";
  // 31 is one below the shortest length accepted further down and 513 one above the longest.
  for (std::size_t length : {0u, 31u, 513u})
    EXPECT_EQ(http::start(state.vault, "127.0.0.1:0", std::string(length, 'a'), origin).error(),
              "网页访问口令至少 32 个字符")
        << length;

  // Counted first so that servers left by earlier tests in this process do not matter.
  const int before = threads_named("vellamor-web");
  for (std::size_t length : {32u, 512u}) {
    auto handle = http::start(state.vault, "127.0.0.1:0", std::string(length, 'a'), origin);
    ASSERT_TRUE(handle) << handle.error();
    EXPECT_EQ(handle->token.view(), std::string(length, 'a'));
    EXPECT_NE(handle->port, 0);
    // The server answers on its own thread, named for it.
    test::RawClient c(handle->port);
    c.send("GET /api/runtime HTTP/1.1\r\nHost: localhost:5011\r\n\r\n");
    EXPECT_TRUE(c.read_to_end().starts_with("HTTP/1.1 200 OK\r\n"));

    // Its port is now taken, on either loopback.
    EXPECT_EQ(http::start(state.vault, "127.0.0.1:" + std::to_string(handle->port), std::string(64, 'b'), origin)
                  .error(),
              "网页端口被占用");
  }
  // Both handles are destroyed by now, yet their threads must still run; the refused starts must
  // have added none.
  EXPECT_EQ(threads_named("vellamor-web"), before + 2);
}

}  // namespace
