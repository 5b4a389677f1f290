#include "hosts/host_table_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <pugixml.hpp>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

#include "hosts/host_table.h"
#include "platform/clock.h"
#include "platform/time_text.h"

namespace hw::hosts {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSaveFailure = "array_to_xml exception: ";
constexpr std::string_view kLoadPrefix = "array_from_xml:";
constexpr std::string_view kNoChildren = "top.ChildNodes.Count =0";
// A save's temporary file is the file's name, this and eight hexadecimal digits.
constexpr const char* kTempInfix = ".tmp-";

constexpr const char* kStylesheet = "type=\"text/xsl\" href=\"style.xsl\"";
constexpr const char* kIndent = "  ";

// ---- characters the file can carry ----

// Printable ASCII, tab and line feed: what nearly every text is made of, written as it is.
bool is_plain(std::string_view text) {
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    if (byte >= 0x80 || (byte < 0x20 && byte != '\t' && byte != '\n')) return false;
  }
  return true;
}

// Length of the well-formed UTF-8 sequence at the start of text, or 0 if there is none.
std::size_t utf8_length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  unsigned char low = 0x80;  // range of the second byte; narrower after some leads
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // overlong
    if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;   // overlong
    if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

// The text with each character an ISO-8859-1 XML file cannot carry replaced by '?': code points
// past U+00FF, each byte of invalid UTF-8, and control characters but tab and line feed. Left to
// itself, pugixml drops invalid bytes without a word, decodes an overlong "<" into live markup,
// writes control characters as references that XML readers refuse, and a carriage return would
// come back as a line feed. A visible '?' is the honest loss.
std::string latin1_safe(std::string_view text) {
  std::string safe;
  safe.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      safe += (byte >= 0x20 || byte == '\t' || byte == '\n') ? text[i] : '?';
      ++i;
      continue;
    }
    const std::size_t length = utf8_length(text.substr(i));
    if (length == 2 && byte <= 0xC3) {
      safe.append(text.substr(i, 2));  // U+0080..U+00FF: one Latin-1 byte in the file
    } else {
      safe += '?';
    }
    i += length == 0 ? 1 : length;
  }
  return safe;
}

// ---- building the document ----

// pugixml reports a failed allocation with an empty node or false, not an exception; a
// document missing a node must not be saved over a whole one.
[[noreturn]] void out_of_memory() {
  throw std::runtime_error("out of memory building the document");
}

pugi::xml_node append_element(pugi::xml_node parent, const char* name) {
  pugi::xml_node element = parent.append_child(name);
  if (!element) out_of_memory();
  return element;
}

void append_attribute(pugi::xml_node element, const char* name, const std::string& value) {
  pugi::xml_attribute attribute = element.append_attribute(name);
  if (!attribute || !attribute.set_value(latin1_safe(value).c_str())) out_of_memory();
}

// An element whose only content is the text; an empty text gives an empty element.
void append_text_element(pugi::xml_node parent, const char* name, const StoredEntry& entry,
                         StoredEntry::Field field) {
  pugi::xml_node element = append_element(parent, name);
  const std::string_view text = entry.text(field);
  if (text.empty()) return;
  const bool stored = is_plain(text) ? element.text().set(entry.c_str(field))
                                     : element.text().set(latin1_safe(text).c_str());
  if (!stored) out_of_memory();
}

void build_document(pugi::xml_document& document, const HostTable::Locked& entries,
                    const std::string& app, const std::string& time) {
  pugi::xml_node declaration = document.append_child(pugi::node_declaration);
  if (!declaration) out_of_memory();
  append_attribute(declaration, "version", "1.0");
  append_attribute(declaration, "encoding", "ISO-8859-1");

  pugi::xml_node stylesheet = document.append_child(pugi::node_pi);
  if (!stylesheet || !stylesheet.set_name("xml-stylesheet") || !stylesheet.set_value(kStylesheet))
    out_of_memory();

  pugi::xml_node root = append_element(document, "root");
  append_attribute(root, "app", app);
  append_attribute(root, "time", time);
  for (std::size_t position = 0; position < entries.size(); ++position) {
    const StoredEntry& entry = entries.stored(position);
    if (entry.text(StoredEntry::kMAC).empty()) continue;  // a hole
    pugi::xml_node node = append_element(root, "node");
    append_text_element(node, "MAC", entry, StoredEntry::kMAC);
    append_text_element(node, "Vendor", entry, StoredEntry::kVendor);
    append_text_element(node, "IP", entry, StoredEntry::kIP);
    append_text_element(node, "HostName", entry, StoredEntry::kHostName);
    append_text_element(node, "LastSeen", entry, StoredEntry::kLastSeen);
  }
}

