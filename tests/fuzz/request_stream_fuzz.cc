// Feeds random bytes, in random pieces, to the device's request decoder. Besides what the
// sanitizers catch, a broken promise aborts: a request's input is exactly as long as its header
// says and within the limits, the requests encoded again are the stream's bytes from its start,
// and a stream once spoilt yields nothing more. A receive program's input decodes exactly when it
// is whole instructions within the bound, and encodes back to itself.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <vector>

#include "driver/protocol.h"
#include "driver/request_stream.h"

namespace {

void require(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "request_stream_fuzz: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace hw::driver;
  if (size == 0) return 0;
  // The first byte sets the size of the pieces the rest arrives in.
  const std::size_t piece = 1 + data[0] % 64;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);

  RequestStream decoder;
  std::vector<std::uint8_t> again;
  bool was_spoilt = false;
  for (std::size_t at = 0; at < stream.size(); at += piece) {
    decoder.append(stream.subspan(at, std::min(piece, stream.size() - at)));
    while (const auto request = decoder.next()) {
      require(!was_spoilt, "a request after the stream was spoilt");
      require(request->input.size() == request->header.input_length, "input length");
      require(request->header.input_length <= kMaxInputBytes, "input limit");
      require(request->header.output_length <= kMaxOutputBytes, "output limit");
      if (request->header.kind == static_cast<std::uint32_t>(RequestKind::kDeviceControl) &&
          request->header.code == IOCTL_NDIS5PKT_SET_PROGRAM) {
        // A receive program is taken only as whole instructions within the bound, and reads
        // back as it came.
        const auto program = decode_program(request->input);
        const std::size_t length = request->input.size();
        require(program.has_value() == (length > 0 && length % kBpfInstructionBytes == 0 &&
                                        length / kBpfInstructionBytes <= kMaxProgramInstructions),
                "program accepted or refused wrongly");
        if (program) require(encode_program(*program) == request->input, "program differs");
      }
      const auto header = encode_request(request->header);
      again.insert(again.end(), header.begin(), header.end());
      again.insert(again.end(), request->input.begin(), request->input.end());
    }
    was_spoilt = was_spoilt || decoder.spoilt();
  }
  require(again.size() <= stream.size(), "more bytes out than in");
  require(std::equal(again.begin(), again.end(), stream.begin()), "requests differ from stream");
  if (!decoder.spoilt()) {
    require(again.size() + decoder.pending_bytes() == stream.size(), "bytes lost");
  }
  return 0;
}
