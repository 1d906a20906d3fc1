// Bridge server processes for real: the Python test server run by a stand-in environment's
// interpreter (a link to Debian's python3), real ports, logs and signals.
#include "bridge/servers.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/windowed.h"
#include "bridge/env_vars.h"
#include "bridge/http.h"
#include "tests/bridge/loopback.h"
#include "tests/support/fresh_process.h"
#include "tests/support/temp_env.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bridge::InstallProgress;
using nlohmann::json;
using test_support::ScopedEnv;

// Gone: no such process, or one that has ended and waits only for someone to reap it.
bool gone(pid_t pid) {
  // An empty read means /proc/<pid>/stat could not be opened, so no process has that id.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (content.empty()) return true;
  // The state letter follows the ") " that closes the command name, so "1234 (python) S ..."
  // yields 'S' (running), while 'Z' (zombie) and 'X' (dead) count as gone.
  const auto state = content.find(") ");
  return state != std::string::npos && (content[state + 2] == 'Z' || content[state + 2] == 'X');
}

// Polls every 20 ms and gives up only when a check after the deadline still finds the process.
bool becomes_gone(pid_t pid, std::chrono::seconds within) {
  const auto deadline = Clock::now() + within;
  while (!gone(pid)) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// True while a process runs (not merely waits to be reaped) whose command line names `script`.
bool runs_script(const fs::path& script) {
  // Each numeric /proc entry is a process, and its cmdline holds the arguments NUL-separated, so a
  // substring match finds the script among them; a zombie whose cmdline still matches is excluded
  // through gone().
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Skips entries that are not process ids, such as "self" or "sys".
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string cmdline = test_support::read_file(entry.path() / "cmdline");
    if (cmdline.find(script.string()) != std::string::npos && !gone(std::stoi(name))) return true;
  }
  return false;
}

// Turns a spawn error into an exception, so a test can create a helper process inside an
// expression or a case table.
core::Child spawn_or_throw(std::string program, std::vector<std::string> args) {
  core::Command command;
  command.program = std::move(program);
  command.args = std::move(args);
  auto child = core::spawn(command);
  if (!child) throw std::runtime_error(child.error());
  return std::move(*child);
}

// Each test gets its own temporary root holding data/ and bridges/, with the test server script
// copied in and an environment "test" prepared. The server registry reached through
// bridge_servers() is not owned by the fixture, so TearDown stops whatever a test left in it.
class Servers : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(bridges());
    fs::copy_file(VOSSEL_TEST_SERVER, bridges() / "test_server.py");
    make_env("test");
    // The server writes what it was started with to record.json; MODE and HEALTH_STATUS are unset
    // so any outer value cannot change how the server behaves.
    env_.set("TEST_SERVER_RECORD", record_path().string());
    env_.set("TEST_SERVER_MODE", std::nullopt);
    env_.set("TEST_SERVER_HEALTH_STATUS", std::nullopt);
  }
  void TearDown() override { stop_everything(); }

  fs::path data() const { return root_.path() / "data"; }
  fs::path bridges() const { return root_.path() / "bridges"; }
  fs::path record_path() const { return root_.path() / "record.json"; }
  fs::path log_path(const std::string& id) const { return data() / "logs" / (id + ".log"); }
  bridge::BridgePaths paths() const { return {data(), bridges()}; }

  // The environment's interpreter: Debian's python3, which has FastAPI and uvicorn.
  void make_env(const std::string& id) {
    fs::create_directories(data() / "envs" / id / "bin");
    // create_symlink fails if the link already exists, which is why the failure test recreates the
    // environment only when the link is gone.
    fs::create_symlink("/usr/bin/python3", data() / "envs" / id / "bin" / "python");
  }

  static bridge::BridgeSpec spec(std::string id = "test", std::string name = "Test Bridge",
                                 std::string script = "test_server.py") {
    bridge::BridgeSpec s;
    s.id = std::move(id);
    s.name = std::move(name);
    s.script = std::move(script);
    return s;
  }

  // Every progress event is kept in events_ so tests can compare the whole sequence through
  // event_texts().
  std::expected<std::uint16_t, std::string> ensure(const bridge::BridgeSpec& s, bool use_cpu = true,
                                                   const bridge::StartTiming& timing = {}) {
    return bridge::ensure_bridge_server(paths(), s, use_cpu, [this](InstallProgress e) { events_.push_back(e); },
                                        timing);
  }

  json record() const { return json::parse(test_support::read_file(record_path())); }

  // id -> (pid, port) of every registered server.
  static std::map<std::string, std::pair<pid_t, std::uint16_t>> registered() {
    std::map<std::string, std::pair<pid_t, std::uint16_t>> out;
    auto servers = bridge::bridge_servers().lock();
    if (servers) {
      for (const auto& [id, server] : **servers) out[id] = {server.process.pid(), server.port};
    }
    return out;
  }

  // Plants any child process as the server for id, so ensure has to deal with a server it did not
  // start; ASSERT_TRUE here returns only from this function.
  static void register_server(const std::string& id, core::Child child, std::uint16_t port) {
    auto servers = bridge::bridge_servers().lock();
    ASSERT_TRUE(servers);
    (*servers)->emplace(id, bridge::BridgeServer{std::move(child), port});
  }

  // Each entry is moved into stop_bridge_server, so the map is cleared afterwards rather than left
  // holding moved-from servers.
  static void stop_everything() {
    auto servers = bridge::bridge_servers().lock();
    if (!servers) return;
    for (auto& [id, server] : **servers) bridge::stop_bridge_server(std::move(server));
    (*servers)->clear();
  }

  // Each event becomes "stage|%|message", with "%" when percent is set and "-" otherwise; for
  // example, a starting event with no percent gives "starting|-|Starting Test Bridge".
  std::vector<std::string> event_texts() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.stage + "|" + (e.percent ? "%" : "-") + "|" + e.message);
    return out;
  }

  test_support::TempDir root_;
  ScopedEnv env_;
  std::vector<InstallProgress> events_;
};

