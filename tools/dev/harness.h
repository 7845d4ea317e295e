// vellamor-dev: the test-only command-line harness. Every subcommand reads its
// input (JSON) on standard input and prints its result on standard output, or
// the exact message on standard error with exit status 1.
//
// Each area adds its subcommands in a file of its own in this folder, with a
// static `dev::Command` (or `dev::RecordReader` for `read <Record>`).
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"

namespace dev {

using Args = std::vector<std::string>;
using Result = std::expected<std::string, std::string>;
using Handler = std::function<Result(const Args& args, std::string_view input)>;

// Registers subcommand `name`; `usage` is one line for the help text.
struct Command {
  Command(std::string name, std::string usage, Handler handler);
};

// How `read <Record>` prints what it read.
enum class Out { compact, pretty, value };

// Registers a record for `read <Record> [--via-value] [--out=compact|pretty|value]`.
template <class T>
struct RecordReader {
  explicit RecordReader(std::string name);
};

// `invoke --web`: the web command interface (tools/dev/web.cpp).
Result invoke_web(const Args& args, std::string_view input);

void add_record_reader(std::string name, std::function<Result(std::string_view, bool, Out)> reader);

// Reads a value of T from text, or through a dynamic value first.
template <class T>
std::expected<T, std::string> read_input(std::string_view text, bool via_value) {
  if (!via_value) return base::json::from_text<T>(text);
  auto value = base::json::parse(text);
  if (!value) return std::unexpected(value.error());
  return base::json::from_value<T>(std::move(*value));
}

template <class T>
std::string write_output(const T& v, Out out) {
  switch (out) {
    case Out::pretty: return base::json::to_pretty(v);
    case Out::value: return base::json::compact(base::json::to_value(v));
    case Out::compact: break;
  }
  return base::json::to_compact(v);
}

template <class T>
RecordReader<T>::RecordReader(std::string name) {
  add_record_reader(std::move(name), [](std::string_view text, bool via_value, Out out) -> Result {
    auto record = read_input<T>(text, via_value);
    if (!record) return std::unexpected(record.error());
    return write_output(*record, out);
  });
}

}  // namespace dev