// ---- writing the file ----

[[noreturn]] void fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// A new file next to the target that becomes the target by rename. Until then it is removed
// when this object dies, so a failed save leaves neither a half file nor litter behind.
class TempFile {
 public:
  // The name is the target's plus a random suffix: two saves running at once never share a
  // temporary file, and O_EXCL never opens a file or link that is already there.
  explicit TempFile(const fs::path& target) {
    std::random_device random;
    for (int attempt = 0;; ++attempt) {
      char suffix[16];
      std::snprintf(suffix, sizeof suffix, "%s%08x", kTempInfix, static_cast<unsigned>(random()));
      path_ = target;
      path_ += suffix;
      // Mode 0666 less the umask, as for any new file; the service may run as another user
      // than those who read the table.
      fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd_ >= 0) return;
      const int error = errno;
      if (error != EEXIST || attempt == 8) fail(error, "cannot write " + path_.string());
    }
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!renamed_) ::unlink(path_.c_str());  // nothing more to do if that fails
  }

  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }

  // Flushes the file to disk and renames it over the target.
  void replace(const fs::path& target) {
    // errno is saved before the message is built, which could change it.
    if (::fsync(fd_) != 0) {
      const int error = errno;
      fail(error, "cannot write " + path_.string());
    }
    const int fd = fd_;
    fd_ = -1;
    // Delayed write errors of some file systems surface only here.
    if (::close(fd) != 0) {
      const int error = errno;
      fail(error, "cannot write " + path_.string());
    }
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      const int error = errno;
      fail(error, "cannot rename " + path_.string() + " to " + target.string());
    }
    renamed_ = true;
    // The rename lasts through a power cut only once the directory is on disk too. A failure
    // here is ignored: whichever file a crash left behind would be whole.
    const fs::path directory = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const int directory_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory_fd >= 0) {
      (void)::fsync(directory_fd);
      ::close(directory_fd);
    }
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool renamed_ = false;
};

// Hands pugixml's output to the file in large pieces. pugixml cannot carry an error back, so
// the first one is kept and the rest of the output discarded.
class FileWriter final : public pugi::xml_writer {
 public:
  explicit FileWriter(int fd) : fd_(fd) { buffer_.reserve(kChunkBytes); }

  void write(const void* data, std::size_t size) override {
    if (error_ != 0) return;
    buffer_.append(static_cast<const char*>(data), size);
    if (buffer_.size() >= kChunkBytes) flush();
  }

  // Writes what is buffered; gives 0 or the errno of the first failed write.
  int flush() {
    std::size_t done = 0;
    while (error_ == 0 && done < buffer_.size()) {
      const ssize_t written = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (written >= 0) {
        done += static_cast<std::size_t>(written);
      } else if (errno != EINTR) {
        error_ = errno;
      }
    }
    buffer_.clear();
    return error_;
  }

 private:
  static constexpr std::size_t kChunkBytes = 64 * 1024;
  int fd_;
  int error_ = 0;
  std::string buffer_;
};

void save_document(const pugi::xml_document& document, const fs::path& path) {
  TempFile file(path);
  FileWriter writer(file.fd());
  // The declaration node is the document's own, so pugixml adds none.
  document.save(writer, kIndent, pugi::format_indent, pugi::encoding_latin1);
  if (const int error = writer.flush(); error != 0) {
    fail(error, "cannot write " + file.path().string());
  }
  file.replace(path);
}

// ---- reading the file ----

std::string describe(const pugi::xml_parse_result& result) {
  std::string text = result.description();
  // Offsets count characters of the parsed text; they mean nothing for the file-level failures.
  if (result.status > pugi::status_internal_error) {
    text += " at offset " + std::to_string(result.offset);
  }
  return text;
}

