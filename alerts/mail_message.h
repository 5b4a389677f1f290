#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace hw::alerts {

// One mailbox of a From or To text: "address", or "Display Name <address>".
struct Mailbox {
  std::string display_name;
  std::string address;
};

// Reads one mailbox. Blanks around the parts and one pair of quotes around the display name
// are dropped. Throws MailError (mail_channel.h) when the address part is empty or holds
// blanks, angle brackets or control characters.
Mailbox parse_mailbox(std::string_view text);

// Reads a comma-separated list of mailboxes; commas inside a quoted display name or inside
// angle brackets do not separate. Empty items are skipped.
std::vector<Mailbox> parse_mailbox_list(std::string_view text);

// UTF-8 to ISO-8859-1. A character outside Latin-1, and a byte that is not valid UTF-8, becomes
// '?', so nothing disappears without a trace.
std::string utf8_to_latin1(std::string_view utf8);

// The message as it goes to the SMTP server: Subject, From, To, Date, Message-ID,
// MIME-Version and Content-Type (text/plain or text/html, charset iso-8859-1) headers, and the
// body in quoted-printable, so that every byte and every CR LF of it arrives as it was.
// Header texts holding non-ASCII characters are encoded words; CR and LF inside subject, from
// and to are removed, so they can never start a header line of their own. All texts are UTF-8.
struct MailContent {
  std::string subject{};
  std::string from{};
  std::string to{};
  std::string body{};
  bool plain = true;
  std::chrono::system_clock::time_point date{};
  std::string message_id{};  // without angle brackets
};
std::string build_message(const MailContent& content);

// Quoted-printable of Latin-1 bytes: CR LF pairs stay line breaks, lines are cut softly at 76
// characters, and anything else that is not plain printable ASCII is written as =XX.
std::string quoted_printable(std::string_view bytes);

// The text of a header field: as it is when it is printable ASCII, otherwise RFC 2047 encoded
// words ("=?ISO-8859-1?Q?...?="), folded so no line grows past 76 characters.
std::string header_text(std::string_view latin1);

// CR and LF removed.
std::string without_line_breaks(std::string_view text);

}  // namespace hw::alerts
