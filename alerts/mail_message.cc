/*
 * Turns alert text into the bytes of one mail message. build_message drives it: From and To lose
 * their line breaks and are parsed into mailboxes, the subject and display names are cut down from
 * UTF-8 to Latin-1 and written as Q-encoded words when not plain ASCII, and the body is converted
 * the same way and written as quoted-printable with CRLF lines. SendMail uses the same parsers for
 * the SMTP envelope, so an address build_message would refuse is refused before any connection is
 * made. None of the functions keep state, and a malformed address throws MailError.
 */
#include "alerts/mail_message.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <ctime>

#include "alerts/mail_channel.h"

namespace hw::alerts {
namespace {

// Blanks trimmed around names and addresses; line breaks are removed separately by
// without_line_breaks.
constexpr std::string_view kBlanks = " \t";
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
// The longest encoded body line before its CRLF, counting the '=' of a soft break.
constexpr std::size_t kMaxLine = 76;

std::string_view trim(std::string_view s) {
  const auto first = s.find_first_not_of(kBlanks);
  // All-blank or empty text gives an empty view, which parse_mailbox then refuses.
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(kBlanks) - first + 1);
}

bool is_printable_ascii(unsigned char c) { return c >= 0x20 && c < 0x7F; }

void append_hex(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '=';
  out += kHex[c >> 4];
  out += kHex[c & 0x0F];
}

// RFC 5322 date: "Wed, 16 Dec 2026 07:18:35 +0100", English names whatever the locale.
std::string date_text(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  // tm_gmtoff is in seconds east of UTC; e.g. -19800 s gives -330 minutes, magnitude 330, printed
  // as "-0530".
  const long offset_minutes = tm.tm_gmtoff / 60;
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %d %s %d %02d:%02d:%02d %c%02ld%02ld", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec,
                offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  return text;
}

// A display name as a phrase: plain when it is simple ASCII, quoted when it holds specials,
// encoded words when it holds anything beyond ASCII.
std::string phrase(std::string_view latin1) {
  bool ascii = true;
  bool special = false;
  for (unsigned char c : latin1) {
    if (!is_printable_ascii(c)) ascii = false;
    if (std::string_view("()<>[]:;@\\,.\"").find(static_cast<char>(c)) != std::string_view::npos) {
      special = true;
    }
  }
  // Non-ASCII names go out as encoded words, which need no quoting.
  if (!ascii) return header_text(latin1);
  if (!special) return std::string(latin1);
  // e.g. Smith, J. becomes "Smith, J."; an inner quote or backslash gets a backslash before it.
  std::string quoted = "\"";
  for (char c : latin1) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

std::string mailbox_text(const Mailbox& mailbox) {
  if (mailbox.display_name.empty()) return mailbox.address;
  return phrase(utf8_to_latin1(mailbox.display_name)) + " <" + mailbox.address + ">";
}

}  // namespace

Mailbox parse_mailbox(std::string_view text) {
  text = trim(text);
  Mailbox mailbox;
  std::string_view address = text;
  const auto open = text.rfind('<');
  if (open != std::string_view::npos && text.ends_with('>')) {
    std::string_view name = trim(text.substr(0, open));
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
      name = name.substr(1, name.size() - 2);
    }
    mailbox.display_name = std::string(name);
    address = trim(text.substr(open + 1, text.size() - open - 2));
  }
  if (address.empty()) throw MailError("no mail address in '" + std::string(text) + "'");
  // Controls, non-ASCII bytes, spaces and angle brackets are refused, so the address can go
  // unchanged between '<' and '>' in the envelope and the headers.
  for (unsigned char c : address) {
    if (!is_printable_ascii(c) || c == ' ' || c == '<' || c == '>') {
      throw MailError("invalid mail address '" + std::string(address) + "'");
    }
  }
  mailbox.address = std::string(address);
  return mailbox;
}

std::vector<Mailbox> parse_mailbox_list(std::string_view text) {
  std::vector<Mailbox> mailboxes;
  bool quoted = false;
  bool bracketed = false;
  std::size_t start = 0;
  // One step past the end reads a synthetic ',' that always closes the last item, even inside an
  // unclosed quote or bracket.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    const char c = i < text.size() ? text[i] : ',';
    // Quotes inside brackets do not toggle, and commas inside either do not split: "Doe, J" <j@x>,
    // k@y gives two mailboxes.
    if (c == '"' && !bracketed) {
      quoted = !quoted;
    } else if (c == '<' && !quoted) {
      bracketed = true;
    } else if (c == '>' && !quoted) {
      bracketed = false;
    } else if (c == ',' && ((!quoted && !bracketed) || i == text.size())) {
      const std::string_view item = trim(text.substr(start, i - start));
      // Empty items, as in a,,b or after a trailing comma, are skipped rather than refused.
      if (!item.empty()) mailboxes.push_back(parse_mailbox(item));
      start = i + 1;
    }
  }
  return mailboxes;
}

