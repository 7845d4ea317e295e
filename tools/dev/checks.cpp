// Subcommands for the shared checks: credential markers, URLs and dates.
// Each reads one JSON string on standard input.
#include "base/json.h"
#include "base/url.h"
#include "domain/checks.h"
#include "harness.h"

namespace {

std::expected<std::string, std::string> input_text(std::string_view input) {
  auto v = base::json::parse(input);
  if (!v) return std::unexpected(v.error());
  if (!v->is_string()) return std::unexpected("expected a JSON string");
  return v->get<std::string>();
}

// Prints true when the check passes, else fails with its message.
dev::Handler check(std::expected<void, std::string> (*rule)(std::string_view)) {
  return [rule](const dev::Args&, std::string_view input) -> dev::Result {
    auto text = input_text(input);
    if (!text) return std::unexpected(text.error());
    auto r = rule(*text);
    if (!r) return std::unexpected(r.error());
    return "true";
  };
}

// Prints {"href","origin","scheme","host","port"}: host null when the URL has
// none, port null when absent or the scheme's default.
dev::Result url(const dev::Args&, std::string_view input) {
  auto text = input_text(input);
  if (!text) return std::unexpected(text.error());
  auto parsed = base::parse_url(*text);
  if (!parsed) return std::unexpected(parsed.error());
  base::json::Value out = base::json::Value::object();
  out["href"] = parsed->href();
  out["origin"] = parsed->origin();
  out["scheme"] = parsed->scheme;
  out["host"] = parsed->host ? base::json::Value(*parsed->host) : base::json::Value(nullptr);
  out["port"] = parsed->port ? base::json::number(*parsed->port) : base::json::Value(nullptr);
  return base::json::compact(out);
}

const dev::Command valid_url_cmd("valid-url", "valid-url  (stdin: \"text\")", check(domain::valid_url));
const dev::Command date_cmd("date", "date  (stdin: \"text\")", check(domain::date));
const dev::Command reject_cmd("reject-credential", "reject-credential  (stdin: \"text\")",
                              check(domain::reject_credential));
const dev::Command url_cmd("url", "url  (stdin: \"text\")", url);

}  // namespace
