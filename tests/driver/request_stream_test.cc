/*
 * Tests RequestStream, which gathers bytes appended in pieces of any size and yields whole
 * requests, each an encoded header followed by its input. One test checks each length limit at and
 * just past its bound and that a refusal spoils the stream; the other checks that requests fed a
 * byte at a time come out whole and in order.
 */
#include "driver/request_stream.h"

#include <gtest/gtest.h>

#include <vector>

namespace hw::driver {
namespace {

std::vector<std::uint8_t> request_bytes(const RequestHeader& header) {
  const auto bytes = encode_request(header);
  std::vector<std::uint8_t> all(bytes.begin(), bytes.end());
  // The header's input_length bytes of 0xAB follow it, so the input size the stream reports can be
  // checked against the header.
  all.resize(all.size() + header.input_length, 0xAB);
  return all;
}

TEST(RequestStreamTest, LimitsAreTheLargestRequestsTaken) {
  struct Case {
    std::uint32_t input_length;
    std::uint32_t output_length;
    bool taken;
  } cases[] = {
      {kMaxInputBytes, kMaxOutputBytes, true},
      {kMaxInputBytes + 1, 0, false},
      {0, kMaxOutputBytes + 1, false},
      {0xFFFFFFFF, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input_length);
    RequestStream stream;
    const RequestHeader header{.kind = 2,
                               .code = 0,
                               .input_length = c.input_length,
                               .output_length = c.output_length,
                               .id = 0x0102030405060708};
    // A refused header is refused before its input arrives.
    const auto header_bytes = encode_request(header);
    // A taken case sends header and input; a refused case sends only the header.
    const auto bytes = c.taken
                           ? request_bytes(header)
                           : std::vector<std::uint8_t>(header_bytes.begin(), header_bytes.end());
    stream.append(bytes);
    const auto request = stream.next();
    EXPECT_EQ(request.has_value(), c.taken);
    EXPECT_EQ(stream.spoilt(), !c.taken);
    if (request) {
      EXPECT_EQ(request->header.id, 0x0102030405060708u);
      EXPECT_EQ(request->input.size(), c.input_length);
    }
    // Nothing more comes out of a spoilt stream, whatever follows.
    stream.append(
        request_bytes({.kind = 4, .code = 0, .input_length = 0, .output_length = 0, .id = 1}));
    // The valid request appended afterwards comes out only when the first was taken.
    EXPECT_EQ(stream.next().has_value(), c.taken);
  }
}

TEST(RequestStreamTest, RequestsArriveWholeWhateverThePieces) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t i = 0; i < 3; ++i) {
    const auto one = request_bytes(
        {.kind = 3, .code = 0x80002000, .input_length = 10 * i, .output_length = 0, .id = i});
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  RequestStream stream;
  std::vector<std::uint64_t> ids;
  for (const std::uint8_t byte : bytes) {
    // Single bytes split every header and input across appends; the loop drains each request as
    // soon as it is whole.
    stream.append(std::span(&byte, 1));
    while (const auto request = stream.next()) ids.push_back(request->header.id);
  }
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{0, 1, 2}));
  // Zero shows each request used exactly its own bytes.
  EXPECT_EQ(stream.pending_bytes(), 0u);
}

}  // namespace
}  // namespace hw::driver
