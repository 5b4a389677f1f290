/*
 * Tests ActivityLog, which writes lines to a file through three calls: WriteLog writes at once and
 * throws IoError on failure, WriteLogSoon queues a line for a writer thread, and WriteLogOrDrop
 * writes at once but loses the line quietly on failure. Any call that writes first writes the
 * lines already queued, so order holds across the three. Each test logs into a temporary directory
 * and reads the file back. The tests check CR LF ends, the thread id and date prefix, and order
 * across threads. They also check recovery after the file is moved, deleted or unwritable, the one
 * count of lost lines, and how Close and Open end and restart a run.
 */
#include "alerts/activity_log.h"

#include <gtest/gtest.h>

#include <clocale>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/fakes/eventually.h"
#include "tests/fakes/file_size_limit.h"
#include "tests/fakes/log_texts.h"
#include "tests/fakes/temp_dir.h"

namespace hw::alerts {
namespace {

// Splits the file at CR LF; fails the test on a line end that is not CR LF.
std::vector<std::string> lines_of(const std::string& content) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < content.size()) {
    const auto end = content.find("\r\n", start);
    // Text without a final CR LF is reported and dropped, so a torn last line fails the test
    // instead of passing as a short line.
    if (end == std::string::npos) {
      ADD_FAILURE() << "text after the last CR LF: " << content.substr(start);
      break;
    }
    lines.push_back(content.substr(start, end - start));
    // Skips both bytes of the CR LF. Only that pair ends a line, so a line keeps any lone CR or
    // LF.
    start = end + 2;
  }
  return lines;
}

// thread id ":" date [" " time] ":" text, in the C locale.
const std::regex kLine(R"(^(\d+):(\d\d/\d\d/\d\d(?: \d\d:\d\d:\d\d)?):([\s\S]*)$)");

class ActivityLogTest : public ::testing::Test {
 protected:
  // The date in each line follows the time locale; the C locale keeps it in the form kLine
  // expects.
  void SetUp() override { std::setlocale(LC_TIME, "C"); }
  std::vector<std::string> texts(const std::string& name = "log.txt") const {
    // Gives the text part of each line, so tests can compare whole vectors of texts.
    return fakes::log_texts(dir_.read(name));
  }
  fakes::TempDir dir_;
  // Declared after dir_, so the directory exists before the log is built and is removed only after
  // the log is gone.
  ActivityLog log_{dir_.path() / "log.txt"};
};

TEST_F(ActivityLogTest, CreatesTheFileThenAppendsLines) {
  log_.WriteLog("first");
  // An empty text still makes a line: the prefix with nothing after its last colon.
  log_.WriteLog("");
  log_.WriteLog("a: text [with] colons: ");
  const auto lines = lines_of(dir_.read("log.txt"));
  ASSERT_EQ(lines.size(), 3u);
  const std::string texts[] = {"first", "", "a: text [with] colons: "};
  for (std::size_t i = 0; i < 3; ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, kLine)) << lines[i];
    // Every call here runs on the test's thread, so each line must carry that thread's id.
    EXPECT_EQ(m[1].str(), std::to_string(gettid()));
    EXPECT_EQ(m[3].str(), texts[i]);
  }
}

TEST_F(ActivityLogTest, KeepsLineBreaksInsideTheText) {
  log_.WriteLog("one\r\ntwo");
  const std::string content = dir_.read("log.txt");
  // The text's own CR LF is written unchanged, so one call leaves two CR LF-ended pieces in the
  // file.
  EXPECT_TRUE(content.ends_with(":one\r\ntwo\r\n")) << content;
}

TEST_F(ActivityLogTest, AppendsToAnExistingFile) {
  // The log must append to what is there and not truncate it.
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
    // Each line gets a distinct (writer, index) pair and a run of x's whose length follows from
    // the index. A torn or interleaved line then fails the pattern or the length check.
    writers.emplace_back([this, t] {
      for (int i = 0; i < kLinesEach; ++i) {
        log_.WriteLog("writer " + std::to_string(t) + " line " + std::to_string(i) + " " +
                      std::string(static_cast<std::size_t>(i % 50), 'x'));
      }
    });
  }
  for (auto& w : writers) w.join();

  const auto lines = lines_of(dir_.read("log.txt"));
  // 8 writers × 300 lines = 2400 lines, each whole.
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
  // 2400 distinct pairs among 2400 lines means no line was lost and none written twice.
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kLinesEach));
}

TEST_F(ActivityLogTest, SynchronousCallsWriteTheQueuedLinesAndTheirOwnBeforeReturning) {
  log_.WriteLogSoon("queued 1");
  log_.WriteLogSoon("queued 2");
  // The synchronous call writes the two queued lines before its own.
  log_.WriteLog("sync");
  EXPECT_EQ(texts(), (std::vector<std::string>{"queued 1", "queued 2", "sync"}));
  log_.WriteLogSoon("queued 3");
  // WriteLogOrDrop also writes the queued line first.
  log_.WriteLogOrDrop("dropping");
  EXPECT_EQ(texts(),
            (std::vector<std::string>{"queued 1", "queued 2", "sync", "queued 3", "dropping"}));
}

