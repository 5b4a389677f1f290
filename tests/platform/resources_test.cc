/*
 * Checks find_resource, which looks up a blob linked into the test program by type and name. A
 * match must equal the file on disk byte for byte under any letter case, and near-miss, swapped or
 * empty names must find nothing.
 */
#include "platform/resources.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace hw::platform {
namespace {

// The test program links resources/macprefixes.z as TEXT/MACPREFIXES.
TEST(ResourcesTest, FindsAnEmbeddedBlobByTypeAndNameInAnyCase) {
  std::ifstream file(HW_SOURCE_DIR "/resources/macprefixes.z", std::ios::binary);
  const std::vector<std::uint8_t> on_disk{std::istreambuf_iterator<char>(file),
                                          std::istreambuf_iterator<char>()};
  // At least two bytes are needed, so the header checks below may index [0] and [1].
  ASSERT_GT(on_disk.size(), 2u);
  for (const auto& [type, name] :
       {std::pair{"text", "macprefixes"}, std::pair{"TEXT", "MACPREFIXES"},
        std::pair{"Text", "MacPrefixes"}}) {
    SCOPED_TRACE(std::string(type) + "/" + name);
    const auto blob = find_resource(type, name);
    ASSERT_TRUE(blob.has_value());
    EXPECT_TRUE(std::equal(blob->begin(), blob->end(), on_disk.begin(), on_disk.end()));
    // zlib's default header, as the vendor list is written.
    EXPECT_EQ((*blob)[0], 0x78);
    EXPECT_EQ((*blob)[1], 0x9C);
  }
}

TEST(ResourcesTest, GivesNothingForAnUnknownTypeOrName) {
  const struct {
    const char* type;
    const char* name;
  } cases[] = {
      {"TEXT", "MACPREFIXE"},
      {"TEXT", "MACPREFIXESX"},
      {"RCDATA", "MACPREFIXES"},
      {"MACPREFIXES", "TEXT"},
      {"", ""},
  };
  // Names one character short or long, a different type, and type and name swapped all miss, so
  // matching is exact apart from case.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + "/" + c.name);
    EXPECT_FALSE(find_resource(c.type, c.name).has_value());
  }
}

}  // namespace
}  // namespace hw::platform
