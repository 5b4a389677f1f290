#include "platform/resources.h"

#include <algorithm>
#include <cctype>
#include <cstddef>

namespace hw::platform {
namespace {

// One row of the table that hw_embed_resource's generated assembler puts into the section
// hw_resources: four 8-byte words, so the rows of all embedded blobs lie back to back.
struct ResourceEntry {
  const char* type;
  const char* name;
  const std::uint8_t* data;
  std::uint64_t size;
};
static_assert(sizeof(ResourceEntry) == 32);

}  // namespace
}  // namespace hw::platform

// The linker defines these around the section hw_resources. Weak, so that a program linking
// no blob at all still links and finds nothing: both are then null.
extern "C" {
extern const hw::platform::ResourceEntry __start_hw_resources[]
    __attribute__((weak, visibility("hidden")));
extern const hw::platform::ResourceEntry __stop_hw_resources[]
    __attribute__((weak, visibility("hidden")));
}

namespace hw::platform {
namespace {

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

std::optional<std::span<const std::uint8_t>> find_resource(std::string_view type,
                                                           std::string_view name) {
  if (__start_hw_resources == nullptr) return std::nullopt;
  for (const ResourceEntry* entry = __start_hw_resources; entry != __stop_hw_resources; ++entry) {
    if (equal_ignoring_case(entry->type, type) && equal_ignoring_case(entry->name, name)) {
      return std::span<const std::uint8_t>(entry->data, static_cast<std::size_t>(entry->size));
    }
  }
  return std::nullopt;
}

}  // namespace hw::platform
