/*
 * Checks the two places PalApiLog writes to, standard output and PalApi.log in the device's
 * documents folder, and the cutting of an oversized log when it is opened. The tests that log
 * first create a testkit::TempDevice, take the log's path from it, then capture standard output
 * while they log. Stamps change from run to run, so new lines are matched by regular expression or
 * by their ending, while bytes already in a log are compared exactly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "pal/PalApiLog.h"
#include "testkit/TempDevice.h"

namespace {

// Standard output, captured for the lifetime of the object.
class StandardOutputCapture {
public:
  StandardOutputCapture() : file_(std::tmpfile()) {
    // Text still buffered belongs to the old output; flushed after dup2 it would land in the
    // capture.
    std::fflush(stdout);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~StandardOutputCapture() {
    restore();
    std::fclose(file_);
  }
  // Ends the capture, so lines printed later go to the real output. A second call returns the same
  // text, because restore() then does nothing and the file is read from the start again; the first
  // test relies on this for its failure message.
  std::string text() {
    restore();
    std::string out;
    // Descriptor 1 shares this file's offset, which the writes left at the end; without rewinding,
    // fread would find nothing.
    std::rewind(file_);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
    return out;
  }

private:
  // Runs from both text() and the destructor; saved_ is -1 once the real output is back, so the
  // descriptor is not closed twice.
  void restore() {
    if (saved_ < 0) return;
    // Must come before dup2, while descriptor 1 still points at the temporary file, or the last
    // buffered lines would miss the capture.
    std::fflush(stdout);
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_ = -1;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The stamp joins day and time with a colon and ends in three more digits; the banner has a space
// there and stops at the seconds.
const char* kStamp = R"(\d{4}-\d{2}-\d{2}:\d{2}:\d{2}:\d{2}:\d{3})";
const char* kBanner = R"(\n\n\n\n\n\*{10} BEGIN LOG ON \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \*{10}\n)";

class PalApiLogTest : public ::testing::Test {
protected:
  std::string logPath() const { return device_.documentsPath() + "/PalApi.log"; }
  testkit::TempDevice device_;
};

TEST_F(PalApiLogTest, LinesGoToStandardOutputAndTheFile) {
  StandardOutputCapture output;
  // The macro fills in this file's name and a line number, hence the \d+ in the patterns. An empty
  // path drops the number as well: the 3 of the third call is not printed.
  EXPECT_EQ(PAL_API_LOG("param error: %@ is %d", "text", 7), 0);
  EXPECT_EQ(PalApiLog("/src/pal/PalApi.cpp", 128, "param error: nil object"), 0);
  EXPECT_EQ(PalApiLog("", 3, "no prefix"), 0);
  EXPECT_TRUE(std::regex_match(
      output.text(),
      std::regex(std::string(kStamp) + R"( -PalAPI- PalApiLogTests.cpp:\d+ param error: text is 7\n)" + kStamp +
                 R"( -PalAPI- PalApi.cpp:128 param error: nil object\n)" + kStamp + R"( -PalAPI- no prefix\n)")))
      << output.text();
  // In the file the stamp runs into "-PalAPI-", after the banner of the opening.
  EXPECT_TRUE(std::regex_match(
      readFile(logPath()),
      std::regex(std::string(kBanner) + kStamp + R"(-PalAPI- PalApiLogTests.cpp:\d+ param error: text is 7\n)" +
                 kStamp + R"(-PalAPI- PalApi.cpp:128 param error: nil object\n)" + kStamp + R"(-PalAPI- no prefix\n)")))
      << readFile(logPath());
}

TEST(PalApiLogBaseName, TakesTheLastComponentCutTo63) {
  const struct {
    std::string path, base;
  } cases[] = {
      {"", ""},
      {"/", ""},
      {"src/pal/", ""},
      {"PalApi.cpp", "PalApi.cpp"},
      {"/src/pal/PalApi.cpp", "PalApi.cpp"},
      {"/src/" + std::string(70, 'n'), std::string(63, 'n')},
  };
  for (const auto& c : cases) EXPECT_EQ(PalApiLogBaseName(c.path), c.base) << c.path;
}

TEST(PalApiLogOpening, CutsOnlyALogOverOneMebibyte) {
  const std::string pattern = "0123456789abcdef";
  for (long long size : {PalApiLogMaximumSize, PalApiLogMaximumSize + 1}) {
    testkit::TempDevice device;
    const std::string path = device.documentsPath() + "/PalApi.log";
    // Repeated 16-byte text makes a tail that is cut one byte off differ from the expected one.
    std::string old;
    while (static_cast<long long>(old.size()) < size) old += pattern;
    old.resize(static_cast<std::size_t>(size));
    writeFile(path, old);
    StandardOutputCapture output;
    ASSERT_EQ(PalApiLog("x.cpp", 1, "after"), 0);
    const std::string now = readFile(path);
    // At exactly the maximum the log stays whole; one byte more leaves only its last
    // PalApiLogKeptSize bytes.
    const std::string kept = size > PalApiLogMaximumSize ? old.substr(old.size() - PalApiLogKeptSize) : old;
    ASSERT_GE(now.size(), kept.size()) << size;
    EXPECT_EQ(now.substr(0, kept.size()), kept) << size;
    EXPECT_TRUE(std::regex_match(now.substr(kept.size()),
                                 std::regex(std::string(kBanner) + kStamp + R"(-PalAPI- x.cpp:1 after\n)")))
        << size;
    EXPECT_FALSE(std::filesystem::exists(device.documentsPath() + "/PalApiTemp.log"));
  }
}

TEST(PalApiLogOpening, ALogThatCannotBeCutStaysWhole) {
  testkit::TempDevice device;
  const std::string path = device.documentsPath() + "/PalApi.log";
  // Large enough that opening tries to cut it; when that fails, the new line is still appended and
  // the call returns 0.
  const std::string old(PalApiLogMaximumSize + 100, 'o');
  writeFile(path, old);
  // The temporary copy cannot be made where a directory with contents stands.
  std::filesystem::create_directories(device.documentsPath() + "/PalApiTemp.log/inside");
  StandardOutputCapture output;
  ASSERT_EQ(PalApiLog("x.cpp", 1, "after"), 0);
  const std::string now = readFile(path);
  EXPECT_EQ(now.substr(0, old.size()), old);
  EXPECT_NE(now.find("-PalAPI- x.cpp:1 after\n"), std::string::npos);
}

TEST(PalApiLogOpening, AFileThatCannotBeOpenedCostsOnlyItsCopy) {
  testkit::TempDevice device;
  std::filesystem::remove_all(device.documentsPath());
  {
    StandardOutputCapture output;
    EXPECT_EQ(PalApiLog("x.cpp", 1, "lost in the file"), -1);
    EXPECT_NE(output.text().find("-PalAPI- x.cpp:1 lost in the file\n"), std::string::npos);
  }
  // The next line tries again.
  std::filesystem::create_directories(device.documentsPath());
  StandardOutputCapture output;
  EXPECT_EQ(PalApiLog("x.cpp", 2, "kept"), 0);
  const std::string now = readFile(device.documentsPath() + "/PalApi.log");
  // The failed line is not held back for a later write.
  EXPECT_EQ(now.find("lost in the file"), std::string::npos);
  EXPECT_NE(now.find("-PalAPI- x.cpp:2 kept\n"), std::string::npos);
}

}  // namespace