// The record proves the exact launch: the interpreter from the environment, isolated and UTF-8
// flags, the environment folder as working directory, stdin from /dev/null, and stdout and stderr
// in the log. The server also runs in its own process group, and the bridge variables are added to
// the application's own environment.
TEST_F(Servers, StartsTheBridgeScriptAsSpecifiedThenReusesIt) {
  const auto port = ensure(spec());
  ASSERT_TRUE(port.has_value()) << port.error();
  EXPECT_EQ(event_texts(), (std::vector<std::string>{"starting|-|Starting Test Bridge"}));
  EXPECT_TRUE(bridge::bridge_is_healthy(*port));

  const json r = record();
  const fs::path env_dir = data() / "envs" / "test";
  EXPECT_EQ(r["argv"], (json{(bridges() / "test_server.py").string(), "--port", std::to_string(*port)}));
  EXPECT_EQ(r["executable"], (env_dir / "bin" / "python").string());
  EXPECT_EQ(r["flags"], (json{{"isolated", 1}, {"utf8", 1}}));
  EXPECT_EQ(r["cwd"], env_dir.string());
  EXPECT_EQ(r["streams"], (json{{"0", "/dev/null"}, {"1", log_path("test").string()}, {"2", log_path("test").string()}}));
  EXPECT_EQ(r["pgid"], r["pid"]) << "a process group of its own";
  for (const auto& [name, value] : bridge::bridge_env_vars(paths(), true)) {
    // The "(unset)" default makes a variable that never reached the server fail with a readable
    // value.
    EXPECT_EQ(r["env"].value(name, "(unset)"), value) << name;
  }
  EXPECT_EQ(r["env"]["TEST_SERVER_RECORD"], record_path().string()) << "the application's own environment";
  const auto first = registered();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first.at("test"), (std::pair<pid_t, std::uint16_t>{r["pid"].get<pid_t>(), *port}));

  // Reuse: same server, no event, no new process; the device is not compared.
  fs::remove(record_path());
  events_.clear();
  EXPECT_EQ(ensure(spec(), /*use_cpu=*/false), port);
  EXPECT_TRUE(events_.empty());
  // Every start writes the record file, so its absence after removal shows that no process was
  // started.
  EXPECT_FALSE(fs::exists(record_path()));
  EXPECT_EQ(registered(), first);
}

