#pragma once
// A MariaDB server of a test's own, in a temporary directory on a free port:
// for tests that stop, freeze or restart their server, which the shared one
// must never be.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "db/mysql.h"
#include "support/testenv.h"
#include "support/wait.h"

namespace korvane::testsupport {

class PrivateMariadb {
 public:
  PrivateMariadb() : port_(FreePort()) {
    char dir[] = "/tmp/korvane-mariadb-XXXXXX";
    dir_ = mkdtemp(dir);
    // A temporary directory of its own: servers that share /tmp can clash on
    // their temporary table names while several tests install at once.
    std::filesystem::create_directory(dir_ + "/tmp");
    std::string install = "mariadb-install-db --no-defaults --user=root --auth-root-authentication-method=normal "
                          "--skip-test-db --datadir=" + dir_ + "/data --tmpdir=" + dir_ + "/tmp > " + dir_ +
                          "/install.log 2>&1";
    installed_ = std::system(install.c_str()) == 0;
  }
  ~PrivateMariadb() {
    Stop();
    std::filesystem::remove_all(dir_);
  }

  bool installed() const { return installed_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  // The port was free when it was chosen, but another server (another
  // test's, in a suite run beside this one) may have taken it since; it
  // would then answer in this one's place while this one fails to listen.
  // A server is this one only when it names this one's socket; otherwise
  // it starts again on another port.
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
    WaitUntil([&] { return EveryThreadStopped(); });
  }
  void Thaw() { kill(pid_, SIGCONT); }

  void Stop() {
    if (pid_ <= 0) return;
    Thaw();
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  bool EveryThreadStopped() const {
    const std::filesystem::path tasks = "/proc/" + std::to_string(pid_) + "/task";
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

  bool StartOnPort() {
    pid_ = fork();
    if (pid_ == 0) {
      std::string datadir = "--datadir=" + dir_ + "/data";
      std::string port = "--port=" + std::to_string(port_);
      std::string socket = "--socket=" + dir_ + "/sock";
      std::string log = "--log-error=" + dir_ + "/error.log";
      std::string pid = "--pid-file=" + dir_ + "/pid";
      std::string tmp = "--tmpdir=" + dir_ + "/tmp";
      execlp("mariadbd", "mariadbd", "--no-defaults", "--user=root", "--bind-address=127.0.0.1",
             datadir.c_str(), port.c_str(), socket.c_str(), log.c_str(), pid.c_str(), tmp.c_str(), "--skip-grant-tables",
             "--skip-log-bin", "--innodb-buffer-pool-size=16M", nullptr);
      _exit(127);
    }
    auto [db, st] = db::OpenMysql({"root", "", addr(), "mysql", 1, 1});
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (db->Ping().ok()) {
        auto [row, read] = db->SelectOne("SELECT @@socket AS s");
        if (read.ok() && row["s"] == dir_ + "/sock") return true;
        Stop();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  int port_;
  std::string dir_;
  bool installed_ = false;
  pid_t pid_ = -1;
};

}  // namespace korvane::testsupport
