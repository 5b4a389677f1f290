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
#include <vector>

#include "frames/dhcp_rule.h"
#include "frames/text_forms.h"
#include "hosts/host_table.h"
#include "platform/clock.h"
#include "platform/time_text.h"

namespace hw::hosts {
namespace {

namespace fs = std::filesystem;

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
void latin1_safe(std::string_view text, std::string& safe) {
  safe.clear();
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
}

std::string latin1_safe(std::string_view text) {
  std::string safe;
  latin1_safe(text, safe);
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

// Collects pugixml's output in a string.
class StringWriter final : public pugi::xml_writer {
 public:
  void write(const void* data, std::size_t size) override {
    text.append(static_cast<const char*>(data), size);
  }
  std::string text;
};

// What comes before the stations and after them. The file is written a station at a time, so
// pugixml never sees the whole document; these pieces are cut from the output of one with a
// single empty station, so that they are byte for byte what a save of the whole would give.
struct Frame {
  std::string head;   // declaration, style sheet and the start tag of "root"
  std::string tail;   // the end tag of "root"
  std::string empty;  // the whole file when no station is saved: "root" as an empty element
};

std::string printed(const pugi::xml_document& document) {
  StringWriter out;
  // The declaration node is the document's own, so pugixml adds none.
  document.save(out, kIndent, pugi::format_indent, pugi::encoding_latin1);
  return std::move(out.text);
}

Frame make_frame(const std::string& app, const std::string& time) {
  pugi::xml_document document;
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
  Frame frame;
  frame.empty = printed(document);
  append_element(root, "node");
  std::string whole = printed(document);
  constexpr std::string_view kEmptyNode = "  <node />\n";
  frame.tail = "</root>\n";
  const std::string after_head = std::string(kEmptyNode) + frame.tail;
  if (!whole.ends_with(after_head)) throw std::logic_error("unexpected XML layout: " + whole);
  whole.resize(whole.size() - after_head.size());
  frame.head = std::move(whole);
  return frame;
}

// The texts of a run of stations, copied while the lock is held so that the file is written
// without it: per station, its five texts in the file's order, one after the other.
struct StationTexts {
  static constexpr StoredEntry::Field kOrder[] = {StoredEntry::kMAC, StoredEntry::kVendor,
                                                  StoredEntry::kIP, StoredEntry::kHostName,
                                                  StoredEntry::kLastSeen};
  static constexpr std::size_t kFields = std::size(kOrder);

  std::string bytes;
  std::vector<std::size_t> ends;  // where each text ends in bytes
  // The facts of the stations that have any, by their index in the run, in order.
  std::vector<std::pair<std::size_t, frames::StationFacts>> facts;

  std::size_t stations() const { return ends.size() / kFields; }
  std::string_view text(std::size_t station, std::size_t field) const {
    const std::size_t i = station * kFields + field;
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(bytes).substr(begin, ends[i] - begin);
  }
};

// About this many bytes of texts are copied under one hold of the lock: some hundreds of
// stations, a few microseconds of work, so a sighting never waits long for a save.
constexpr std::size_t kCopyBytes = 64 * 1024;

// Copies the stations from position on (holes are left out) until about kCopyBytes are
// copied or the table ends. Returns the position to go on from. Stations appended meanwhile
// are in the next run; a station deleted after it was copied is still saved, as by a save a
// moment earlier.
std::size_t copy_stations(const HostTable::Locked& entries, std::size_t position,
                          StationTexts& out) {
  out.bytes.clear();
  out.ends.clear();
  out.facts.clear();
  for (; position < entries.size() && out.bytes.size() < kCopyBytes; ++position) {
    const StoredEntry& entry = entries.stored(position);
    if (entry.text(StoredEntry::kMAC).empty()) continue;  // a hole
    if (const frames::StationFacts* facts = entry.facts()) {
      out.facts.emplace_back(out.stations(), *facts);
    }
    for (const StoredEntry::Field field : StationTexts::kOrder) {
      out.bytes.append(entry.text(field));
      out.ends.push_back(out.bytes.size());
    }
  }
  return position;
}

// Writes one "node" element at a time through one element reused for every station, so the
// memory a save needs does not grow with the table.
class NodePrinter {
 public:
  NodePrinter() {
    node_ = append_element(document_, "node");
    const char* names[] = {"MAC", "Vendor", "IP", "HostName", "LastSeen"};
    for (std::size_t i = 0; i < StationTexts::kFields; ++i) {
      fields_[i] = append_element(node_, names[i]);
    }
  }

  // facts may be null.
  void print(const StationTexts& texts, std::size_t station, const frames::StationFacts* facts,
             pugi::xml_writer& out) {
    for (std::size_t i = 0; i < StationTexts::kFields; ++i) {
      set_text(fields_[i], texts.text(station, i));
    }
    if (facts != nullptr) append_facts(*facts);
    // One level below "root".
    node_.print(out, kIndent, pugi::format_indent, pugi::encoding_latin1, 1);
    if (facts != nullptr) {
      while (node_.last_child() != fields_[StationTexts::kFields - 1]) {
        node_.remove_child(node_.last_child());
      }
    }
  }

 private:
  // After the five texts, each only when set: a file without them is what a table learned
  // from ARP alone has always given, and readers that know only the five skip the rest.
  void append_facts(const frames::StationFacts& facts) {
    const auto element = [&](const char* name, std::string_view text) {
      set_text(append_element(node_, name), text);
    };
    if (!facts.DhcpName.empty()) element("DhcpName", facts.DhcpName);
    if (!facts.VendorClass.empty()) element("VendorClass", facts.VendorClass);
    for (const frames::Ipv6Seen& seen : facts.IPv6) {
      pugi::xml_node address = append_element(node_, "IPv6");
      if (!seen.LastSeen.empty()) append_attribute(address, "LastSeen", seen.LastSeen);
      set_text(address, frames::Ipv6ToText(seen.address.data()));
    }
    if (facts.Vlan != 0) element("Vlan", std::to_string(facts.Vlan));
    if (facts.Router) element("Router", "1");
  }

  // An element whose only content is the text; an empty text gives an empty element.
  void set_text(pugi::xml_node element, std::string_view text) {
    pugi::xml_node content = element.first_child();
    if (text.empty()) {
      if (content) element.remove_child(content);
      return;
    }
    if (!content) {
      content = element.append_child(pugi::node_pcdata);
      if (!content) out_of_memory();
    }
    if (!is_plain(text)) {
      latin1_safe(text, safe_);
      text = safe_;
    }
    if (!content.set_value(text.data(), text.size())) out_of_memory();
  }

  pugi::xml_document document_;
  pugi::xml_node node_;
  pugi::xml_node fields_[StationTexts::kFields];
  std::string safe_;
};

// ---- writing the file ----

// A failed step of the save. what() names the step and the file and ends with the system's
// reason; cause() leaves out the temporary file's random name, so that a failure of the same
// step for the same reason looks the same at each save.
class SaveError : public std::system_error {
 public:
  SaveError(int error, std::string_view step, const std::string& files)
      : std::system_error(error, std::generic_category(), std::string(step) + " " + files),
        cause_(std::string(step) + ": " + code().message()) {}
  const std::string& cause() const { return cause_; }

 private:
  std::string cause_;
};

[[noreturn]] void fail(int error, std::string_view step, const std::string& files) {
  throw SaveError(error, step, files);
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
      if (error != EEXIST || attempt == 8) fail(error, "cannot write", path_.string());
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
      fail(error, "cannot write", path_.string());
    }
    const int fd = fd_;
    fd_ = -1;
    // Delayed write errors of some file systems surface only here.
    if (::close(fd) != 0) {
      const int error = errno;
      fail(error, "cannot write", path_.string());
    }
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      const int error = errno;
      fail(error, "cannot rename", path_.string() + " to " + target.string());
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
      if (written > 0) {
        done += static_cast<std::size_t>(written);
      } else if (written == 0) {
        error_ = EIO;  // a regular file never takes nothing; do not spin on it
      } else if (errno != EINTR) {
        error_ = errno;
      }
    }
    buffer_.clear();
    return error_;
  }

