/*
 * Checks the parts a mail message is built from: mailbox parsing, splitting of mailbox lists,
 * UTF-8 to Latin-1 conversion, quoted-printable body encoding, encoded header text and the
 * assembled headers. Most tests feed fixed inputs and compare the exact results. For
 * quoted-printable, a separate decoder checks the round trip, and each encoded line is checked for
 * length and characters. Bad input is expected to throw MailError.
 */
#include "alerts/mail_message.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "alerts/mail_channel.h"

namespace hw::alerts {
namespace {

// Surrounding spaces are trimmed, and quotes around a display name are removed; a bare <address>
// gives an empty name. Five inputs throw: an empty text, an empty address, a space inside the
// address, an unclosed bracket and a control byte.
TEST(MailMessageTest, ReadsMailboxes) {
  struct Case {
    const char* text;
    const char* name;
    const char* address;
  } cases[] = {
      {"a@x", "", "a@x"},
      {"  a@x  ", "", "a@x"},
      {"Alerts <a@x>", "Alerts", "a@x"},
      {"\"Doe, John\" <j@x>", "Doe, John", "j@x"},
      {"<a@x>", "", "a@x"},
      {"Zoë Müller <z@x>", "Zoë Müller", "z@x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Mailbox m = parse_mailbox(c.text);
    EXPECT_EQ(m.display_name, c.name);
    EXPECT_EQ(m.address, c.address);
  }
  for (const char* bad : {"", "Name <>", "a b@x", "Name <a@x", "a@x\x01"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(parse_mailbox(bad), MailError);
  }
}

// Empty entries between commas are dropped, and commas inside quotes or angle brackets do not
// split. So five comma-separated pieces give four mailboxes, and a list of only blanks and commas
// gives none.
TEST(MailMessageTest, SplitsMailboxListsAtCommasOutsideQuotesAndBrackets) {
  const auto list = parse_mailbox_list("b@y, C <c@z>,, \"Doe, J\" <j@x> ,<odd,one@x>");
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0].address, "b@y");
  EXPECT_EQ(list[1].address, "c@z");
  EXPECT_EQ(list[1].display_name, "C");
  EXPECT_EQ(list[2].address, "j@x");
  EXPECT_EQ(list[3].address, "odd,one@x");
  EXPECT_TRUE(parse_mailbox_list(" , ").empty());
}

// Each sequence with no Latin-1 form becomes '?': a character above U+00FF, a stray continuation
// byte or a truncated sequence. The overlong slash gives one '?' per byte, so no input byte
// vanishes without a mark.
TEST(MailMessageTest, ConvertsUtf8ToLatin1WithoutDroppingAnything) {
  struct Case {
    const char* name;
    std::string utf8;
    std::string latin1;
  } cases[] = {
      {"ascii", "plain", "plain"},
      {"latin-1 letters", "M\xC3\xBCller \xC3\xA9", "M\xFCller \xE9"},
      {"top of latin-1", "\xC3\xBF", "\xFF"},
      {"euro sign is outside", "5 \xE2\x82\xAC", "5 ?"},
      {"emoji is outside", "\xF0\x9F\x98\x80!", "?!"},
      {"stray continuation byte",
       "a\x80"
       "b",
       "a?b"},
      {"truncated sequence", "a\xC3", "a?"},
      {"overlong slash", "\xC0\xAF", "??"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(utf8_to_latin1(c.utf8), c.latin1);
  }
}

// Decodes quoted-printable: a model independent of the encoder.
std::string decode_qp(const std::string& text) {
  // Removes soft line breaks "=\r\n" and turns "=XX" into the byte with hex value XX; every other
  // byte is copied as it stands.
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      out += text[i];
    } else if (text.compare(i + 1, 2, "\r\n") == 0) {
      i += 2;
    } else {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
  }
  return out;
}

// Each body must survive the round trip. Each encoded line must be at most 76 characters, must not
// end in a space or tab, and must hold printable ASCII only. The last check pins '=' as =3D and a
// space before a line break as =20.
TEST(MailMessageTest, QuotedPrintableCarriesAnyBodyIntact) {
  const std::string bodies[] = {
      "line one\r\nline two\r\n",
      "trailing blank \r\ntab\t\r\n",
      "equals = sign, lone LF\nlone CR\r and \xE9\xFF\x01",
      ".leading dot\r\n.\r\n",
      std::string(300, 'x') + "\r\n" + std::string(200, '\xE9'),
      "",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    const std::string encoded = quoted_printable(body);
    EXPECT_EQ(decode_qp(encoded), body);
    std::istringstream lines(encoded);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      EXPECT_LE(line.size(), 76u);
      EXPECT_TRUE(line.empty() || (line.back() != ' ' && line.back() != '\t')) << line;
      for (unsigned char c : line) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << line;
    }
  }
  EXPECT_EQ(quoted_printable("a=b \r\nc"), "a=3Db=20\r\nc");
}

// Pure ASCII passes unchanged. Any other text becomes one encoded word, where '_', '?' and
// non-ASCII bytes are escaped and a space becomes '_'. A long text is folded so that no line
// exceeds 76 characters.
TEST(MailMessageTest, HeaderTextEncodesOnlyWhatIsNotAscii) {
  EXPECT_EQ(header_text("Hostwarden@watch [New Host]"), "Hostwarden@watch [New Host]");
  EXPECT_EQ(header_text("M\xFCller"), "=?ISO-8859-1?Q?M=FCller?=");
  EXPECT_EQ(header_text("a_b \xE9?"), "=?ISO-8859-1?Q?a=5Fb_=E9=3F?=");
  const std::string folded = header_text(std::string(100, '\xE9'));
  std::istringstream lines(folded);
  for (std::string line; std::getline(lines, line);) EXPECT_LE(line.size(), 76u) << line;
}

// Line breaks in the subject, From and To texts are dropped, so the Bcc text stays inside the
// Subject line, and From and To keep one line each. A line break inside an address itself makes
// build_message throw.
TEST(MailMessageTest, LineBreaksInHeaderTextsNeverStartAHeader) {
  const std::string message = build_message({.subject = "New\r\nBcc: victim@x",
                                             .from = "Alerts\r\n <a@x>",
                                             .to = "b@y,\r\n C <c@z>",
                                             .body = "body",
                                             .date = {},
                                             .message_id = "1@h"});
  const std::string headers = message.substr(0, message.find("\r\n\r\n"));
  EXPECT_EQ(headers.find("\r\nBcc:"), std::string::npos) << headers;
  EXPECT_TRUE(headers.starts_with("Subject: NewBcc: victim@x\r\n")) << headers;
  EXPECT_NE(headers.find("\r\nFrom: Alerts <a@x>\r\n"), std::string::npos) << headers;
  EXPECT_NE(headers.find("\r\nTo: b@y, C <c@z>\r\n"), std::string::npos) << headers;
  // An address that a line break would have ended is no address at all.
  EXPECT_THROW(build_message({.subject = "s", .from = "a@x", .to = "b@y\nX-Injected: 1"}),
               MailError);
}

}  // namespace
}  // namespace hw::alerts
