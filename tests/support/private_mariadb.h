#pragma once
// A MariaDB server of a test's own, in a temporary directory on a free port:
// for tests that stop, freeze or restart their server, which the shared one
// must never be.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "db/mysql.h"
#include "support/private_server.h"

namespace korvane::testsupport {

class PrivateMariadb : public PrivateServer {
 public:
  PrivateMariadb() : PrivateServer("mariadb") {
    // A temporary directory of its own: servers that share /tmp can clash on
    // their temporary table names while several tests install at once.
    std::filesystem::create_directory(dir_ + "/tmp");
    std::string install = "mariadb-install-db --no-defaults --user=root --auth-root-authentication-method=normal "
                          "--skip-test-db --datadir=" + dir_ + "/data --tmpdir=" + dir_ + "/tmp > " + dir_ +
                          "/install.log 2>&1";
    installed_ = std::system(install.c_str()) == 0;
  }

  bool installed() const { return installed_; }
  std::string addr() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  std::vector<std::string> Command() const override {
    return {"mariadbd", "--no-defaults", "--user=root", "--bind-address=127.0.0.1", "--datadir=" + dir_ + "/data",
            "--port=" + std::to_string(port_), "--socket=" + dir_ + "/sock", "--log-error=" + dir_ + "/error.log",
            "--pid-file=" + dir_ + "/pid", "--tmpdir=" + dir_ + "/tmp", "--skip-grant-tables", "--skip-log-bin",
            "--innodb-buffer-pool-size=16M"};
  }

  // This one names its own socket.
  std::optional<bool> AnswersAsThisOne() const override {
    auto [db, st] = db::OpenMysql({"root", "", addr(), "mysql", 1, 1});
    if (!st.ok() || !db->Ping().ok()) return std::nullopt;
    auto [row, read] = db->SelectOne("SELECT @@socket AS s");
    db->Close();
    return read.ok() && row["s"] == dir_ + "/sock";
  }

  bool installed_ = false;
};

}  // namespace korvane::testsupport
