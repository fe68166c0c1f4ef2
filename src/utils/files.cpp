// The settings file beside the executable.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "utils/utils.h"

namespace korvane::utils {
namespace {

std::mutex program_path_mutex;
std::string program_path;

// A full name has at least three characters and either a leading '/' or a ':' in second place, as
// in "C:/app.conf".
bool IsFullPath(const std::string& name) { return name.size() > 2 && (name[0] == '/' || name[1] == ':'); }

// Lexical clean-up: "." elements and doubled separators go, ".." takes back
// the element before it; "" becomes ".".
std::string CleanPath(const std::string& path) {
  const bool rooted = !path.empty() && path[0] == '/';
  std::vector<std::string> parts;
  std::stringstream in(path);
  for (std::string part; std::getline(in, part, '/');) {
    if (part.empty() || part == ".") continue;
    if (part == ".." && !parts.empty() && parts.back() != "..") {
      // "a/../../b" takes both branches: the first ".." pops "a", the second finds nothing to take
      // back and is kept, which gives "../b". Under a root it is dropped instead, so "/../b"
      // becomes "/b".
      parts.pop_back();
    } else if (part != ".." || !rooted) {
      parts.push_back(part);
    }
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
  return out.empty() ? "." : out;
}

std::string DirOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  // The slash stays in the cut so that "/srv" gives "/"; without it the root directory would be
  // "", which CleanPath turns into ".".
  return CleanPath(slash == std::string::npos ? "" : path.substr(0, slash + 1));
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The program's path as started: a name with a "/" as it is, a bare name
// searched along PATH, "" when it is not found.
std::string ProgramPath() {
  std::string argv0;
  {
    // Just the copy is made under the lock, so the stat calls of the PATH search never hold up
    // SetProgramPath.
    std::lock_guard lock(program_path_mutex);
    argv0 = program_path;
  }
  if (argv0.empty() || argv0.find('/') != std::string::npos) return argv0;
  const char* env = std::getenv("PATH");
  std::stringstream dirs(env ? env : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH element stands for the working directory.
    std::string candidate = (dir.empty() ? "." : dir) + "/" + argv0;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

void PrintLine(const std::string& line) {
  [[maybe_unused]] ssize_t written = ::write(STDOUT_FILENO, line.data(), line.size());
}

}  // namespace

void SetProgramPath(const char* argv0) {
  std::lock_guard lock(program_path_mutex);
  program_path = argv0 ? argv0 : "";
}

std::string ReadTextFile(const std::string& path) {
  PrintLine("path: " + path + "\n");
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::ostringstream content;
  content << in.rdbuf();
  return in.bad() ? "" : content.str();
}

std::string ReadConfFile(const std::string& name) { return ReadTextFile(GetConfPath(name)); }

std::string GetConfPath(const std::string& name) {
  return IsFullPath(name) ? name : GetFilePathBaseExe("./" + name);
}

std::string GetFilePathBaseExe(const std::string& name) {
  if (IsFullPath(name)) return name;
  // With the program at "/opt/bin/srv", "./a.conf" is joined to "/opt/bin/./a.conf" and cleaned to
  // "/opt/bin/a.conf". When ProgramPath finds nothing, DirOf("") is ".", so the name is resolved
  // against the working directory.
  return CleanPath(DirOf(ProgramPath()) + "/" + name);
}

}  // namespace korvane::utils
