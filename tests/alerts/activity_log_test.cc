#include "alerts/activity_log.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/temp_dir.h"

namespace hw::alerts {
namespace {

// Splits the file at CR LF; fails the test on a line end that is not CR LF.
std::vector<std::string> lines_of(const std::string& content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    const auto end = content.find("\r\n", start);
    if (end == std::string::npos) {
      ADD_FAILURE() << "text after the last CR LF: " << content.substr(start);
      break;
    }
    lines.push_back(content.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// thread id ":" date [" " time] ":" text, in the C locale.
const std::regex kLine(R"(^(\d+):(\d\d/\d\d/\d\d(?: \d\d:\d\d:\d\d)?):([\s\S]*)$)");

class ActivityLogTest : public ::testing::Test {
 protected:
  void SetUp() override { std::setlocale(LC_TIME, "C"); }
  fakes::TempDir dir_;
  ActivityLog log_{dir_.path() / "log.txt"};
};

TEST_F(ActivityLogTest, CreatesTheFileThenAppendsLines) {
  log_.WriteLog("first");
  log_.WriteLog("");
  log_.WriteLog("a: text [with] colons: ");
  const auto lines = lines_of(dir_.read("log.txt"));
  ASSERT_EQ(lines.size(), 3u);
  const std::string texts[] = {"first", "", "a: text [with] colons: "};
  for (std::size_t i = 0; i < 3; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
    EXPECT_EQ(m[1].str(), std::to_string(gettid()));
    EXPECT_EQ(m[3].str(), texts[i]);
  }
}

TEST_F(ActivityLogTest, KeepsLineBreaksInsideTheText) {
  log_.WriteLog("one\r\ntwo");
  const std::string content = dir_.read("log.txt");
  EXPECT_TRUE(content.ends_with(":one\r\ntwo\r\n")) << content;
}

TEST_F(ActivityLogTest, AppendsToAnExistingFile) {
  dir_.write("log.txt", "kept\r\n");
  log_.WriteLog("new");
  const std::string content = dir_.read("log.txt");
  EXPECT_TRUE(content.starts_with("kept\r\n"));
  EXPECT_TRUE(content.ends_with(":new\r\n"));
}

TEST_F(ActivityLogTest, LinesFromManyThreadsStayWholeAndNoneIsLost) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 300;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < kLinesEach; ++i) {
        log_.WriteLog("writer " + std::to_string(t) + " line " + std::to_string(i) + " " +
                      std::string(static_cast<std::size_t>(i % 50), 'x'));
      }
    });
  }
  for (auto& w : writers) w.join();

  const auto lines = lines_of(dir_.read("log.txt"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesEach));
  std::set<std::pair<int, int>> seen;
  const std::regex text(R"(writer (\d+) line (\d+) (x*))");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    const std::string body = m[3].str();
    std::smatch t;
    ASSERT_TRUE(std::regex_match(body, t, text)) << body;
    const int writer = std::stoi(t[1].str());
    const int index = std::stoi(t[2].str());
    EXPECT_EQ(t[3].length(), index % 50) << body;
    seen.insert({writer, index});
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLinesEach));
}

TEST_F(ActivityLogTest, UnwritableFileFailsEachCallThenRecovers) {
  // A directory in the file's place: root ignores file modes, but not this.
  std::filesystem::create_directory(dir_.path() / "log.txt");
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      log_.WriteLog("lost");
      FAIL() << "the write succeeded";
    } catch (const IoError& e) {
      EXPECT_STREQ(e.what(), "I/O error 21");  // EISDIR
      EXPECT_EQ(e.code(), EISDIR);
    }
  }
  log_.WriteLogOrDrop("dropped quietly");

  std::filesystem::remove(dir_.path() / "log.txt");
  log_.WriteLog("back");
  const auto lines = lines_of(dir_.read("log.txt"));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(":back"));
}

TEST_F(ActivityLogTest, MissingDirectoryGivesNotFound) {
  const ActivityLog nowhere(dir_.path() / "gone" / "log.txt");
  EXPECT_THROW(
      {
        try {
          nowhere.WriteLog("x");
        } catch (const IoError& e) {
          EXPECT_STREQ(e.what(), "I/O error 2");
          throw;
        }
      },
      IoError);
}

}  // namespace
}  // namespace hw::alerts