TEST_F(ActivityLogTest, QueuedLinesReachTheFileWithoutAFlush) {
  log_.WriteLogSoon("later");
  // Nothing flushes here, so only the writer thread's own timed write can bring the line in; the
  // test polls for up to 2 s.
  EXPECT_TRUE(fakes::eventually([&] { return texts() == std::vector<std::string>{"later"}; },
                                std::chrono::seconds(2)));
}

TEST_F(ActivityLogTest, QueuedLinesAreWrittenWhenTheLastCopyGoes) {
  {
    std::optional<ActivityLog> first(std::in_place, dir_.path() / "copies.txt");
    // The copy shares the original's queue.
    const ActivityLog copy = *first;
    first->WriteLogSoon("from the first");
    // Destroying one copy while another lives must not lose its queued line. Both lines are
    // written once the copy goes at the closing brace.
    first.reset();
    copy.WriteLogSoon("from the copy");
  }
  EXPECT_EQ(texts("copies.txt"), (std::vector<std::string>{"from the first", "from the copy"}));
}

// Most lines queued, every tenth synchronous, as sightings and failure reports mix.
TEST_F(ActivityLogTest, QueuedLinesFromManyThreadsStayWholeAndInOrder) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 2000;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([this, t] {
      for (int i = 0; i < kLinesEach; ++i) {
        const std::string text = "writer " + std::to_string(t) + " line " + std::to_string(i) +
                                 " " + std::string(static_cast<std::size_t>(i % 90), 'x');
        // Every tenth line (i = 0, 10, 20, …) is written at once; the rest are queued.
        if (i % 10 == 0) {
          log_.WriteLog(text);
        } else {
          log_.WriteLogSoon(text);
        }
      }
    });
  }
  for (auto& w : writers) w.join();
  // Writes whatever is still queued before the file is read.
  log_.Flush();

  const auto lines = lines_of(dir_.read("log.txt"));
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesEach));
  std::vector<int> next(kThreads, 0);
  const std::regex text(R"(writer (\d+) line (\d+) (x*))");
  for (const auto& line : lines) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, kLine)) << line;
    const std::string body = m[3].str();
    std::smatch t;
    ASSERT_TRUE(std::regex_match(body, t, text)) << body;
    const int writer = std::stoi(t[1].str());
    const int index = std::stoi(t[2].str());
    // Each writer's indices must appear as 0, 1, 2, … in the file. A synchronous line must not
    // overtake that thread's earlier queued lines.
    ASSERT_EQ(index, next[static_cast<std::size_t>(writer)]) << body;
    ++next[static_cast<std::size_t>(writer)];
    EXPECT_EQ(t[3].length(), index % 90) << body;
  }
}

