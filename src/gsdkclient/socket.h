#pragma once
// TCP parts of the framed transport: dialling with the socket options,
// writing frames completely, and reading frames with a bound on their size.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "utils/status.h"

namespace korvane::gsdkclient {

inline constexpr uint32_t kFullDuplexFlag = 0x80000000u;
// A longer frame ends the connection instead of being allocated.
inline constexpr uint32_t kMaxFrameLength = 16u << 20;

struct SocketOptions {
  int read_buffer = 0;
  int write_buffer = 0;
  int linger = -1;
  bool no_delay = true;
  bool keep_alive = true;
  // A peer lost without a word (a host gone, a link cut) is noticed after
  // idle + interval x probes seconds, 30 by default, instead of the
  // kernel's two hours; 0 keeps the system's value.
  int keep_alive_idle_seconds = 15;
  int keep_alive_interval_seconds = 5;
  int keep_alive_probes = 3;
};

// A connected socket for "tcp://", "tcp4://" (IPv4 only) or "tcp6://"
// host:port, or the error, whose text contains the system's reason in lower
// case ("... connect: connection refused").
Result<int> Dial(std::string_view uri, const SocketOptions& options);

// The 8 header bytes and the body of a full-duplex frame.
std::string Frame(uint32_t id, std::string_view body);

// Writes every byte of the frames, in order, whatever the kernel takes per
// call; never raises SIGPIPE.
Status WriteFrames(int fd, const std::vector<std::string>& frames);

struct FrameHeader {
  bool full_duplex = false;  // without the flag the frame has no id
  uint32_t id = 0;
  uint32_t length = 0;  // of the body
};

struct ReceivedFrame {
  bool full_duplex = false;
  uint32_t id = 0;
  std::string body;
};

class FrameReader {
 public:
  explicit FrameReader(int fd) : fd_(fd) {}
  // The next frame, or the error that ends the connection ("EOF" at a frame
  // boundary, "unexpected EOF" inside a frame). Its body grows as its bytes
  // arrive: a peer that declares the largest length and sends little costs
  // little.
  Status Next(ReceivedFrame& frame);
  // The same in two steps: the header (a length beyond kMaxFrameLength
  // ends the connection), then its body, read into room taken for all of
  // it at once (the caller holds memory for it) or passed over in
  // buffer-sized pieces.
  Status NextHeader(FrameHeader& header);
  Status ReadBody(uint32_t length, std::string& body);
  Status SkipBody(uint32_t length);
  // Whether bytes of a further frame have already been read.
  bool Buffered() const { return end_ > begin_; }

 private:
  Status Fill(std::size_t need, bool at_boundary);
  // The next `length` bytes, appended to `body` or, without one, passed over.
  Status Take(std::size_t length, std::string* body);
  uint32_t TakeUint32();

  int fd_;
  std::vector<char> buffer_ = std::vector<char>(64 * 1024);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace korvane::gsdkclient
