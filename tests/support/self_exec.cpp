/*
 * Starts the running test binary again as a child that executes one chosen test, and passes that
 * test its arguments through environment variables. The spawning side builds a filtered
 * environment and the descriptor changes before posix_spawn; the child's side reads the variables
 * back and checks that they are meant for the current test.
 */
#include "support/self_exec.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>

#include <cstdlib>
#include <string_view>

extern char** environ;

namespace vyx::test {
namespace {

constexpr std::string_view kTestVar = "VYX_SELF_EXEC";
constexpr std::string_view kArgVar = "VYX_SELF_EXEC_ARG";

std::string arg_var(std::size_t i) { return std::string(kArgVar) + std::to_string(i); }

}  // namespace

pid_t spawn_self_filtered(const std::string& filter, const SelfSpawn& setup) {
  auto added = [&](std::string_view v) {
    for (const auto& e : setup.env) {
      // Compares the name including its '=', so an added PATH=/x replaces PATH but leaves PATHS
      // alone. Each entry must contain an '=': otherwise npos + 1 wraps to 0, and the empty prefix
      // matches every inherited variable.
      if (v.starts_with(e.substr(0, e.find('=') + 1))) return true;
    }
    return false;
  };
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view v = *e;
    // The test variable's name is also the prefix of the argument variables, so this drops both. A
    // child that spawns another would otherwise pass on its own leftover arguments.
    if (v.starts_with("GTEST_") || v.starts_with(kTestVar) || added(v)) continue;
    env.emplace_back(v);
  }
  env.insert(env.end(), setup.env.begin(), setup.env.end());
  std::vector<char*> envp;
  // These pointers refer into the strings of env, which must not change from here until the spawn.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string exe = "/proc/self/exe", filter_arg = "--gtest_filter=" + filter;
  char* argv[] = {exe.data(), filter_arg.data(), nullptr};

  posix_spawn_file_actions_t actions;
  if (::posix_spawn_file_actions_init(&actions) != 0) return -1;
  // The actions run in the child in the order added: closes, then dups, then the /dev/null opens.
  // A descriptor in close can thus no longer be the source of a dup, and a dup onto 1 is
  // overridden.
  for (int fd : setup.close) ::posix_spawn_file_actions_addclose(&actions, fd);
  for (auto [from, to] : setup.dups) ::posix_spawn_file_actions_adddup2(&actions, from, to);
  ::posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  if (setup.quiet_stderr) ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
  ::posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

pid_t spawn_self(const std::string& test, const std::vector<std::string>& args, const std::vector<int>& close_in_child) {
  SelfSpawn setup{.close = close_in_child};
  setup.env.push_back(std::string(kTestVar) + "=" + test);
  for (std::size_t i = 0; i < args.size(); ++i) setup.env.push_back(arg_var(i) + "=" + args[i]);
  return spawn_self_filtered(test, setup);
}

std::optional<std::vector<std::string>> self_exec_args() {
  const char* test = std::getenv(std::string(kTestVar).c_str());
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (test == nullptr || info == nullptr || std::string(info->test_suite_name()) + "." + info->name() != test) {
    return std::nullopt;
  }
  std::vector<std::string> args;
  // Reads upwards from 0 to the first unset variable. An empty argument is kept, since getenv
  // returns null only for an unset one.
  for (std::size_t i = 0;; ++i) {
    const char* a = std::getenv(arg_var(i).c_str());
    if (a == nullptr) return args;
    args.emplace_back(a);
  }
}

}  // namespace vyx::test
