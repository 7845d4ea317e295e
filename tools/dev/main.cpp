#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "base/allocator.h"
#include "harness.h"

namespace dev {

namespace {

struct Entry {
  std::string usage;
  Handler handler;
};

std::map<std::string, Entry>& commands() {
  static std::map<std::string, Entry> table;
  return table;
}

std::map<std::string, std::function<Result(std::string_view, bool, Out)>>& record_readers() {
  static std::map<std::string, std::function<Result(std::string_view, bool, Out)>> table;
  return table;
}

Result read_command(const Args& args, std::string_view input) {
  std::string name;
  bool via_value = false;
  Out out = Out::compact;
  for (const std::string& a : args) {
    if (a == "--via-value") via_value = true;
    else if (a == "--out=compact") out = Out::compact;
    else if (a == "--out=pretty") out = Out::pretty;
    else if (a == "--out=value") out = Out::value;
    else if (a.starts_with("--")) return std::unexpected("unknown option " + a);
    else name = a;
  }
  auto it = record_readers().find(name);
  if (it == record_readers().end()) {
    std::string known;
    for (const auto& [n, _] : record_readers()) known += " " + n;
    return std::unexpected("unknown record '" + name + "'; known:" + known);
  }
  return it->second(input, via_value, out);
}

const Command read_cmd("read", "read <Record> [--via-value] [--out=compact|pretty|value]", read_command);

}  // namespace

Command::Command(std::string name, std::string usage, Handler handler) {
  // Two areas claiming one name would silently lose one of them.
  if (!commands().emplace(name, Entry{std::move(usage), std::move(handler)}).second) {
    std::fprintf(stderr, "vellamor-dev: command '%s' registered twice\n", name.c_str());
    std::abort();
  }
}

void add_record_reader(std::string name, std::function<Result(std::string_view, bool, Out)> reader) {
  record_readers()[std::move(name)] = std::move(reader);
}

}  // namespace dev

namespace {

// All of standard input, read in large blocks: a request of many megabytes
// is not taken a character at a time, and a small one (a password) is not
// kept in a buffer of megabytes for the whole run, which would be counted in
// the peak of every one-shot command measured through here. Input from a
// file is read straight into a buffer of its size, on huge pages when it is
// large: a whole memory's request is not copied into one buffer after
// another as it grows, each on fresh pages.
std::string read_stdin() {
  std::string input;
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const off_t at = ::lseek(STDIN_FILENO, 0, SEEK_CUR);
    if (at >= 0 && at < st.st_size) {
      input.reserve(static_cast<std::size_t>(st.st_size - at));
      base::huge_pages_for(input.data(), input.capacity());
    }
  }
  std::vector<char> block(1 << 16);
  while (true) {
    // Into the room reserved while it lasts, through the block after that.
    const std::size_t room = input.capacity() - input.size();
    if (room >= block.size()) {
      const std::size_t before = input.size();
      input.resize(before + room);
      const std::size_t got = std::fread(input.data() + before, 1, room, stdin);
      input.resize(before + got);
      if (got == 0) break;
      continue;
    }
    const std::size_t got = std::fread(block.data(), 1, block.size(), stdin);
    if (got == 0) break;
    input.append(block.data(), got);
  }
  return input;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does: a one-shot unlock or save is measured through here.
  base::heap_on_huge_pages(argv);
  base::give_back_large_buffers();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto& table = dev::commands();
  if (args.empty() || args[0] == "help" || args[0] == "--help") {
    std::cout << "usage: vellamor-dev <command> [args] < input\n";
    for (const auto& [name, entry] : table) std::cout << "  " << entry.usage << "\n";
    return args.empty() ? 2 : 0;
  }
  auto it = table.find(args[0]);
  if (it == table.end()) {
    std::cerr << "unknown command '" << args[0] << "'\n";
    return 2;
  }
  std::string input;
  if (!it->second.usage.ends_with("(no input)")) input = read_stdin();
  args.erase(args.begin());
  dev::Result result = it->second.handler(args, input);
  if (!result) {
    std::cerr << result.error() << "\n";
    return 1;
  }
  std::cout << *result << "\n";
  return 0;
}
