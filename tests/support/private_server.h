#pragma once
// What the store servers of a test's own share: a temporary directory, a
// free loopback port, and a process the test starts, freezes, thaws and
// stops, which the shared servers must never be.
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/testenv.h"
#include "support/wait.h"

namespace korvane::testsupport {

// Whether every thread of the process shows as stopped.
inline bool EveryThreadStopped(pid_t pid) {
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    std::ifstream in(task.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The state follows the command's closing parenthesis.
    const size_t end = stat.rfind(')');
    if (end == std::string::npos || end + 2 >= stat.size() || stat[end + 2] != 'T') return false;
  }
  return !error;
}

class PrivateServer {
 public:
  PrivateServer(const PrivateServer&) = delete;
  PrivateServer& operator=(const PrivateServer&) = delete;

  // The port was free when it was chosen, but another server (another
  // test's, in a suite run beside this one) may have taken it since; it
  // would then answer in this one's place while this one fails to listen.
  // A server is this one only when it names this one's directory;
  // otherwise it starts again on another port.
  bool Start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      if (attempt > 0) port_ = FreePort();
      if (StartOnPort()) return true;
    }
    return false;
  }

  // The server stops answering without closing anything, as a hung host
  // would. SIGSTOP takes hold only once one of the server's threads has
  // taken it, which on a busy machine can be a while, and until then the
  // others go on answering: the freeze is done when every thread shows as
  // stopped.
  void Freeze() {
    kill(pid_, SIGSTOP);
    WaitUntil([&] { return EveryThreadStopped(pid_); });
  }
  void Thaw() { kill(pid_, SIGCONT); }

  void Stop() {
    if (pid_ <= 0) return;
    Thaw();
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 protected:
  // `kind` names the temporary directory: /tmp/korvane-<kind>-XXXXXX.
  explicit PrivateServer(const std::string& kind) : port_(FreePort()) {
    std::string pattern = "/tmp/korvane-" + kind + "-XXXXXX";
    dir_ = mkdtemp(pattern.data());
  }
  ~PrivateServer() {
    Stop();
    std::filesystem::remove_all(dir_);
  }

  // The server's command line on `port_`.
  virtual std::vector<std::string> Command() const = 0;
  // Nothing while no server answers on the port yet; then whether the one
  // that answers is this one.
  virtual std::optional<bool> AnswersAsThisOne() const = 0;

  int port_;
  std::string dir_;
  pid_t pid_ = -1;

 private:
  bool StartOnPort() {
    const std::vector<std::string> command = Command();
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> argv;
      for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (std::optional<bool> own = AnswersAsThisOne()) {
        if (*own) return true;
        Stop();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }
};

}  // namespace korvane::testsupport
