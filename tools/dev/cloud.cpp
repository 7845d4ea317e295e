// `vellamor-dev cloud <action> ...`: the vendor cloud client.
//
//   cloud request PATH [--token=TOKEN] [--base=URL] [--limit-ms=N]
//       standard input: the request body as JSON, or nothing for none (GET);
//       prints the answer as compact JSON.
//   cloud open-payment [--hosts=H1,H2] [--opener-fails]
//       standard input: the URL text, byte for byte; prints the URL handed to
//       the desktop's handler (nothing is launched).
//
// --base and --hosts stand in for the settings `cloud_base_url` and
// `payment_page_hosts`; --limit-ms for every time limit.
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "cloud/client.h"
#include "cloud/settings.h"
#include "harness.h"

namespace {

constexpr const char* usage =
    "cloud request PATH [--token=T] [--base=URL] [--limit-ms=N] < body | "
    "cloud open-payment [--hosts=H1,H2] [--opener-fails] < url";

std::unexpected<std::string> fail(std::string message) { return std::unexpected(std::move(message)); }

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (true) {
    std::size_t comma = list.find(',', start);
    out.push_back(list.substr(start, comma - start));
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

dev::Result run(const dev::Args& args, std::string_view input) {
  if (args.empty()) return fail(std::string("usage: ") + usage);
  std::optional<std::string> path;
  std::optional<std::string> token;
  std::string base = cloud::base_url();
  std::vector<std::string> hosts = cloud::payment_hosts();
  std::optional<cloud::testing::ScopedTimeLimit> limit;
  bool opener_fails = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("--token=")) token = a.substr(8);
    else if (a.starts_with("--base=")) base = a.substr(7);
    else if (a.starts_with("--hosts=")) hosts = split(a.substr(8));
    else if (a == "--opener-fails") opener_fails = true;
    else if (a.starts_with("--limit-ms=")) {
      long ms = std::strtol(a.c_str() + 11, nullptr, 10);
      if (ms <= 0) return fail("bad " + a);
      limit.emplace(std::chrono::milliseconds(ms));
    } else if (a.starts_with("--")) return fail("unknown option " + a);
    else path = a;
  }
  cloud::testing::ScopedSettings settings(base, hosts);

  if (args[0] == "request") {
    if (!path) return fail(std::string("usage: ") + usage);
    std::optional<base::json::Value> body;
    if (input.find_first_not_of(" \t\r\n") != std::string_view::npos) {
      auto parsed = base::json::parse(input);
      if (!parsed) return fail("body: " + parsed.error());
      body = std::move(*parsed);
    }
    auto answer = cloud::request(*path, body, token ? std::optional<std::string_view>(*token) : std::nullopt);
    if (!answer) return fail(answer.error());
    return base::json::compact(*answer);
  }
  if (args[0] == "open-payment") {
    std::string opened;
    auto done = cloud::open_payment(input, [&](std::string_view url) -> std::expected<void, std::string> {
      opened = url;
      if (opener_fails) return fail("the handler cannot be launched");
      return {};
    });
    if (!done) return fail(done.error());
    return opened;
  }
  return fail("unknown action " + args[0]);
}

const dev::Command command("cloud", usage, run);

}  // namespace
