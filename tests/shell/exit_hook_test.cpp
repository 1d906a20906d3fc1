// The exit hook over the registry of running bridge servers, with real child processes.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/windowed.h"
#include "bridge/servers.h"

namespace {

core::Child start_server_stand_in() {
  core::Command command;
  command.program = "sleep";
  command.args = {"600"};
  auto child = core::spawn(command);
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

// True while the pid names a process that has not been reaped (a zombie still counts).
bool exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// True when the pid is still our child, i.e. nobody has reaped it yet.
bool unreaped(pid_t pid) {
  // WNOWAIT leaves an exited child waitable, so this check never reaps it itself, and WNOHANG
  // keeps it from blocking on a child that still runs. Once someone has reaped the pid, waitid
  // fails.
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
}

// ASSERT_TRUE in a void helper returns only from the helper. With a broken lock nothing is added,
// yet the calling test goes on.
void register_server(const std::string& id, core::Child child, std::uint16_t port) {
  auto servers = bridge::bridge_servers().lock();
  ASSERT_TRUE(servers);
  (*servers)->emplace(id, bridge::BridgeServer{std::move(child), port});
}

std::size_t registered() {
  // Reports zero when the lock is broken, the same as an empty registry.
  auto servers = bridge::bridge_servers().lock();
  return servers ? (*servers)->size() : 0;
}

shell::App& app() {
  // One App on the root folder serves every test of the file; the hook receives it only as an
  // argument.
  static shell::App instance(std::filesystem::path("/"));
  return instance;
}

// The ready event must leave both the registered server and its process alone. Only the exit event
// that follows empties the registry.
TEST(ExitHook, IgnoresEveryEventButExit) {
  auto child = start_server_stand_in();
  const pid_t pid = child.pid();
  register_server("chatterbox", std::move(child), 41000);
  app::stop_bridges_on_exit(app(), shell::RunEvent::ready);
  EXPECT_EQ(registered(), 1u);
  EXPECT_TRUE(exists(pid));
  app::stop_bridges_on_exit(app(), shell::RunEvent::exit);
  EXPECT_EQ(registered(), 0u);
}

TEST(ExitHook, KillsAndReapsEveryRegisteredServerAndLeavesTheRegistryUsable) {
  auto first = start_server_stand_in();
  auto second = start_server_stand_in();
  const pid_t pids[] = {first.pid(), second.pid()};
  register_server("chatterbox", std::move(first), 41001);
  register_server("qwen3", std::move(second), 41002);
  app::stop_bridges_on_exit(app(), shell::RunEvent::exit);
  for (const pid_t pid : pids) {
    SCOPED_TRACE(pid);
    // Each server must be both killed (kill(pid, 0) fails) and reaped, so that no zombie is left.
    EXPECT_FALSE(unreaped(pid)) << "the server was not reaped";
    EXPECT_FALSE(exists(pid)) << "the server still runs";
  }
  EXPECT_EQ(registered(), 0u);
  // A second exit on the now empty registry does nothing, and the registration after it shows the
  // registry still accepts servers.
  app::stop_bridges_on_exit(app(), shell::RunEvent::exit);  // an empty registry is fine
  register_server("spark", start_server_stand_in(), 41003);
  EXPECT_EQ(registered(), 1u);
  app::stop_bridges_on_exit(app(), shell::RunEvent::exit);
  EXPECT_EQ(registered(), 0u);
}

TEST(ExitHook, WaitsForAServerStartThatHoldsTheRegistryAndThenStopsThatServer) {
  pid_t started = -1;
  std::atomic<bool> holding{false};
  // The thread takes the registry lock and holds it for 300 ms before adding a server. The hook,
  // called meanwhile, has to block on the lock and then stop the server that arrived while it
  // waited.
  std::thread start([&] {
    auto servers = bridge::bridge_servers().lock();
    holding = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto child = start_server_stand_in();
    started = child.pid();
    (*servers)->emplace("omnivoice", bridge::BridgeServer{std::move(child), 41004});
  });
  while (!holding) std::this_thread::yield();
  app::stop_bridges_on_exit(app(), shell::RunEvent::exit);
  start.join();
  // started is written by the thread before join returns, so it is safe to read here.
  ASSERT_GT(started, 0);
  EXPECT_FALSE(unreaped(started));
  EXPECT_EQ(registered(), 0u);
}

TEST(ExitHook, StopsNothingWhenTheRegistryLockIsBroken) {
  auto child = start_server_stand_in();
  const pid_t pid = child.pid();
  register_server("breeze", std::move(child), 41005);
  try {
    // Leaving this scope by an exception while the lock guard is alive is what breaks the lock
    // here.
    auto servers = bridge::bridge_servers().lock();
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(bridge::bridge_servers().is_broken());
  app::stop_bridges_on_exit(app(), shell::RunEvent::exit);
  // Behind a broken lock the hook must neither kill nor reap, so the child has to be still running
  // and still ours.
  EXPECT_TRUE(exists(pid)) << "the hook stopped a server behind a broken lock";
  EXPECT_TRUE(unreaped(pid));
  ::kill(pid, SIGKILL);  // what the end of the process does to it in the program
  ::waitpid(pid, nullptr, 0);
}

}  // namespace