  // 0 or the errno of the first failed write.
  int error() const { return error_; }

 private:
  static constexpr std::size_t kChunkBytes = 64 * 1024;
  int fd_;
  int error_ = 0;
  std::string buffer_;
};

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

// A DHCP name or class as the frame rule takes it: a file edited by hand gets no more through
// than the wire does.
std::string short_text(const pugi::xml_node& node, const char* name) {
  const std::string_view text = node.child(name).text().get();
  return frames::is_short_text(text) ? std::string(text) : std::string();
}

// The facts after the five texts; an element that does not read is left out, as if not there.
frames::StationFacts read_facts(const pugi::xml_node& node) {
  frames::StationFacts facts;
  facts.DhcpName = short_text(node, "DhcpName");
  facts.VendorClass = short_text(node, "VendorClass");
  for (const pugi::xml_node address : node.children("IPv6")) {
    if (facts.IPv6.size() == frames::StationFacts::kMaxIpv6) break;
    const auto bytes = frames::Ipv6FromText(address.text().get());
    if (!bytes) continue;
    facts.IPv6.push_back({.address = *bytes, .LastSeen = address.attribute("LastSeen").value()});
  }
  const unsigned vlan = node.child("Vlan").text().as_uint(0);
  if (vlan >= 1 && vlan <= 4094) facts.Vlan = static_cast<std::uint16_t>(vlan);
  facts.Router = node.child("Router").text().as_bool(false);
  return facts;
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

XmlSaveResult save_table_file(HostTable& table, const fs::path& path,
                              const XmlSaveContext& context) {
  try {
    const Frame frame =
        make_frame("Hostwarden " + context.version_text, platform::time_text(context.clock.now()));
    StationTexts texts;
    std::size_t position = 0;
    {
      HostTable::Locked locked = table.lock();
      if (locked.size() == 0)
        return {.outcome = XmlSaveResult::Outcome::kNothingToSave, .reason = {}, .cause = {}};
      position = copy_stations(locked, position, texts);
    }
    TempFile file(path);
    FileWriter writer(file.fd());
    NodePrinter printer;
    bool any_station = false;
    // The lock is taken again for each run of stations, never held while the file is written.
    while (texts.stations() > 0) {
      if (!any_station) writer.write(frame.head.data(), frame.head.size());
      any_station = true;
      auto facts = texts.facts.begin();
      for (std::size_t station = 0; station < texts.stations(); ++station) {
        const frames::StationFacts* station_facts = nullptr;
        if (facts != texts.facts.end() && facts->first == station) {
          station_facts = &facts->second;
          ++facts;
        }
        printer.print(texts, station, station_facts, writer);
      }
      if (writer.error() != 0) break;  // a full disk: the rest would be discarded anyway
      position = copy_stations(table.lock(), position, texts);
    }
    const std::string& end = any_station ? frame.tail : frame.empty;
    writer.write(end.data(), end.size());
    if (const int error = writer.flush(); error != 0) {
      fail(error, "cannot write", file.path().string());
    }
    file.replace(path);
    return {.outcome = XmlSaveResult::Outcome::kSaved, .reason = {}, .cause = {}};
  } catch (const SaveError& e) {
    return {.outcome = XmlSaveResult::Outcome::kFailed, .reason = e.what(), .cause = e.cause()};
  } catch (const std::exception& e) {
    return {.outcome = XmlSaveResult::Outcome::kFailed, .reason = e.what(), .cause = e.what()};
  } catch (...) {
    return {.outcome = XmlSaveResult::Outcome::kFailed,
            .reason = "unknown failure",
            .cause = "unknown"};
  }
}

void array_to_xml(HostTable& table, const fs::path& path, const XmlSaveContext& context) {
  const XmlSaveResult result = save_table_file(table, path, context);
  if (result.outcome == XmlSaveResult::Outcome::kFailed) {
    context.log(kSaveFailure + result.reason);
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
      if (context.read_facts && !entries.back().MAC.empty()) {
        entries.back().Facts = read_facts(child);
        if (!context.read_vlan) entries.back().Facts.Vlan = 0;
      }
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
