#include "base/RegularFile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>

namespace {

// A file of the test's own, made by make from its path; what reading it
// with a cap of most gives, and why not.
struct ReadCase {
  const char* name;
  std::function<std::string(const std::string& path)> make;
  std::size_t most;
  std::string text;
  std::string why;
};

void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class RegularFileRead : public testing::TestWithParam<ReadCase> {
 protected:
  void TearDown() override { unlink(path_.c_str()); }
  std::string path_ = testing::TempDir() + "relay-regular-" + std::to_string(getpid());
};

TEST_P(RegularFileRead, TakesAFileWithinItsCapWhole) {
  const ReadCase& c = GetParam();
  const std::string path = c.make(path_);
  std::string text;
  int pieces = 0;
  const std::string why = ReadRegularFile(path, c.most, [&](std::string_view piece) {
    text += piece;
    ++pieces;
  });
  EXPECT_EQ(why, c.why);
  if (why.empty()) {
    EXPECT_EQ(text, c.text);
  } else {
    EXPECT_EQ(pieces, 0) << "read before it was refused";
  }
}

std::string Written(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RegularFileRead,
    testing::Values(
        ReadCase{"AtTheCap", [](const std::string& p) { return Written(p, std::string(1024, 'a')); }, 1024,
                 std::string(1024, 'a'), ""},
        ReadCase{"Empty", [](const std::string& p) { return Written(p, ""); }, 1024, "", ""},
        ReadCase{"ByteOverTheCap", [](const std::string& p) { return Written(p, std::string(1025, 'a')); }, 1024,
                 "", "larger than 1 KiB"},
        // Sparse: a size the disk never holds.
        ReadCase{"Huge",
                 [](const std::string& p) {
                   Written(p, "");
                   EXPECT_EQ(truncate(p.c_str(), off_t{1} << 40), 0);
                   return p;
                 },
                 16 * 1024 * 1024, "", "larger than 16 MiB"},
        // Its size says 0, as a file that grows while read would have said
        // when looked at: the read itself stops past the cap.
        ReadCase{"LongerThanItsSize", [](const std::string&) { return std::string("/proc/self/maps"); }, 100, "",
                 "larger than 100 bytes"},
        ReadCase{"Missing", [](const std::string& p) { return p + "-absent"; }, 1024, "",
                 "No such file or directory"},
        ReadCase{"Fifo",
                 [](const std::string& p) {
                   EXPECT_EQ(mkfifo(p.c_str(), 0600), 0);
                   return p;
                 },
                 1024, "", "not a regular file"},
        ReadCase{"Folder", [](const std::string&) { return testing::TempDir(); }, 1024, "", "Is a directory"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
