// Loopback servers for the bridge tests: the Python test server (uvicorn, keeping the bridge
// contract) and a raw socket server that answers with canned bytes, or never.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bridge/http.h"
#include "core/process.h"

namespace test_support {

// Binding to port 0 makes the kernel pick a free loopback port, which getsockname reads back. The
// socket is closed before returning, so the port is not reserved and only likely to be free.
inline std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

// The Python test server on a port of its own, started directly (not as a bridge server).
class TestServer {
 public:
  // The port is chosen before Python starts and passed on the command line. -I isolates Python
  // from the user's environment variables and site packages, and -X utf8 turns on UTF-8 mode.
  explicit TestServer(std::vector<std::pair<std::string, std::string>> env = {}) : port_(free_port()) {
    core::Command command;
    command.program = "/usr/bin/python3";
    command.args = {"-I", "-X", "utf8", VOSSEL_TEST_SERVER, "--port", std::to_string(port_)};
    command.set_env = std::move(env);
    auto child = core::spawn(command);
    if (!child) throw std::runtime_error(child.error());
    child_ = std::move(*child);
    // Polls /health every 20 ms for up to 60 s, so the constructor returns only once the server
    // answers.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!bridge::bridge_is_healthy(port_)) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("the test server did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~TestServer() {
    // Killing and then waiting reaps the child, so no exited process is left behind.
    child_.kill();
    (void)child_.wait();
  }
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  core::Child& process() { return child_; }

 private:
  std::uint16_t port_;
  core::Child child_;
};

// Accepts connections on a loopback port; to each it writes `reply` (when given) and then closes
// it, or with `hold` keeps it open without a word.
class CannedServer {
 public:
  // Binds port 0 on loopback, records the port the kernel chose and listens with a backlog of 16.
  // The accept thread starts last, so serve() always sees listener_ and port_ set.
  explicit CannedServer(std::string reply, bool hold = false) : reply_(std::move(reply)), hold_(hold) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    ::listen(listener_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    // Shutting down the listener makes the blocked accept4 fail, so serve() returns and join
    // completes. Held connections are closed only after the join, so held_ is never used by two
    // threads at once.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    for (const int fd : held_) ::close(fd);
  }
  CannedServer(const CannedServer&) = delete;
  CannedServer& operator=(const CannedServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  void serve() {
    while (!stopping_) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      // A failed accept ends the loop, and this is how the destructor's shutdown stops the thread.
      if (fd < 0) return;
      if (hold_) {
        // A held connection stays open and silent until the destructor closes it.
        held_.push_back(fd);
        continue;
      }
      char request[65536];
      // One read of up to 64 KiB takes in the request before replying. The same reply goes to
      // every request, and MSG_NOSIGNAL keeps a client that already closed from raising SIGPIPE.
      [[maybe_unused]] const auto got = ::recv(fd, request, sizeof request, 0);
      [[maybe_unused]] const auto sent = ::send(fd, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      ::shutdown(fd, SHUT_WR);
      ::close(fd);
    }
  }

  std::string reply_;
  bool hold_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  // Atomic because the destructor's thread writes it while serve() reads it.
  std::atomic<bool> stopping_{false};
  std::vector<int> held_;
  std::thread thread_;
};

}  // namespace test_support
