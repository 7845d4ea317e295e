#include "http/router.h"

#include <sodium.h>

#include <utility>

#include "assets/assets.h"
#include "base/json_record.h"
#include "base/json_source.h"
#include "base/url.h"
#include "domain/snapshot_args.h"

namespace http {

namespace {

constexpr std::string_view invoke_path = "/api/invoke";
constexpr std::string_view runtime_path = "/api/runtime";
constexpr std::string_view host_marker = "<html";
constexpr std::string_view host_attribute = "<html data-vellamor-host";

std::string expected_host(std::string_view allowed_origin) {
  auto url = base::parse_url(allowed_origin);
  // No Host header can ever equal a text with a NUL byte, so a broken
  // origin refuses everything rather than accepting an empty Host.
  if (!url || !url->host) return std::string(1, '\0');
  return url->host_with_port();
}

Response static_file(std::string_view path) {
  std::string key = "/index.html";
  if (path != "/") {
    std::size_t first = path.find_first_not_of('/');
    if (first == std::string_view::npos) return text(404, "Not found");
    key = "/";
    key += path.substr(first);
  }
  auto file = assets::find(key);
  if (!file) return text(404, "Not found");

  std::string body(file->text());
  if (key == "/index.html") {
    // The page script tells from this attribute that the local web server,
    // not the window, serves it, and sends its commands here.
    if (auto at = body.find(host_marker); at != std::string::npos)
      body.replace(at, host_marker.size(), host_attribute);
  }
  return Response{200,
                  {{"Content-Type", std::string(file->content_type)},
                   {"Cache-Control", "no-store"},
                   {"Content-Security-Policy", std::string(content_policy)}},
                  std::move(body)};
}

// Every text in a parsed request, a password among them, is overwritten
// before the value is released.
void wipe_strings(base::json::Value& v) {
  if (v.is_string()) {
    base::wipe(v.get_ref<std::string&>());
  } else if (v.is_structured()) {
    for (auto& member : v) wipe_strings(member);
  }
}

// The envelope as the one-pass reader gives it.
struct Envelope {
  base::json::Value command;  // null when absent
  Args args;
};

// Reads the envelope in one pass over the body, a snapshot argument straight
// into its record, without a dynamic value of the whole memory in between.
// None whenever the body is anything but an object read without a fault,
// or a snapshot member does not read as a record (a fault of the memory, a
// key given twice, which a dynamic value would have let the later one win):
// the caller then reads the body as a dynamic value, the way whose answers
// are the contract, so every bad body keeps its message.
std::optional<Envelope> read_in_one_pass(std::string_view body) {
  using base::json::Kind;
  base::json::TextSource source(body);
  if (source.peek() != Kind::object || !source.begin_object()) return std::nullopt;
  Envelope out;
  std::string key;
  for (;;) {
    auto more = source.next_key(key);
    if (!more) return std::nullopt;
    if (!*more) break;
    if (key == "command") {
      if (!source.take_value(out.command)) return std::nullopt;
      continue;
    }
    if (key != "args") {
      base::json::Value ignored;
      if (!source.take_value(ignored)) return std::nullopt;
      continue;
    }
    // A repeated "args" replaces the earlier one, as in a dynamic value.
    out.args = Args{};
    if (source.peek() != Kind::object) {
      if (!source.take_value(out.args.value)) return std::nullopt;
      continue;
    }
    domain::ArgsAhead args;
    if (!domain::read_args_ahead(source, args)) return std::nullopt;
    out.args.value = std::move(args.value);
    out.args.snapshot = std::move(args.snapshot);
  }
  if (!source.finish()) return std::nullopt;
  return out;
}

}  // namespace

Response reply(const base::json::Value& value) {
  return Response{200,
                  {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}},
                  base::json::compact(value)};
}

void Data::append_compact(std::string& out) const {
  if (value_) base::json::append_compact(out, *value_);
  else out += text_;
}

base::json::Value Data::value() const {
  if (value_) return *value_;
  return base::json::parse(text_).value_or(base::json::Value());
}

Response envelope(std::expected<Data, std::string>&& result) {
  // The members in byte order of their keys, as a dynamic object writes them.
  std::string body;
  if (result) {
    constexpr std::string_view before = R"({"data":)", after = R"(,"ok":true})";
    if (auto text = std::move(*result).take_written()) {
      // A whole memory is some 20 MB: framed where it lies, not copied.
      body = std::move(*text);
      body.reserve(body.size() + before.size() + after.size());
      body.insert(0, before);
    } else {
      body = before;
      result->append_compact(body);
    }
    body += after;
  } else {
    body = R"({"error":)";
    base::json::append_compact(body, base::json::Value(result.error()));
    body += R"(,"ok":false})";
  }
  return Response{200, {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}}, std::move(body)};
}

Router::Router(std::string_view allowed_origin, std::string_view token, Dispatch dispatch)
    : expected_host_(expected_host(allowed_origin)), allowed_origin_(allowed_origin), dispatch_(std::move(dispatch)) {
  bearer_.reserve(7 + token.size());
  bearer_.append("Bearer ");
  bearer_.append(token);
}

bool Router::authorised(const RequestHead& head) const {
  std::string_view given = head.header("Authorization").value_or("");
  // The length is no secret (the token's is fixed); the bytes are compared in
  // constant time so the answer's timing tells nothing about a near miss.
  return given.size() == bearer_.size() && sodium_memcmp(given.data(), bearer_.data(), given.size()) == 0;
}

std::variant<Response, Router::ReadBody> Router::route(const RequestHead& head) const {
  if (head.header("Host").value_or("") != expected_host_) return text(403, "Forbidden");
  if (auto origin = head.header("Origin"); origin && *origin != allowed_origin_) return text(403, "Forbidden");

  std::string_view path = head.target;
  path = path.substr(0, path.find('?'));
  if (path == invoke_path && head.method == "POST") {
    if (!authorised(head)) return text(401, "Unauthorized");
    return ReadBody{};
  }
  if (path == runtime_path) {
    // Written in this key order, which is also byte order.
    return reply(base::json::Value{{"persistent", true}, {"platform", "web"}});
  }
  if (head.method != "GET") return text(405, "Method not allowed");
  return static_file(path);
}

Response Router::invoke(std::optional<std::string_view> body) const {
  if (!body || body->size() > max_body) return envelope(std::unexpected(std::string(msg::body_too_large)));
  auto read = read_in_one_pass(*body);
  if (!read) {
    auto value = base::json::parse(*body);
    if (!value) return envelope(std::unexpected(std::string(msg::bad_envelope)));
    if (!value->is_object()) return envelope(std::unexpected(std::string(msg::no_command)));
    read.emplace();
    if (auto command = value->find("command"); command != value->end()) read->command = std::move(*command);
    if (auto args = value->find("args"); args != value->end()) read->args.value = std::move(*args);
    wipe_strings(*value);
  }
  if (!read->command.is_string()) {
    wipe_strings(read->args.value);
    return envelope(std::unexpected(std::string(msg::no_command)));
  }
  Response answer = envelope(dispatch_(read->command.get<std::string>(), read->args));
  wipe_strings(read->args.value);
  return answer;
}

Response Router::answer(const RequestHead& head, std::string_view body) const {
  auto routed = route(head);
  if (auto* response = std::get_if<Response>(&routed)) return std::move(*response);
  return invoke(body);
}

}  // namespace http
