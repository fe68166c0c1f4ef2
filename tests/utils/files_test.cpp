/*
 * These tests pin how a relative file name is resolved against the directory of the running
 * program, and what the file readers return and print. A test sets the program with SetProgramPath
 * and then calls the lookup functions, which work from that remembered setting and, for a bare
 * program name, from PATH. Both outlast a single test, so the fixture puts them back afterwards
 * and gives each test a temporary directory of its own.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "utils/fd_capture.h"
#include "utils/utils.h"

namespace korvane::utils {
namespace {

namespace fs = std::filesystem;

class ProgramPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    // Copied into a string, because a later setenv may invalidate the pointer that getenv
    // returned.
    saved_path_ = path ? path : "";
    char name[] = "/tmp/korvane-files-XXXXXX";
    // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
    // string literal.
    dir_ = ::mkdtemp(name);
  }
  void TearDown() override {
    ::setenv("PATH", saved_path_.c_str(), 1);
    // Without this reset the next test could still resolve names against the directory removed
    // below.
    SetProgramPath("");
    fs::remove_all(dir_);
  }
  void MakeFile(const std::string& name, fs::perms perms) {
    std::ofstream(dir_ + "/" + name) << "#!/bin/sh\n";
    fs::permissions(dir_ + "/" + name, perms);
  }

  std::string saved_path_;
  std::string dir_;
};

TEST_F(ProgramPathTest, NamesBesideTheProgram) {
  struct Case {
    const char* argv0;
    const char* name;
    const char* expected;
  };
  // The name is joined to the directory of argv0 and then normalised: "conf/../x.yaml" beside
  // /opt/app/svc gives /opt/app/x.yaml. "/etc/x.yaml" and "C:x.yaml" count as full paths and come
  // back as given, while "/a" is still placed beside the program. A program that is not found
  // leaves the name without a directory.
  const Case cases[] = {
      {"/opt/app/svc", "./tesmar.yaml", "/opt/app/tesmar.yaml"},
      {"/opt/app/svc", "conf/../x.yaml", "/opt/app/x.yaml"},
      {"/opt/app/svc", ".//a//b", "/opt/app/a/b"},
      {"/opt/app/svc", "/a", "/opt/app/a"},
      {"/opt/app/svc", "/etc/x.yaml", "/etc/x.yaml"},
      {"/opt/app/svc", "C:x.yaml", "C:x.yaml"},
      {"./svc", "./tesmar.yaml", "tesmar.yaml"},
      {"bin/svc", "./tesmar.yaml", "bin/tesmar.yaml"},
      {"../bin/svc", "./tesmar.yaml", "../bin/tesmar.yaml"},
      {"", "./tesmar.yaml", "tesmar.yaml"},
      {"korvane-no-such-program", "./tesmar.yaml", "tesmar.yaml"},
  };
  for (const Case& c : cases) {
    SetProgramPath(c.argv0);
    EXPECT_EQ(GetFilePathBaseExe(c.name), c.expected) << c.argv0 << " " << c.name;
  }
}

TEST_F(ProgramPathTest, BareNameIsSearchedAlongPath) {
  MakeFile("korvane-prog", fs::perms::owner_all);
  MakeFile("korvane-plain", fs::perms::owner_read | fs::perms::owner_write);
  ::setenv("PATH", ("/nonexistent:" + dir_).c_str(), 1);

  SetProgramPath("korvane-prog");
  EXPECT_EQ(GetFilePathBaseExe("./tesmar.yaml"), dir_ + "/tesmar.yaml");
  // A file that is not executable is not the program.
  SetProgramPath("korvane-plain");
  EXPECT_EQ(GetFilePathBaseExe("./tesmar.yaml"), "tesmar.yaml");
}

TEST_F(ProgramPathTest, ConfPathKeepsFullPathsAndPrefixesTheRest) {
  SetProgramPath("/opt/app/svc");
  EXPECT_EQ(GetConfPath("tesmar.yaml"), "/opt/app/tesmar.yaml");
  EXPECT_EQ(GetConfPath("/etc/tesmar.yaml"), "/etc/tesmar.yaml");
  EXPECT_EQ(GetConfPath("D:tesmar.yaml"), "D:tesmar.yaml");
  EXPECT_EQ(GetConfPath("/a"), "/opt/app/a");
}

TEST_F(ProgramPathTest, ReadsFilesAfterPrintingTheirPath) {
  // The length is given because of the NUL byte: 13 bytes of text, the NUL and "end" make 17,
  // where a plain C string would stop after 13.
  const std::string content("line 1\nline 2\0end", 17);
  std::ofstream(dir_ + "/tesmar.yaml", std::ios::binary) << content;
  SetProgramPath((dir_ + "/svc").c_str());

  testsupport::FdCapture out(STDOUT_FILENO);
  EXPECT_EQ(ReadConfFile("tesmar.yaml"), content);
  EXPECT_EQ(ReadConfFile("missing.yaml"), "");
  EXPECT_EQ(ReadTextFile(dir_), "") << "a directory reads as empty";
  // The path line is printed for the missing file and the directory too, although both read as
  // empty.
  EXPECT_EQ(out.Stop(),
            "path: " + dir_ + "/tesmar.yaml\npath: " + dir_ + "/missing.yaml\npath: " + dir_ + "\n");
}

}  // namespace
}  // namespace korvane::utils
