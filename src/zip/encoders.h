#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "core/result.h"
#include "zip/zip_format.h"

namespace brackwen::zip {

// Receives compressed bytes as an encoder produces them.
using EncodedSink = std::function<Status(std::string_view)>;

// A streaming compressor for one entry's data, in the form ZIP stores it for its method.
class Encoder {
 public:
  virtual ~Encoder() = default;

  // Compresses `input`, passing whatever output is ready to `sink`.
  virtual Status encode(std::string_view input, const EncodedSink& sink) = 0;

  // Flushes the rest of the stream to `sink`. No encode may follow.
  virtual Status finish(const EncodedSink& sink) = 0;

  // General-purpose flag bits the method's data needs (the LZMA end marker).
  virtual std::uint16_t flags() const { return 0; }
};

// An encoder for `method` at `level` (negative: the codec's default). Deflate64 has none.
Result<std::unique_ptr<Encoder>> make_encoder(ZipMethod method, int level);

}  // namespace brackwen::zip