// Two kinds of stale server are tried. "sleep" runs but does not listen on its port, so the health
// probe fails. "true" ends at once (it ignores its argument). In both cases ensure must stop and
// reap the old process, register a new one, and emit exactly one starting event.
TEST_F(Servers, ReplacesAServerThatFailsItsProbeOrHasEnded) {
  const struct {
    const char* what;
    const char* program;
  } cases[] = {{"running but not answering", "sleep"}, {"ended", "true"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    stop_everything();
    events_.clear();
    auto stale = spawn_or_throw(c.program, {"600"});
    const pid_t stale_pid = stale.pid();
    const std::uint16_t stale_port = test_support::free_port();
    if (std::string(c.program) == "true") {
      siginfo_t info{};
      ::waitid(P_PID, static_cast<id_t>(stale_pid), &info, WEXITED | WNOWAIT);  // ended, not reaped
    }
    register_server("test", std::move(stale), stale_port);
    const auto port = ensure(spec());
    ASSERT_TRUE(port.has_value()) << port.error();
    EXPECT_NE(*port, stale_port);
    EXPECT_EQ(event_texts(), (std::vector<std::string>{"starting|-|Starting Test Bridge"}));
    EXPECT_TRUE(gone(stale_pid)) << "the old server was not stopped";
    // kill(pid, 0) fails only once the zombie has been reaped and the id no longer exists.
    EXPECT_EQ(::kill(stale_pid, 0), -1) << "the old server was not reaped";
    ASSERT_EQ(registered().size(), 1u);
    EXPECT_EQ(registered().at("test").second, *port);
  }
}

TEST_F(Servers, StopsAnotherFamilysServerBeforeStarting) {
  make_env("other");
  ASSERT_TRUE(ensure(spec("other", "Other Bridge")).has_value());
  const pid_t other = registered().at("other").first;
  bool stopped_before_start = false;
  const auto port = bridge::ensure_bridge_server(paths(), spec(), true, [&](InstallProgress e) {
    events_.push_back(e);
    // The callback runs with the registry locked, so registered() would block here; gone() reads
    // /proc instead.
    stopped_before_start = gone(other);  // the registry is locked here
  });
  ASSERT_TRUE(port.has_value()) << port.error();
  EXPECT_TRUE(stopped_before_start);
  // events_ was not cleared after the first start, so its event comes first.
  EXPECT_EQ(event_texts(), (std::vector<std::string>{"starting|-|Starting Other Bridge", "starting|-|Starting Test Bridge"}));
  const auto now = registered();
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now.count("test"), 1u);
}

// In exit mode the test server prints TEST_SERVER_SAY and its own line, then ends by the chosen
// exit code or signal. The error must name how the server ended and quote the log, and the process
// must be reaped and left unregistered.
TEST_F(Servers, ReportsAServerThatEndsWhileStarting) {
  env_.set("TEST_SERVER_MODE", "exit").set("TEST_SERVER_SAY", "missing module: torch");
  const struct {
    const char* what;
    std::optional<std::string> code, signal;
    std::string status;
  } cases[] = {
      {"exit code 1", "1", std::nullopt, "exit code: 1"},
      {"exit code 255", "255", std::nullopt, "exit code: 255"},
      {"killed", std::nullopt, "9", "signal: 9 (SIGKILL)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A nullopt value leaves that variable unset, so each case sets exactly one way of ending.
    ScopedEnv exit_how("TEST_SERVER_EXIT_CODE", c.code);
    exit_how.set("TEST_SERVER_EXIT_SIGNAL", c.signal);
    const auto port = ensure(spec());
    ASSERT_FALSE(port.has_value());
    EXPECT_EQ(port.error(), "Test Bridge stopped while starting (" + c.status +
                                "). Details:\nmissing module: torch\ntest server: exiting at start");
    EXPECT_TRUE(registered().empty());
    EXPECT_EQ(test_support::read_file(log_path("test")), "missing module: torch\ntest server: exiting at start\n");
    EXPECT_EQ(::kill(record()["pid"].get<pid_t>(), 0), -1) << "reaped";
  }
}

TEST_F(Servers, GivesUpWhenNoProbeSucceedsWithinTheLimit) {
  env_.set("TEST_SERVER_HEALTH_STATUS", "500");
  const auto started = Clock::now();
  // With every health check answered by 500, the start can only end by timing out after the 2000
  // ms limit.
  const auto port = ensure(spec(), true, bridge::StartTiming{std::chrono::milliseconds(2000), std::chrono::milliseconds(100)});
  ASSERT_FALSE(port.has_value());
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(2000));
  // How far the server got on a loaded machine varies; the message quotes whatever its log holds.
  const std::string log = test_support::read_file(log_path("test"));
  // Trailing spaces and newlines are dropped; for "a\nb\n" the tail is "a\nb", and for an empty
  // log find_last_not_of returns npos, npos + 1 wraps to 0, and the tail is empty.
  const auto tail = log.substr(0, log.find_last_not_of(" \n") + 1);
  EXPECT_EQ(port.error(), "Test Bridge did not start in time. Details:\n" + tail);
  EXPECT_TRUE(registered().empty());
  // Checks the process table by script path, since a timed-out server was never registered and has
  // no pid to check.
  EXPECT_FALSE(runs_script(bridges() / "test_server.py")) << "the server was not stopped";
}

