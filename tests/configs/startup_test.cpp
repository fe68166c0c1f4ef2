// The built service started as a separate process: settings beside the
// executable, start-up with a store that is down, the signal watcher, and
// the failures that stop start-up.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "support/wait.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using korvane::testsupport::WaitUntil;

// A socket bound to a loopback port chosen by the system; `listen` keeps
// the port taken.
int BindLoopback(int& fd, bool listen) {
  fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (listen) ::listen(fd, 1);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A loopback TCP port that nothing listens on right now.
int FreePort() {
  int fd = -1;
  const int port = BindLoopback(fd, false);
  ::close(fd);
  return port;
}

std::size_t Count(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + piece.size())) ++n;
  return n;
}

// The executable is linked into a folder of its own, so that "tesmar.yaml"
// there is the settings file beside it; the process runs in that folder too.
class Service : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("korvane-startup-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    fs::create_symlink(KORVANE_BINARY, dir_ / "korvane");
  }

  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  void WriteSettings(const std::string& text) { std::ofstream(dir_ / "tesmar.yaml") << text; }

  std::string Settings(int port) {
    return "port: 127.0.0.1:" + std::to_string(port) +
           "\nlog: {level: 2}\nmysql: {addr: '127.0.0.1:1', user: u, password: pw-never-logged, db: agent}\n";
  }

  void Start() {
    const std::string out = (dir_ / "out.log").string();
    const std::string exe = (dir_ / "korvane").string();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.c_str()) != 0) ::_exit(127);
      FILE* f = std::freopen(out.c_str(), "w", stdout);
      if (f == nullptr || ::dup2(STDOUT_FILENO, STDERR_FILENO) < 0) ::_exit(127);
      ::execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }

  std::string Output() const {
    std::ifstream in(dir_ / "out.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // The exit status once the process ended by itself, or -1.
  int WaitExit(std::chrono::milliseconds limit = 20s) {
    int status = 0;
    const bool ended = WaitUntil([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  bool Serves404(int port) {
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(1, 0);
    auto res = client.Get("/no/such/route");
    return res && res->status == 404 && res->body == "404 page not found";
  }

  fs::path dir_;
  pid_t pid_ = -1;
};

TEST_F(Service, ServesWithAStoreDownAndLogsOnlyTheFirstSignal) {
  const int port = FreePort();
  WriteSettings(Settings(port));
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Serves404(port); })) << Output();

  const std::string started = Output();
  EXPECT_NE(started.find("IsNotExist:true"), std::string::npos) << started;
  EXPECT_NE(started.find("agollo err:"), std::string::npos) << started;
  EXPECT_NE(started.find("ZHUKU:u|******|127.0.0.1:1|agent"), std::string::npos) << started;
  EXPECT_NE(started.find("InitWx:false;"), std::string::npos) << started;
  EXPECT_EQ(started.find("pw-never-logged"), std::string::npos) << started;

  ::kill(pid_, SIGTERM);
  ASSERT_TRUE(WaitUntil([&] { return Output().find("收到信号:") != std::string::npos; })) << Output();
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::kill(pid_, sig);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(Serves404(port));
  EXPECT_EQ(WaitExit(0ms), -1) << "a signal ended the process";
  const std::string after = Output();
  EXPECT_EQ(Count(after, "收到信号:"), 1u) << after;
  EXPECT_NE(after.find(std::string("收到信号:") + strsignal(SIGTERM)), std::string::npos) << after;
}

TEST_F(Service, MissingSettingsFileStillStartsWithEmptySettings) {
  Start();
  ASSERT_TRUE(WaitUntil([&] { return Output().find("conf:") != std::string::npos; })) << Output();
  // Empty settings listen on port 80, which may or may not be free here:
  // either the process serves, or its listener fails and it ends with success.
  std::this_thread::sleep_for(500ms);
  const int status = WaitExit(0ms);
  EXPECT_TRUE(status == -1 || status == 0) << status << "\n" << Output();
  EXPECT_NE(Output().find(R"("brand":"")"), std::string::npos) << Output();
}

// A second instance on a busy port must not look like a clean exit.
TEST_F(Service, PortInUseEndsWithAnErrorLineAndFailure) {
  int blocker = -1;
  const int port = BindLoopback(blocker, true);
  WriteSettings(Settings(port));
  Start();
  EXPECT_EQ(WaitExit(), 1) << Output();
  ::close(blocker);
  EXPECT_NE(Output().find("[ERR]"), std::string::npos) << Output();
  EXPECT_NE(Output().find("listen tcp"), std::string::npos) << Output();
}

TEST_F(Service, StartUpFailuresEndWithFailure) {
  struct Case {
    std::function<void()> prepare;
    const char* message;
  };
  const Case cases[] = {
      {[&] { std::ofstream(dir_ / "agollo.json") << "{}"; }, "failed to init apollo: "},
      // A game service that refuses the connection stops start-up with the
      // connect error.
      {[&] { WriteSettings(Settings(FreePort()) + "gsdk: {addr: 127.0.0.1, port: 1}\n"); },
       "connection refused"},
  };
  for (const auto& tc : cases) {
    fs::remove(dir_ / "agollo.json");
    fs::remove(dir_ / "tesmar.yaml");
    tc.prepare();
    Start();
    EXPECT_EQ(WaitExit(), 1) << Output();
    EXPECT_NE(Output().find(tc.message), std::string::npos) << Output();
  }
}

}  // namespace
