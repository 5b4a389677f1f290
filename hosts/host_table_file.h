#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace hw::platform {
class Clock;
}

namespace hw::hosts {

class HostTable;

// What saving the host table needs besides the table. The clock must outlive the call.
struct XmlSaveContext {
  std::string version_text;  // written as "Hostwarden " + version_text
  const platform::Clock& clock;
  // Writes one activity-log line; must not throw. Used by array_to_xml only.
  std::function<void(std::string_view)> log;
};

// What loading the host table needs besides the table. The clock must outlive the call.
struct XmlLoadContext {
  int arp_maxdays = 0;  // stations seen more whole days from now than this are dropped
  const platform::Clock& clock;
  // Writes one activity-log line; must not throw.
  std::function<void(std::string_view)> log;
  // False reads the five texts alone, as builds before the facts did: what an older build
  // makes of a newer file.
  bool read_facts = true;
  // False leaves out the VLAN each station was seen on: with options/vlan off the tags are not
  // read, and a mark from a run with it on would stay for good.
  bool read_vlan = true;
};

// Starts the line of a failed save; its reason follows.
inline constexpr const char* kSaveFailure = "array_to_xml exception: ";

// What one save came to.
struct XmlSaveResult {
  enum class Outcome {
    kSaved,
    kNothingToSave,  // the table has no entries: the file is left as it is
    kFailed,
  };
  Outcome outcome = Outcome::kSaved;
  // When failed: what went wrong, as array_to_xml logs it after its prefix ("cannot write
  // DIR/hostwarden.xml.tmp-1a2b3c4d: No space left on device").
  std::string reason;
  // When failed: the step and the system's reason without the file names, the same for the
  // same failure at every save ("cannot write: No space left on device").
  std::string cause;
};

// Saves the table as an ISO-8859-1 XML file: one "node" element per station (holes are left
// out) under "root", whose attributes name the program and the time of the save. A node holds
// the station's five texts and then, each only when set, its facts (DhcpName, VendorClass, one
// IPv6 per address with a LastSeen attribute, Vlan, Router). An empty table leaves the file
// untouched. The file is written a station at a time, so a save needs little memory whatever
// the size of the table; the lock is taken for a few hundred stations at a time to copy their
// texts, never while the file is written. A station appended during the save is in it; one
// changed or deleted during the save may be saved as it was. The file is replaced whole: it is
// written to a temporary file next to it, flushed to disk and renamed over it, so a failure (at
// any step: a full disk, a read-only file system, an I/O error) leaves the old file as it was
// and removes the temporary one. Characters the file cannot carry (outside Latin-1, invalid
// UTF-8, control characters but tab and line feed) are written as '?'. Reports a failure
// instead of logging it; never throws. Any thread; two saves to the same path at once both
// succeed, and the last rename wins.
XmlSaveResult save_table_file(HostTable& table, const std::filesystem::path& path,
                              const XmlSaveContext& context);

// save_table_file, logging a failure as kSaveFailure + its reason; never throws.
void array_to_xml(HostTable& table, const std::filesystem::path& path,
                  const XmlSaveContext& context);

// Replaces the table with the stations of a file written by array_to_xml. Each element child of
// the document element takes one position, in order, with its five texts and its facts (an
// element of any other name is skipped, so files of later builds load); a child without a MAC, or
// one last seen more than arp_maxdays days ago, becomes a hole. Logs "array_from_xml:" + the reason
// and leaves the table as it was when the file cannot be read or parsed (or anything else fails),
// or "top.ChildNodes.Count =0" when the document element has no element children; otherwise logs
// "array_from_xml: " + the number of children + " entries loaded.". Never throws.
void array_from_xml(HostTable& table, const std::filesystem::path& path,
                    const XmlLoadContext& context);

// Removes the temporary files that saves cut short by a crash or a kill left next to path (its
// name + ".tmp-" + eight hexadecimal digits); the file itself was never at risk. Call it at
// start, before any save can run. Returns how many were removed; never throws.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);

}  // namespace hw::hosts