std::string utf8_to_latin1(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      out += static_cast<char>(lead);
      ++i;
      continue;
    }
    // Bytes 0x80 to 0xC1 cannot start a sequence (length 0), and leads from 0xF5 up lie beyond
    // Unicode; both become '?'.
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC2 ? 2 : 0;
    bool valid = length != 0 && lead < 0xF5 && i + length <= utf8.size();
    // The mask keeps the lead's payload bits: 0x1F for two bytes, 0x0F for three, 0x07 for four.
    // e.g. C3 A9 gives (0x03 << 6) | 0x29 = 0xE9, one Latin-1 byte.
    std::uint32_t code = valid ? lead & (0x7F >> length) : 0;
    for (std::size_t k = 1; valid && k < length; ++k) {
      const auto next = static_cast<unsigned char>(utf8[i + k]);
      valid = (next & 0xC0) == 0x80;
      code = (code << 6) | (next & 0x3F);
    }
    constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!valid || code < kSmallest[length]) {  // overlong forms are not characters either
      out += '?';
      ++i;  // resynchronise on the next byte
      continue;
    }
    // Characters above U+00FF have no Latin-1 byte.
    out += code <= 0xFF ? static_cast<char>(code) : '?';
    i += length;
  }
  return out;
}

std::string quoted_printable(std::string_view bytes) {
  std::string out;
  std::size_t line_length = 0;
  // A line holds at most 75 characters before the '=' and CRLF of a soft break; put never splits a
  // token, so an =XX escape stays on one line.
  auto put = [&](std::string_view token) {
    // Room is kept for the '=' of a soft break.
    if (line_length + token.size() > kMaxLine - 1) {
      out += "=\r\n";
      line_length = 0;
    }
    out += token;
    line_length += token.size();
  };
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    // A CR LF pair is kept as a hard line break; a lone CR or LF is written as =0D or =0A.
    if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n') {
      out += "\r\n";
      line_length = 0;
      ++i;
      continue;
    }
    const bool line_end = i + 1 == bytes.size() ||
                          (bytes[i + 1] == '\r' && i + 2 < bytes.size() && bytes[i + 2] == '\n');
    // '=' is always encoded, a '.' at a line start is encoded so that no line begins with a dot,
    // and a space or tab before a line end is encoded so that trailing blanks cannot be lost in
    // transit.
    const bool literal = (c > 0x20 && c < 0x7F && c != '=' && !(c == '.' && line_length == 0)) ||
                         ((c == ' ' || c == '\t') && !line_end);
    if (literal) {
      const char ch = static_cast<char>(c);
      put(std::string_view(&ch, 1));
    } else {
      std::string token;
      append_hex(token, c);
      put(token);
    }
  }
  return out;
}

std::string header_text(std::string_view latin1) {
  bool plain = true;
  for (unsigned char c : latin1) plain = plain && is_printable_ascii(c);
  if (plain) return std::string(latin1);

  constexpr std::string_view kOpen = "=?ISO-8859-1?Q?";
  constexpr std::string_view kClose = "?=";
  // Encoded words are at most 75 characters; the first line also carries the field name.
  constexpr std::size_t kMaxWordText = 75 - kOpen.size() - kClose.size() - 12;
  std::string out;
  std::string word;
  // Each word after the first goes on a folded line, CRLF then a space.
  auto flush = [&] {
    if (!out.empty()) out += "\r\n ";
    out += kOpen;
    out += word;
    out += kClose;
    word.clear();
  };
  for (unsigned char c : latin1) {
    std::string token;
    // Only letters, digits and !*+-/ stay literal; a space becomes '_' and anything else becomes
    // =XX, so é (0xE9) becomes =E9.
    if (std::isalnum(c) != 0 && c < 0x80) {
      token = static_cast<char>(c);
    } else if (c == ' ') {
      token = "_";
    } else if (c == '!' || c == '*' || c == '+' || c == '-' || c == '/') {
      token = static_cast<char>(c);
    } else {
      append_hex(token, c);
    }
    // kMaxWordText is 75 - 15 - 2 - 12 = 46 characters, which leaves room for "Subject: " on the
    // first line; flushing before the token keeps each =XX whole within one word.
    if (word.size() + token.size() > kMaxWordText) flush();
    word += token;
  }
  if (!word.empty() || out.empty()) flush();
  return out;
}

std::string without_line_breaks(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != '\r' && c != '\n') out += c;
  }
  return out;
}

std::string build_message(const MailContent& content) {
  // Line breaks are removed before parsing, so no header value can start a new header line.
  const Mailbox from = parse_mailbox(without_line_breaks(content.from));
  std::string to_text;
  for (const Mailbox& m : parse_mailbox_list(without_line_breaks(content.to))) {
    if (!to_text.empty()) to_text += ", ";
    to_text += mailbox_text(m);
  }

  std::string message;
  message += "Subject: " + header_text(utf8_to_latin1(without_line_breaks(content.subject)));
  message += "\r\nFrom: " + mailbox_text(from);
  message += "\r\nTo: " + to_text;
  message += "\r\nDate: " + date_text(content.date);
  message += "\r\nMessage-ID: <" + content.message_id + ">";
  message += "\r\nMIME-Version: 1.0";
  message += std::string("\r\nContent-Type: ") + (content.plain ? "text/plain" : "text/html") +
             "; charset=iso-8859-1";
  message += "\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n";
  // The body is converted to Latin-1 first, to match the declared charset; an empty body needs no
  // closing soft break, since the header block already ends in CR LF CR LF.
  message += quoted_printable(utf8_to_latin1(content.body));
  // SMTP needs the message to end with a line break; a soft one adds nothing to the body.
  if (!message.ends_with("\r\n")) message += "=\r\n";
  return message;
}

}  // namespace hw::alerts
