#include "web/file_server.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "tests/fakes/temp_dir.h"

namespace hw::web {
namespace {

namespace fs = std::filesystem;

// A program directory as the service has it: the table, the assets, and files that are not
// for the web (the settings, the log, a script, a folder) beside them.
class ServedFilesTest : public ::testing::Test {
 protected:
  ServedFilesTest() {
    for (const char* name : {"hostwarden.xml", "style.xsl", "style.css", "bar.js"}) {
      dir_.write(name, std::string("content of ") + name);
    }
    for (const char* name : {"config.INI", "log.txt", "new.cmd", "hostwarden"}) {
      dir_.write(name, kSecret);
    }
    fs::create_directory(dir_.path() / "folder");
    dir_.write("folder/style.css", kSecret);
  }

  // The answer, with "hook" as its body when the command hook was asked.
  WebResponse get(const std::string& path, const std::string& method = "GET",
                  std::uint64_t range_start = 0, std::uint64_t range_end = 0) const {
    WebRequest request;
    request.method = method;
    request.path = path;
    request.range_start = range_start;
    request.range_end = range_end;
    WebResponse response;
    server_.HandleGet(
        request, response,
        [](const WebRequest&, WebResponse& r) {
          r.body = "hook";
          r.answered = true;
        },
        nullptr);
    return response;
  }

  // The bytes the response's file part holds.
  static std::string file_part(const WebResponse& response) {
    std::string bytes(response.file_bytes, '\0');
    EXPECT_EQ(pread(response.file->get(), bytes.data(), bytes.size(),
                    static_cast<off_t>(response.file_offset)),
              static_cast<ssize_t>(bytes.size()));
    return bytes;
  }

  static constexpr char kSecret[] = "[web]\npassword=secret\n";
  fakes::TempDir dir_;
  const FileServer server_{dir_.path().string(), "hostwarden.xml"};
};

TEST_F(ServedFilesTest, OnlyTheTableAndThePageAssetsAreServed) {
  for (const char* name : {"hostwarden.xml", "style.xsl", "style.css", "bar.js"}) {
    SCOPED_TRACE(name);
    const WebResponse response = get(std::string("/") + name);
    ASSERT_TRUE(response.file);
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(file_part(response), std::string("content of ") + name);
    const WebResponse head = get(std::string("/") + name, "HEAD");
    EXPECT_TRUE(head.head_only);
    EXPECT_EQ(head.file_bytes, response.file_bytes);
  }
}

TEST_F(ServedFilesTest, EveryOtherPathGoesToTheHookWithoutOpeningAFile) {
  const std::string nul_path("/config.INI\0.css", 16);
  for (const std::string& path : {std::string("/config.INI"),
                                  std::string("/log.txt"),
                                  std::string("/new.cmd"),
                                  std::string("/hostwarden"),
                                  std::string("/folder"),
                                  std::string("/folder/"),
                                  std::string("/folder/style.css"),
                                  std::string("/STYLE.CSS"),
                                  std::string("/Bar.js"),
                                  std::string("//style.css"),
                                  std::string("/./style.css"),
                                  std::string("/../style.css"),
                                  std::string("/folder/../config.INI"),
                                  std::string("/..\\config.INI"),
                                  std::string("\\style.css"),
                                  std::string("/style.css/"),
                                  std::string("/style.css "),
                                  std::string("/%2e%2e/config.INI"),
                                  nul_path,
                                  std::string("/missing")}) {
    SCOPED_TRACE(path);
    if (!path.starts_with('/')) {
      EXPECT_THROW(get(path), RequestFailed);
      continue;
    }
    const WebResponse response = get(path);
    EXPECT_FALSE(response.file);
    EXPECT_EQ(response.body, "hook");
    // HEAD has no page to measure: it fails, as it did for a missing file.
    EXPECT_THROW(get(path, "HEAD"), RequestFailed);
  }
}

// A range is a part of the open file, read as it is sent: the largest range holds no more
// memory than the smallest.
TEST_F(ServedFilesTest, RangesAreAnsweredFromTheFile) {
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += static_cast<char>(i);
  dir_.write("bar.js", bytes);
  struct Case {
    std::uint64_t start, end;
    std::uint64_t first, count;
    const char* content_range;
  } const cases[] = {
      {10, 19, 10, 10, "bytes 10-19/100"},
      {90, 199, 90, 10, "bytes 90-99/100"},
      {0, 999999999, 0, 100, "bytes 0-99/100"},
      {99, 18446744073709551615u, 99, 1, "bytes 99-99/100"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_range);
    const WebResponse response = get("/bar.js", "GET", c.start, c.end);
    EXPECT_EQ(response.status, 206u);
    ASSERT_TRUE(response.file);
    EXPECT_TRUE(response.body.empty());
    EXPECT_EQ(response.file_offset, c.first);
    EXPECT_EQ(response.file_bytes, c.count);
    EXPECT_EQ(file_part(response), bytes.substr(c.first, c.count));
    ASSERT_EQ(response.headers.size(), 1u);
    EXPECT_EQ(response.headers[0].second, c.content_range);
  }
}

TEST(FileServerTest, EscapeHtmlWritesReferencesForMarkup) {
  EXPECT_EQ(escape_html("<b a=\"1\">R&D</b>'"), "&lt;b a=&quot;1&quot;&gt;R&amp;D&lt;/b&gt;'");
}

TEST(FileServerTest, MimeTypeByLowerCasedExtension) {
  struct Case {
    const char* name;
    const char* type;
  } const cases[] = {
      {"hostwarden.xml", "text/xml"},
      {"style.XSL", "text/xsl"},
      {"style.css", "text/css"},
      {"bar.js", "text/javascript"},
      {"index.HTM", "text/html"},
      {"a.html", "text/html"},
      {"notes.txt", "text/plain"},
      {"config.INI", "text/plain"},
      {"logo.png", "image/png"},
      {"favicon.ico", "image/x-icon"},
      {"logo.svg", "image/svg+xml"},
      {"data.json", "application/json"},
      {"archive.tar.gz", "application/octet-stream"},
      {"README", "application/octet-stream"},
      {"dir.xml/file", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mime_type(c.name), c.type);
  }
}

}  // namespace
}  // namespace hw::web
