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
  // Writes one activity-log line; must not throw.
  std::function<void(std::string_view)> log;
};

// What loading the host table needs besides the table. The clock must outlive the call.
struct XmlLoadContext {
  int arp_maxdays = 0;  // stations seen more whole days from now than this are dropped
  const platform::Clock& clock;
  // Writes one activity-log line; must not throw.
  std::function<void(std::string_view)> log;
};

// Saves the table as an ISO-8859-1 XML file: one "node" element per station (holes are left
// out) under "root", whose attributes name the program and the time of the save. An empty table
// leaves the file untouched. The lock is held while the document is built, not while it is
// written. The file is replaced whole: it is written to a temporary file next to it, flushed to
// disk and renamed over it, so a failure leaves the old file as it was. Characters the file
// cannot carry (outside Latin-1, invalid UTF-8, control characters but tab and line feed) are
// written as '?'. Any failure is logged as "array_to_xml exception: " + reason; never throws.
void array_to_xml(HostTable& table, const std::filesystem::path& path,
                  const XmlSaveContext& context);

// Replaces the table with the stations of a file written by array_to_xml. Each element child of
// the document element takes one position, in order; a child without a MAC, or one last seen
// more than arp_maxdays days ago, becomes a hole. Logs "array_from_xml:" + the reason and leaves
// the table as it was when the file cannot be read or parsed (or anything else fails), or
// "top.ChildNodes.Count =0" when the document element has no element children; otherwise logs
// "array_from_xml: " + the number of children + " entries loaded.". Never throws.
void array_from_xml(HostTable& table, const std::filesystem::path& path,
                    const XmlLoadContext& context);

// Removes the temporary files that saves cut short by a crash or a kill left next to path (its
// name + ".tmp-" + eight hexadecimal digits); the file itself was never at risk. Call it at
// start, before any save can run. Returns how many were removed; never throws.
std::size_t remove_stale_temporaries(const std::filesystem::path& path);

}  // namespace hw::hosts
