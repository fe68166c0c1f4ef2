// Time and peak memory of decoding game-service replies and converting
// their results as the client does: honest replies of every shape (also
// near the frame limit), replies that multiply what they stand for through
// references, replies built to make a reader allocate what their counts
// declare, and a frame declaring 16 MiB of which 64 KiB arrive. Each case
// runs in a child process of its own that may grow by at most 1.5 GB
// (bench/peak_memory.h).
//
// With --in-flight, instead: many large honest replies answered at once
// by a loopback service (in a process of its own) and taken through the
// whole client (transport, decode, conversion), as GetClubOnlineUsers does,
// in a child that may grow by 8 GB and sets its allocator as the service
// does.
//
//   bench_gsdk_reply_memory [--frame-limit] [hostile reply KiB...]   (default 256 1024)
//   bench_gsdk_reply_memory --in-flight
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench/peak_memory.h"
#include "gsdkclient/gsdkclient.h"
#include "gsdkclient/hprose/codec.h"
#include "gsdkclient/socket.h"
#include "tests/gsdkclient/fake_service.h"
#include "tests/gsdkclient/hostile_replies.h"
#include "tests/gsdkclient/reply_shapes.h"

using namespace korvane::gsdkclient;

namespace {

constexpr std::size_t kAllowance = std::size_t{1536} << 20;

void Measure(const std::string& what, std::size_t input_bytes, const std::function<std::string()>& work) {
  korvane::bench::MeasureInChild(what, input_bytes, kAllowance, work);
}

std::string Outcome(const korvane::Result<hprose::Value>& decoded) {
  return decoded.ok() ? "decoded" : "refused";
}

// GetClubOnlineUsers answered "ok" and `count` users, each written as
// `user` (a digit, or "i123456;").
std::string OnlineUsers(std::size_t count, const std::string& user) {
  std::string reply = "Ra2{s2\"ok\"a" + std::to_string(count) + "{";
  for (std::size_t i = 0; i < count; ++i) reply += user;
  return reply + "}}z";
}

// `calls` calls at once, each answered with `count` users.
void MeasureInFlight(int calls, std::size_t count, const std::string& user) {
  const std::string reply = OnlineUsers(count, user);
  const std::string what = std::to_string(calls) + " x " + std::to_string(reply.size() >> 10) + " KiB of " +
                           (user.size() == 1 ? "digits" : "six-digit ids") + " at once";
  korvane::bench::MeasureInChild(what, reply.size() * calls, std::size_t{8} << 30, [&] {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_ARENA_MAX, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    // The service in a process of its own: its batch of replies is not the client's.
    testing::FakeServiceProcess fake(
        [&reply](testing::FakeService& f, const testing::Request& r) { f.Reply(r.id, reply); });
    Option option{.IP = "127.0.0.1", .Port = fake.port(), .AppID = "a", .AuthKey = "k"};
    auto [instance, st] = NewInstance(option);
    if (!st.ok()) return std::string("no connection");
    instance->Transport().SetTimeout(std::chrono::minutes(10));
    std::vector<std::thread> threads;
    std::atomic<int> converted{0};
    for (int i = 0; i < calls; ++i) {
      threads.emplace_back([&] {
        GSDK cli = instance->NewClient();
        if (cli.GetClubOnlineUsers(1).first.size() == count) ++converted;
      });
    }
    for (auto& thread : threads) thread.join();
    return std::to_string(converted.load()) + " ok";
  });
}

void MeasureShapes(const std::vector<testing::ReplyShape>& shapes) {
  for (const testing::ReplyShape& shape : shapes) {
    Measure(shape.what, shape.bytes.size(), [&] {
      auto decoded = hprose::DecodeReply(shape.bytes);
      if (!decoded.ok()) return std::string("refused");
      return std::string(shape.convert(decoded.value) ? "decoded" : "no-conv");
    });
  }
}

}  // namespace

int main(int argc, char** argv) {
  bool frame_limit = false;
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--in-flight") == 0) {
      std::printf("-- replies in flight at once, through the client (peak is the whole process)\n");
      const std::string digit = "7", id = "i123456;";
      MeasureInFlight(64, std::size_t{16} << 10, digit);
      MeasureInFlight(16, std::size_t{1} << 20, digit);
      MeasureInFlight(16, std::size_t{2} << 20, digit);
      MeasureInFlight(16, std::size_t{8} << 20, digit);
      MeasureInFlight(16, std::size_t{1} << 20, id);
      MeasureInFlight(1, (std::size_t{16} << 20) - 64, digit);
      return 0;
    }
    if (std::strcmp(argv[i], "--frame-limit") == 0) {
      frame_limit = true;
    } else {
      sizes.push_back(std::strtoul(argv[i], nullptr, 10) << 10);
    }
  }
  if (sizes.empty()) sizes = {256u << 10, 1024u << 10};

  std::printf("-- honest replies, decoded and converted\n");
  MeasureShapes(testing::HonestShapes());
  if (frame_limit) MeasureShapes(testing::FrameLimitShapes());
  std::printf("-- replies multiplying through references, decoded and converted\n");
  MeasureShapes(testing::MultiplyingShapes());

  std::printf("-- UserInfo replies of 14 MiB of JSON, through the reader and the record decoder\n");
  const std::size_t levels = 7u << 20;
  std::string numbers = "{\"x\":[0";
  for (std::size_t i = 1; i < levels; ++i) numbers += ",0";
  const std::pair<const char*, std::string> texts[] = {
      {"JSON arrays nested 7 million deep", std::string(levels, '[') + std::string(levels, ']')},
      {"JSON of 7 million numbers", numbers + "]}"},
  };
  for (const auto& [what, text] : texts) {
    const std::string reply = "Rs" + std::to_string(text.size()) + "\"" + text + "\"z";
    Measure(what, reply.size(), [&] {
      auto decoded = hprose::DecodeReply(reply);
      std::string got;
      if (!decoded.ok() || !hprose::From(decoded.value, got).ok()) return std::string("refused");
      User user;
      return std::string(JsonDecodeWithError(got, user).ok() ? "decoded" : "no-json");
    });
  }

  std::printf("-- replies declaring more than they hold, decoded\n");
  for (std::size_t size : sizes) {
    const std::string honest = testing::FlatListOfDigits(size);
    Measure("honest: a flat list of digits", honest.size(),
            [&] { return Outcome(hprose::DecodeReply(honest)); });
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
    return reader.Next(received).ok() ? std::string("read") : std::string("refused");
  });
  return 0;
}
