#include "web/file_server.h"

#include <gtest/gtest.h>

namespace hw::web {
namespace {

TEST(FileServerTest, EncodeHrefEscapesControlHighAndReservedBytes) {
  struct Case {
    std::string name;
    const char* href;
  } const cases[] = {
      {"plain-name_1.txt", "plain-name_1.txt"},
      {"a b#c%d*e+f<g>h", "a%20b%23c%25d%2Ae%2Bf%3Cg%3Eh"},
      {"\x01\x1f\x7f\x80\xff", "%01%1F\x7f%80%FF"},
      {"q\"&?=", "q\"&?="},  // left as they are
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.href);
    EXPECT_EQ(EncodeHref(c.name), c.href);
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
