#pragma once
// The ClickHouse server of scripts/stores.sh stopped (SIGSTOP) for a while,
// as a hung host would be: it takes connections and requests in its
// kernel's queues and reads none of them. It is let go again (SIGCONT) when
// the freeze ends, and should the test's process die first (a crash, a
// time-out's kill), by a watchdog process that sees it go: the stores
// outlive the test.
//
//   testsupport::FrozenClickHouse frozen;
//   if (!frozen.found()) GTEST_SKIP() << frozen.why();
//   ASSERT_TRUE(frozen.Freeze());
//   ... WaitUntil([&] { return frozen.UnreadRequests() >= n; }) ...
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "support/private_server.h"
#include "support/testenv.h"

namespace korvane::testsupport {

class FrozenClickHouse {
 public:
  // The server that KORVANE_CLICKHOUSE_ADDR names: the stores script runs
  // the set of offset N with its HTTP port at 18123 + N and its files under
  // .run-N/ (.run/ for 0) of the checkout.
  FrozenClickHouse() {
    const std::string addr = ClickHouseAddr();
    port_ = std::stoi(addr.substr(addr.rfind(':') + 1));
    const int offset = port_ - 18123;
    const std::string run =
        std::string(KORVANE_SOURCE_DIR) + (offset == 0 ? "/.run" : "/.run-" + std::to_string(offset));
    const std::string pid_file = run + "/clickhouse/clickhouse.pid";
    std::ifstream in(pid_file);
    if (!(in >> pid_) || pid_ <= 0) {
      why_ = "no pid in " + pid_file + " (not the stores script's ClickHouse)";
      pid_ = -1;
      return;
    }
    std::ifstream cmdline("/proc/" + std::to_string(pid_) + "/cmdline");
    const std::string command((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (command.find("clickhouse") == std::string::npos) {
      why_ = pid_file + " names no running ClickHouse";
      pid_ = -1;
    }
  }
  ~FrozenClickHouse() { Thaw(); }
  FrozenClickHouse(const FrozenClickHouse&) = delete;
  FrozenClickHouse& operator=(const FrozenClickHouse&) = delete;

  bool found() const { return pid_ > 0; }
  const std::string& why() const { return why_; }

  // Done once every thread of the server shows as stopped (see
  // PrivateServer::Freeze); false when it could not be made so.
  bool Freeze() {
    if (!found() || watchdog_ > 0) return false;
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return false;
    watchdog_ = fork();
    if (watchdog_ < 0) {
      close(pipe_ends[0]);
      close(pipe_ends[1]);
      return false;
    }
    if (watchdog_ == 0) {
      // Only what is safe in the child of a threaded process: it waits for
      // the write end to close, which the kernel does when the test's
      // process ends however it ends.
      close(pipe_ends[1]);
      char byte;
      while (read(pipe_ends[0], &byte, 1) < 0 && errno == EINTR) {
      }
      kill(pid_, SIGCONT);
      _exit(0);
    }
    close(pipe_ends[0]);
    alive_ = pipe_ends[1];
    kill(pid_, SIGSTOP);
    return WaitUntil([&] { return EveryThreadStopped(pid_); });
  }

  void Thaw() {
    if (watchdog_ <= 0) return;
    kill(pid_, SIGCONT);
    close(alive_);
    waitpid(watchdog_, nullptr, 0);
    watchdog_ = -1;
  }

  // Connections to the server's port holding bytes it has not read: the
  // requests that wait on it while it is stopped.
  int UnreadRequests() const {
    int unread = 0;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::ifstream in(table);
      std::string line;
      std::getline(in, line);  // the column names
      while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state, queues;
        fields >> slot >> local >> remote >> state >> queues;
        const int local_port = std::stoi(local.substr(local.rfind(':') + 1), nullptr, 16);
        const long received = std::stol(queues.substr(queues.find(':') + 1), nullptr, 16);
        if (local_port == port_ && state == "01" && received > 0) ++unread;
      }
    }
    return unread;
  }

 private:
  int port_ = 0;
  pid_t pid_ = -1;
  std::string why_;
  pid_t watchdog_ = -1;
  int alive_ = -1;  // the write end the watchdog waits on
};

}  // namespace korvane::testsupport
