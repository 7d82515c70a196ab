#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/result.h"

namespace brackwen::zip {

// What one step of a decoder did.
struct DecodeStep {
  std::size_t consumed = 0;  // input bytes taken (a decoder may keep some buffered inside)
  std::size_t produced = 0;  // output bytes written
  bool finished = false;     // the compressed stream has ended; later calls produce nothing
};

// A streaming decompressor for one entry's data.
class Decoder {
 public:
  virtual ~Decoder() = default;

  // Takes input and writes output; `input_ended` says no input follows what is given.
  // Fails with a text that names the method and the fault.
  virtual Result<DecodeStep> decode(std::span<const std::uint8_t> input,
                                    std::span<std::uint8_t> output, bool input_ended) = 0;

  // True when the decoder runs markedly faster given large output buffers than small ones.
  virtual bool wants_large_output() const { return false; }
};

// Everything a decoder needs to know about the entry it decodes.
struct DecoderParams {
  std::uint16_t method = 0;
  std::uint16_t flags = 0;
  std::uint64_t uncompressed_size = 0;
};

// A decoder for the entry's method. Fails for a method this reader does not decode.
Result<std::unique_ptr<Decoder>> make_decoder(const DecoderParams& params);

// True for the methods make_decoder accepts.
bool is_supported_method(std::uint16_t method);

}  // namespace brackwen::zip
