// A shell over a scripted desktop and a real data directory, started as the
// window layer starts it, with the vault created at the cheapest cost.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "desktop/commands.h"
#include "desktop/scripted.h"
#include "desktop/startup.h"
#include "support/idle_clock.h"
#include "support/temp_dir.h"
#include "vault/crypto.h"

namespace desktop_test {

inline constexpr std::string_view password = "correct horse battery staple";
inline const std::string password_args = R"({"password":"correct horse battery staple"})";

struct ShellFixture {
  // Before the shell: its vault service reads the clock when it is built.
  test_support::FakeIdleClock idle;
  test_support::TempDir dir;
  vault::ScopedCreationKdfParams cheap{vault::KdfParams{8192, 1, 1}};
  desktop::ScriptedPlatform platform{dir.path() / "data"};
  desktop::InlineExecutor executor;
  desktop::Shell shell{platform, executor};

  ShellFixture() { EXPECT_TRUE(desktop::setup(shell).has_value()); }

  std::filesystem::path data() const { return dir.path() / "data"; }

  desktop::Reply call(std::string_view name, std::string_view args = "{}") {
    return desktop::invoke(shell, name, args);
  }
  // Runs a command that must succeed and answers its JSON.
  std::string ok(std::string_view name, std::string_view args = "{}") {
    auto reply = call(name, args);
    EXPECT_TRUE(reply.has_value()) << name << ": " << reply.error();
    return reply.value_or("");
  }
  std::string error(std::string_view name, std::string_view args = "{}") {
    auto reply = call(name, args);
    EXPECT_FALSE(reply.has_value()) << name << " answered " << reply.value_or("");
    return reply.has_value() ? "" : reply.error();
  }

  void create() { ok("initialize_vault", password_args); }

  // Every file of the data directory with its bytes.
  std::map<std::string, std::string> files() const {
    std::map<std::string, std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(data())) {
      std::ifstream in(entry.path(), std::ios::binary);
      out[entry.path().filename().string()] = {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    return out;
  }
};

}  // namespace desktop_test