TEST_F(ActivityLogTest, MovedOrDeletedFileIsFollowedByANewOne) {
  struct Case {
    const char* name;
    bool keep_old;  // moved away, else deleted
  } cases[] = {{"moved", true}, {"deleted", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no log file and no moved copy.
    std::filesystem::remove(dir_.path() / "log.txt");
    std::filesystem::remove(dir_.path() / "log.1");
    log_.WriteLog("before");
    log_.WriteLogSoon("queued before");
    log_.Flush();
    if (c.keep_old) {
      std::filesystem::rename(dir_.path() / "log.txt", dir_.path() / "log.1");
    } else {
      std::filesystem::remove(dir_.path() / "log.txt");
    }
    // Nobody flushes: the writer thread's own write must find the path.
    log_.WriteLogSoon("queued after");
    // The writer thread must notice the missing path and create a new file holding only the line
    // queued after.
    ASSERT_TRUE(
        fakes::eventually([&] { return texts() == std::vector<std::string>{"queued after"}; },
                          std::chrono::seconds(2)));
    log_.WriteLog("after");
    EXPECT_EQ(texts(), (std::vector<std::string>{"queued after", "after"}));
    if (c.keep_old) {
      // The moved file keeps everything written before the move, including the flushed queued
      // line.
      EXPECT_EQ(texts("log.1"), (std::vector<std::string>{"before", "queued before"}));
    }
  }
}

TEST_F(ActivityLogTest, ReopenStartsANewFileAtOnce) {
  log_.WriteLog("before");
  std::filesystem::rename(dir_.path() / "log.txt", dir_.path() / "log.1");
  // Reopen creates the new, empty file at once, before any line is written.
  log_.Reopen();
  ASSERT_TRUE(std::filesystem::exists(dir_.path() / "log.txt"));
  EXPECT_EQ(std::filesystem::file_size(dir_.path() / "log.txt"), 0u);
  log_.WriteLog("after");
  EXPECT_EQ(texts(), std::vector<std::string>{"after"});
  EXPECT_EQ(texts("log.1"), std::vector<std::string>{"before"});
}

// The last line of a run is the last in the file, whatever a straggling copy writes after it.
TEST_F(ActivityLogTest, CloseEndsTheFileUntilOpen) {
  // The copy shares the original's state, so Close through log_ also applies to it.
  const ActivityLog straggler = log_;
  straggler.WriteLogSoon("queued before");
  log_.Close("last");
  straggler.WriteLogSoon("queued after");
  straggler.WriteLog("written after");
  log_.Flush();
  // The line queued before Close is written ahead of "last". Both of the straggler's lines after
  // Close are kept out, even after Flush.
  EXPECT_EQ(texts(), (std::vector<std::string>{"queued before", "last"}));
  log_.Open();
  log_.WriteLog("next run");
  // Open lets log_ write again; the straggler's lines from after Close still never appear.
  EXPECT_EQ(texts(), (std::vector<std::string>{"queued before", "last", "next run"}));
}

TEST_F(ActivityLogTest, QueuedLinesToAnUnwritableFileAreLostAndCounted) {
  // A directory at the path makes every open fail with EISDIR.
  std::filesystem::create_directory(dir_.path() / "log.txt");
  log_.WriteLogSoon("lost");
  log_.Flush();
  // The flushed queued line and this synchronous one give a lost count of 2.
  EXPECT_THROW(log_.WriteLog("lost too"), IoError);
  std::filesystem::remove(dir_.path() / "log.txt");
  // The writer thread wakes after its delay even though the queued line was written: it must
  // not write the count alone, ahead of the line that works.
  std::this_thread::sleep_for(ActivityLog::kFlushDelay * 4);
  log_.WriteLog("back");
  // The count line comes right after the first line that is written, and it carries the reason
  // text for EISDIR.
  EXPECT_EQ(texts(), (std::vector<std::string>{"back", "2 log lines lost: Is a directory"}));
}

TEST_F(ActivityLogTest, UnwritableFileFailsEachCallThenRecovers) {
  // A directory in the file's place: root ignores file modes, but not this.
  std::filesystem::create_directory(dir_.path() / "log.txt");
  // Two attempts: every call throws, not just the first.
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      log_.WriteLog("lost");
      FAIL() << "the write succeeded";
    } catch (const IoError& e) {
      EXPECT_STREQ(e.what(), "I/O error 21");  // EISDIR
      EXPECT_EQ(e.code(), EISDIR);
    }
  }
  // The dropped line raises no error but still counts: 2 thrown + 1 dropped = 3.
  log_.WriteLogOrDrop("dropped quietly");

  std::filesystem::remove(dir_.path() / "log.txt");
  log_.WriteLog("back");
  const auto lines = lines_of(dir_.read("log.txt"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].ends_with(":back"));
  EXPECT_TRUE(lines[1].ends_with(":3 log lines lost: Is a directory"));
}

// A full disk: the lines of each failed write are lost and counted, the file keeps no part of
// them, and the first write that works again ends with the count and the last reason.
TEST_F(ActivityLogTest, LinesLostToAFullDiskAreCountedOnceWritingWorksAgain) {
  namespace fs = std::filesystem;
  const fs::path file = dir_.path() / "log.txt";
  struct Case {
    const char* name;
    bool dev_full;    // log.txt a link to /dev/full, which refuses every byte (ENOSPC)
    bool limit_size;  // else a file size limit just past the present end (EFBIG)
    std::string reason;
  } cases[] = {
      {"nothing fits", true, false, "No space left on device"},
      {"part of a write fits", false, true, "File too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file);
    log_.WriteLog("before");
    const std::string kept = dir_.read("log.txt");
    if (c.dev_full) {
      fs::rename(file, dir_.path() / "log.1");
      fs::create_symlink("/dev/full", file);
    }
    {
      // Ten bytes of the next line fit, the rest not.
      std::optional<fakes::FileSizeLimit> limit;
      if (c.limit_size) {
        // The limit lets the file grow 10 bytes past its present size, so the next line can be
        // written only in part.
        limit.emplace(kept.size() + 10);
        ASSERT_TRUE(limit->active());
      }
      log_.WriteLogSoon("queued one");
      log_.WriteLogSoon("queued two");
      log_.Flush();
      EXPECT_THROW(log_.WriteLog("written at once"), IoError);
      // Two queued, one thrown and one dropped: 4 lines lost.
      log_.WriteLogOrDrop("dropped");
    }
    if (c.dev_full) {
      fs::remove(file);
      fs::rename(dir_.path() / "log.1", file);
    }
    // No partial bytes of the failed writes stay in the file.
    EXPECT_EQ(dir_.read("log.txt"), kept);

    log_.WriteLog("back");
    log_.WriteLog("next");
    // The count is written once, right after "back"; "next" follows with no second count.
    EXPECT_EQ(texts(), (std::vector<std::string>{"before", "back", "4 log lines lost: " + c.reason,
                                                 "next"}));
  }
}

TEST_F(ActivityLogTest, MissingDirectoryGivesNotFound) {
  const ActivityLog nowhere(dir_.path() / "gone" / "log.txt");
  EXPECT_THROW(
      {
        try {
          nowhere.WriteLog("x");
        } catch (const IoError& e) {
          // The message carries the errno value, as in the EISDIR test.
          EXPECT_STREQ(e.what(), "I/O error 2");
          throw;
        }
      },
      IoError);
}

}  // namespace
}  // namespace hw::alerts
