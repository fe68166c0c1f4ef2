#pragma once
// Sends what the code under test writes to a file descriptor (standard
// output or error) into a temporary file, and gives it back as text.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace korvane::testsupport {

class FdCapture {
 public:
  explicit FdCapture(int fd) : fd_(fd) {
    std::fflush(nullptr);
    char name[] = "/tmp/korvane-capture-XXXXXX";
    int temp = ::mkstemp(name);
    path_ = name;
    saved_ = ::dup(fd_);
    ::dup2(temp, fd_);
    ::close(temp);
  }
  ~FdCapture() {
    Stop();
    ::unlink(path_.c_str());
  }

  // Restores the descriptor and returns everything written meanwhile.
  std::string Stop() {
    if (saved_ >= 0) {
      std::fflush(nullptr);
      ::dup2(saved_, fd_);
      ::close(saved_);
      saved_ = -1;
      std::ifstream in(path_, std::ios::binary);
      std::ostringstream text;
      text << in.rdbuf();
      captured_ = text.str();
    }
    return captured_;
  }

 private:
  int fd_;
  int saved_ = -1;
  std::string path_;
  std::string captured_;
};

}  // namespace korvane::testsupport