// Each case registers an unrelated "other" server and then fails before the test server runs. The
// other server must still be stopped, with one starting event and an empty registry. log_after
// shows how far the start got: the older log is untouched when the script is missing, and it is
// emptied when the interpreter is missing.
TEST_F(Servers, FailuresBeforeTheServerRunsStopTheOthersFirst) {
  fs::create_directories(bridges() / "folder.py");
  const std::string missing = (bridges() / "missing.py").string();
  const struct {
    const char* what;
    std::function<void()> arrange;
    bridge::BridgeSpec spec;
    std::string message;
    std::optional<std::string> log_after;  // nothing: no log file
  } cases[] = {
      {"script missing", [] {}, spec("test", "Test Bridge", "missing.py"),
       missing + " is missing. Reinstall Vossel.", "older output"},
      {"script is a folder", [] {}, spec("test", "Test Bridge", "folder.py"),
       (bridges() / "folder.py").string() + " is missing. Reinstall Vossel.", "older output"},
      {"no interpreter", [this] { fs::remove(data() / "envs" / "test" / "bin" / "python"); }, spec(),
       "Could not start Test Bridge: No such file or directory (os error 2)", ""},
      {"log cannot be opened", [this] {
         // A directory at the log file's path makes opening it fail with "Is a directory".
         fs::remove(log_path("test"));
         fs::create_directories(log_path("test"));
       }, spec(), "Could not open " + log_path("test").string() + ": Is a directory (os error 21)", std::nullopt},
      {"log folder cannot be made", [this] {
         fs::remove_all(data() / "logs");
         // A plain file where the logs folder belongs makes creating that folder fail with "Not a
         // directory".
         test_support::write_file(data() / "logs", "a file");
       }, spec(), "Could not create " + (data() / "logs").string() + ": Not a directory (os error 20)", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The older log is written before arrange, so the cases that replace the log path override it.
    test_support::write_file(log_path("test"), "older output");
    c.arrange();
    events_.clear();
    auto other = spawn_or_throw("sleep", {"600"});
    const pid_t other_pid = other.pid();
    register_server("other", std::move(other), test_support::free_port());
    const auto port = ensure(c.spec);
    ASSERT_FALSE(port.has_value());
    EXPECT_EQ(port.error(), c.message);
    EXPECT_EQ(event_texts(), (std::vector<std::string>{"starting|-|Starting Test Bridge"}));
    EXPECT_TRUE(registered().empty());
    EXPECT_TRUE(gone(other_pid));
    if (c.log_after) {
      EXPECT_EQ(test_support::read_file(log_path("test")), *c.log_after);
    }
    // Restores the logs and the interpreter so the next case starts from the fixture's state.
    fs::remove_all(data() / "logs");
    if (!fs::is_symlink(data() / "envs" / "test" / "bin" / "python")) make_env("test");
  }
}

TEST_F(Servers, APortThatCannotBeChosenGivesTheSystemsText) {
  // Runs in a fresh process because lowering RLIMIT_NOFILE would otherwise hold for the rest of
  // the test binary. dup(0) returns the lowest free descriptor, so every lower one is in use. If
  // descriptors 0 to 6 are open, next is 7, and a limit of 7 allows no new descriptor, so making
  // the port's listener fails with EMFILE.
  EXPECT_IN_FRESH_PROCESS({
    // Every descriptor in use: the listener for the port cannot be made.
    const int next = ::dup(0);
    ::close(next);
    const rlimit tight{static_cast<rlim_t>(next), static_cast<rlim_t>(next)};
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    const auto port = ensure(spec());
    ASSERT_FALSE(port.has_value());
    EXPECT_EQ(port.error(), "Too many open files (os error 24)");
    EXPECT_EQ(event_texts(), (std::vector<std::string>{"starting|-|Starting Test Bridge"}));
    EXPECT_TRUE(registered().empty());
  });
}

TEST_F(Servers, ABrokenRegistryStartsNothing) {
  // The holder throws while it has the registry locked, which leaves the registry failed for the
  // rest of the process, so the case runs in a fresh one. ensure must then fail before emitting
  // any event or starting a server.
  EXPECT_IN_FRESH_PROCESS({
    try {
      auto servers = bridge::bridge_servers().lock();
      throw std::runtime_error("a holder failed");
    } catch (const std::runtime_error&) {
    }
    const auto port = ensure(spec());
    ASSERT_FALSE(port.has_value());
    EXPECT_EQ(port.error(), "The model runner stopped after an earlier error.");
    EXPECT_TRUE(events_.empty());
    EXPECT_FALSE(fs::exists(record_path())) << "a server was started";
  });
}

TEST_F(Servers, AServerOutlivesTheThreadThatStartedIt) {
  std::expected<std::uint16_t, std::string> port;
  // The thread ends before the checks; the 300 ms pause gives time for a server tied to its
  // starting thread's exit to end.
  std::thread([&] { port = ensure(spec()); }).join();
  ASSERT_TRUE(port.has_value()) << port.error();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(gone(registered().at("test").first));
  EXPECT_TRUE(bridge::bridge_is_healthy(*port));
}

TEST_F(Servers, TheExitHookWaitsForAStartThenStopsTheNewServer) {
  // The slow start keeps ensure inside its start long enough for the exit hook to arrive while the
  // start is still running.
  env_.set("TEST_SERVER_MODE", "slow-start").set("TEST_SERVER_START_DELAY", "1.5");
  std::atomic<bool> starting{false};
  std::expected<std::uint16_t, std::string> port;
  std::thread start([&] {
    port = bridge::ensure_bridge_server(paths(), spec(), true, [&](InstallProgress) { starting = true; });
  });
  while (!starting) std::this_thread::yield();
  shell::App app(std::filesystem::path("/"));
  app::stop_bridges_on_exit(app, shell::RunEvent::exit);  // blocks until the start has ended
  start.join();
  ASSERT_TRUE(port.has_value()) << port.error();
  // The start itself succeeded, but the exit hook then stopped and unregistered the new server, so
  // only the record file still knows its pid.
  EXPECT_TRUE(registered().empty());
  const pid_t pid = record()["pid"].get<pid_t>();
  EXPECT_TRUE(gone(pid)) << "the server started meanwhile still runs";
  EXPECT_EQ(::kill(pid, 0), -1) << "and was reaped";
}

// The child program starts the server from a thread that has already ended, then prints "<pid>
// <port>". SIGKILL leaves it no chance to run cleanup code, yet the server must disappear within
// 10 seconds and stop answering on its port.
TEST(BridgeJob, NoServerOutlivesAKilledApplication) {
  test_support::TempDir root;
  fs::create_directories(root.path() / "bridges");
  fs::copy_file(VOSSEL_TEST_SERVER, root.path() / "bridges" / "test_server.py");
  fs::create_directories(root.path() / "data" / "envs" / "test" / "bin");
  fs::create_symlink("/usr/bin/python3", root.path() / "data" / "envs" / "test" / "bin" / "python");
  core::Command command;
  command.program = VOSSEL_SERVER_CHILD;
  command.args = {(root.path() / "data").string(), (root.path() / "bridges").string()};
  command.out = core::Stdio::piped();
  auto app = core::spawn(command);
  ASSERT_TRUE(app.has_value()) << app.error();
  std::string said;
  char buffer[256];
  // The line can arrive in several reads, so reading continues until a newline shows up.
  while (said.find('\n') == std::string::npos) {
    const auto n = ::read(app->stdout_pipe().get(), buffer, sizeof buffer);
    ASSERT_GT(n, 0) << "the application ended before its server answered";
    said.append(buffer, static_cast<std::size_t>(n));
  }
  // stoi stops at the space, so "1234 8000\n" gives the pid 1234, and the text after the space
  // gives the port 8000.
  const pid_t server = std::stoi(said);
  const auto port = static_cast<std::uint16_t>(std::stoi(said.substr(said.find(' ') + 1)));
  ASSERT_TRUE(bridge::bridge_is_healthy(port));
  ASSERT_EQ(::kill(app->pid(), SIGKILL), 0);
  (void)app->wait();
  EXPECT_TRUE(becomes_gone(server, std::chrono::seconds(10))) << "the server outlived the application";
  EXPECT_FALSE(bridge::bridge_is_healthy(port));
}

}  // namespace
