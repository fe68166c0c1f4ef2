// Peak memory of decoding hostile game-service replies and of reading a
// frame whose peer declares far more than it sends, against an honest reply
// of the same size. Each case runs in a child process of its own: the peak
// resident size is reset before the decode (clear_refs) and read after it
// (VmHWM), and the child's address space may grow by at most 1.5 GB, so a
// reader that allocates what a header declares reports the refusal instead
// of taking the machine's memory.
//
//   bench_gsdk_reply_memory [reply KiB...]   (default 256 1024)
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <new>
#include <string>

#include "gsdkclient/hprose/codec.h"
#include "gsdkclient/socket.h"
#include "tests/gsdkclient/hostile_replies.h"

using namespace korvane::gsdkclient;

namespace {

constexpr std::size_t kAllowance = std::size_t{1536} << 20;

// A field of /proc/self/status in kB.
long StatusKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::string(field).size(), nullptr, 10);
  }
  return -1;
}

// Runs `work` in a child and prints its peak growth of resident memory;
// `work` returns the outcome to print.
void Measure(const std::string& what, std::size_t input_bytes, const std::function<std::string()>& work) {
  std::fflush(stdout);
  const pid_t child = fork();
  if (child == 0) {
    testing::LimitAddressSpaceGrowth(kAllowance);
    std::ofstream("/proc/self/clear_refs") << "5";
    const long before = StatusKb("VmRSS:");
    std::string outcome;
    bool refused = false;
    try {
      outcome = work();
    } catch (const std::bad_alloc&) {
      refused = true;
    }
    const long peak = StatusKb("VmHWM:");
    const double grown_mb = static_cast<double>(peak - before) / 1024.0;
    if (refused) {
      std::printf("%-48s %7zu KiB: peak +%8.1f MB, then an allocation beyond %zu MB refused\n", what.c_str(),
                  input_bytes >> 10, grown_mb, kAllowance >> 20);
    } else {
      std::printf("%-48s %7zu KiB: peak +%8.1f MB (%6.1fx the input); %s\n", what.c_str(), input_bytes >> 10,
                  grown_mb, grown_mb * 1048576.0 / static_cast<double>(input_bytes), outcome.c_str());
    }
    std::fflush(stdout);
    std::_Exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  if (!WIFEXITED(status)) {
    std::printf("%-48s %7zu KiB: the child died of signal %d\n", what.c_str(), input_bytes >> 10, WTERMSIG(status));
  }
}

std::string Outcome(const korvane::Result<hprose::Value>& decoded) {
  return decoded.ok() ? "decoded" : "fails: " + decoded.status.message().substr(0, 60);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10) << 10);
  if (sizes.empty()) sizes = {256u << 10, 1024u << 10};

  for (std::size_t size : sizes) {
    const std::string honest = testing::FlatListOfDigits(size);
    Measure("honest: a flat list of digits", honest.size(), [&] { return Outcome(hprose::DecodeReply(honest)); });
    for (const testing::HostileReply& reply : testing::HostileReplies(size)) {
      Measure(reply.what, reply.bytes.size(), [&] { return Outcome(hprose::DecodeReply(reply.bytes)); });
    }
  }

  // A frame declaring the largest length, of which 64 KiB arrive.
  int fd[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, fd);
  std::string frame = Frame(1, std::string(64u << 10, 'x'));
  const uint32_t declared = kMaxFrameLength | kFullDuplexFlag;
  for (int b = 0; b < 4; ++b) frame[b] = static_cast<char>(declared >> (24 - 8 * b));
  if (!WriteFrames(fd[1], {frame}).ok()) return 1;
  ::close(fd[1]);
  Measure("frame declaring 16 MiB, 64 KiB sent", frame.size(), [&] {
    FrameReader reader(fd[0]);
    ReceivedFrame received;
    return "fails: " + reader.Next(received).message();
  });
  return 0;
}