// Whole days between the two times, either way round, the fraction dropped.
long long whole_days_between(std::chrono::system_clock::time_point a,
                             std::chrono::system_clock::time_point b) {
  // In microseconds: two times far apart in nanoseconds would overflow the difference.
  using std::chrono::microseconds;
  const auto a_us = std::chrono::time_point_cast<microseconds>(a);
  const auto b_us = std::chrono::time_point_cast<microseconds>(b);
  const auto gap = a_us > b_us ? a_us - b_us : b_us - a_us;
  return std::chrono::duration_cast<std::chrono::days>(gap).count();
}

tentry read_station(const pugi::xml_node& node, std::chrono::system_clock::time_point now,
                    int arp_maxdays) {
  const auto text = [&](const char* name) { return std::string(node.child(name).text().get()); };
  std::string mac = text("MAC");
  if (mac.empty()) return tentry{};  // the position stays, as a hole
  std::string last_seen = text("LastSeen");
  long long age = 0;
  // A time that does not read back (written under another locale, edited by hand) counts as
  // today: keeping a station a little too long is better than losing it.
  if (!last_seen.empty()) {
    if (const auto seen = platform::parse_time_text(last_seen)) {
      age = whole_days_between(now, *seen);
    }
  }
  if (age > arp_maxdays) return tentry{};
  tentry entry;
  entry.MAC = std::move(mac);
  entry.Vendor = text("Vendor");
  entry.IP = text("IP");
  entry.LastSeen = std::move(last_seen);
  entry.HostName = text("HostName");
  return entry;
}

}  // namespace

void array_to_xml(HostTable& table, const fs::path& path, const XmlSaveContext& context) {
  try {
    const std::string app = "Hostwarden " + context.version_text;
    const std::string time = platform::time_text(context.clock.now());
    pugi::xml_document document;
    {
      HostTable::Locked locked = table.lock();
      if (locked.size() == 0) return;
      build_document(document, locked, app, time);
    }
    save_document(document, path);
  } catch (const std::exception& e) {
    context.log(std::string(kSaveFailure) + e.what());
  } catch (...) {
    context.log(std::string(kSaveFailure) + "unknown failure");
  }
}

std::size_t remove_stale_temporaries(const fs::path& path) {
  const std::string prefix = path.filename().string() + kTempInfix;
  const fs::path directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
  std::size_t removed = 0;
  std::error_code error;
  for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 8 || !name.starts_with(prefix)) continue;
    const bool hex =
        std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                    [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
    std::error_code ignored;  // one that cannot go now is tried again at the next start
    if (hex && it->is_regular_file(ignored) && fs::remove(it->path(), ignored)) ++removed;
  }
  return removed;
}

void array_from_xml(HostTable& table, const fs::path& path, const XmlLoadContext& context) {
  try {
    pugi::xml_document document;
    // Whitespace-only text is kept where it is an element's only content (a vendor of one
    // blank), not where it indents the elements.
    const pugi::xml_parse_result result =
        document.load_file(path.c_str(), pugi::parse_default | pugi::parse_ws_pcdata_single);
    if (!result) {
      context.log(std::string(kLoadPrefix) + describe(result));
      return;
    }
    // Only element children count as stations. The file holds nothing else there but
    // indentation, and a comment or stray text should not make a position.
    const pugi::xml_node top = document.document_element();
    std::size_t count = 0;
    for (const pugi::xml_node child : top.children()) {
      if (child.type() == pugi::node_element) ++count;
    }
    if (count == 0) {
      context.log(kNoChildren);
      return;
    }

    const auto now = context.clock.now();
    tentries entries;
    entries.reserve(count);
    for (const pugi::xml_node child : top.children()) {
      if (child.type() != pugi::node_element) continue;
      entries.push_back(read_station(child, now, context.arp_maxdays));
    }
    table.lock().assign(std::move(entries));
    context.log(std::string(kLoadPrefix) + " " + std::to_string(count) + " entries loaded.");
  } catch (const std::exception& e) {
    context.log(std::string(kLoadPrefix) + e.what());
  } catch (...) {
    context.log(std::string(kLoadPrefix) + "unknown failure");
  }
}

}  // namespace hw::hosts
