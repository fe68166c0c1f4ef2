// A pool that outlives a restart of its MariaDB server: the connections the
// old server held are dropped and the next statement works. The test runs a
// server of its own so that the shared one is never stopped.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/testenv.h"
#include "db/mysql.h"

namespace korvane::db {
namespace {

using testsupport::FreePort;

class PrivateMariadb {
 public:
  PrivateMariadb() : port_(FreePort()) {
    char dir[] = "/tmp/korvane-mariadb-XXXXXX";
    dir_ = mkdtemp(dir);
    std::string install = "mariadb-install-db --no-defaults --user=root --auth-root-authentication-method=normal "
                          "--skip-test-db --datadir=" + dir_ + "/data > " + dir_ + "/install.log 2>&1";
    installed_ = std::system(install.c_str()) == 0;
  }
  ~PrivateMariadb() {
    Stop();
    std::filesystem::remove_all(dir_);
  }

  bool installed() const { return installed_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

  bool Start() {
    pid_ = fork();
    if (pid_ == 0) {
      std::string datadir = "--datadir=" + dir_ + "/data";
      std::string port = "--port=" + std::to_string(port_);
      std::string socket = "--socket=" + dir_ + "/sock";
      std::string log = "--log-error=" + dir_ + "/error.log";
      std::string pid = "--pid-file=" + dir_ + "/pid";
      execlp("mariadbd", "mariadbd", "--no-defaults", "--user=root", "--bind-address=127.0.0.1",
             datadir.c_str(), port.c_str(), socket.c_str(), log.c_str(), pid.c_str(), "--skip-grant-tables",
             "--skip-log-bin", "--innodb-buffer-pool-size=16M", nullptr);
      _exit(127);
    }
    auto [db, st] = OpenMysql({"root", "", addr(), "mysql", 1, 1});
    for (int i = 0; i < 200; ++i) {
      if (db->Ping().ok()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  int port_;
  std::string dir_;
  bool installed_ = false;
  pid_t pid_ = -1;
};

TEST(MysqlRestart, PoolWorksAgainAfterTheServerRestarts) {
  PrivateMariadb server;
  ASSERT_TRUE(server.installed());
  ASSERT_TRUE(server.Start());

  auto [db, st] = OpenMysql({"root", "", server.addr(), "mysql", 4, 4});
  ASSERT_TRUE(st.ok()) << st.message();
  // Fill the pool with idle connections that the restart will break.
  std::vector<std::thread> warm;
  for (int i = 0; i < 4; ++i) warm.emplace_back([&] { db->Select("SELECT SLEEP(0.05)"); });
  for (auto& t : warm) t.join();

  server.Stop();
  auto down = db->Select("SELECT 1 AS one");
  EXPECT_FALSE(down.ok());

  ASSERT_TRUE(server.Start());
  for (int i = 0; i < 4; ++i) {
    auto rows = db->Select("SELECT ? AS one", {1});
    ASSERT_TRUE(rows.ok()) << rows.status.message();
    ASSERT_EQ(rows.value.size(), 1u);
    EXPECT_EQ(rows.value[0].at("one"), "1");
  }
}

}  // namespace
}  // namespace korvane::db
