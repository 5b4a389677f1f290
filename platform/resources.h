#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace hw::platform {

// Finds a blob linked into the executable by hw_embed_resource (resources/embed_resource.cmake)
// by its type and name, each compared in any letter case ("TEXT"/"MACPREFIXES" is found as
// "text"/"macprefixes"). Gives nullopt when no linked blob has that type and name. The bytes
// are read-only and live as long as the process; any thread.
std::optional<std::span<const std::uint8_t>> find_resource(std::string_view type,
                                                           std::string_view name);

}  // namespace hw::platform
