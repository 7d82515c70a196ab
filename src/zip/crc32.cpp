#include "zip/crc32.h"

#include <zlib.h>

#if (defined(__x86_64__) || defined(__i386__)) && (defined(__GNUC__) || defined(__clang__))
#define BRACKWEN_CRC32_CLMUL 1
#include <immintrin.h>
#endif

namespace brackwen::zip {
namespace {

std::uint32_t crc32_table(std::uint32_t crc, const unsigned char* data, std::size_t length) {
  return static_cast<std::uint32_t>(crc32_z(crc, data, length));
}

#ifdef BRACKWEN_CRC32_CLMUL

// Folds 64 bytes at a time with carry-less multiplication, then reduces to 32 bits with a
// Barrett reduction (the method of Intel's "Fast CRC Computation for Generic Polynomials Using
// PCLMULQDQ", with the constants for the bit-reflected polynomial 0xEDB88320).
// Takes and gives the CRC register without the final inversion; `length` >= 64.
#define BRACKWEN_CLMUL_TARGET __attribute__((target("pclmul,sse4.1")))

BRACKWEN_CLMUL_TARGET inline __m128i load(const unsigned char* at) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
}

BRACKWEN_CLMUL_TARGET inline __m128i fold(__m128i x, __m128i k) {
  return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

BRACKWEN_CLMUL_TARGET std::uint32_t crc32_clmul(std::uint32_t crc, const unsigned char* p,
                                                std::size_t length) {
  __m128i x0 = _mm_xor_si128(load(p), _mm_cvtsi32_si128(static_cast<int>(crc)));
  __m128i x1 = load(p + 16);
  __m128i x2 = load(p + 32);
  __m128i x3 = load(p + 48);
  p += 64;
  length -= 64;

  const __m128i k1k2 = _mm_set_epi64x(0x1c6e41596, 0x154442bd4);
  while (length >= 64) {
    x0 = _mm_xor_si128(fold(x0, k1k2), load(p));
    x1 = _mm_xor_si128(fold(x1, k1k2), load(p + 16));
    x2 = _mm_xor_si128(fold(x2, k1k2), load(p + 32));
    x3 = _mm_xor_si128(fold(x3, k1k2), load(p + 48));
    p += 64;
    length -= 64;
  }

  const __m128i k3k4 = _mm_set_epi64x(0x0ccaa009e, 0x1751997d0);
  x0 = _mm_xor_si128(fold(x0, k3k4), x1);
  x0 = _mm_xor_si128(fold(x0, k3k4), x2);
  x0 = _mm_xor_si128(fold(x0, k3k4), x3);
  while (length >= 16) {
    x0 = _mm_xor_si128(fold(x0, k3k4), load(p));
    p += 16;
    length -= 16;
  }

  // 128 bits to 64.
  x0 = _mm_xor_si128(_mm_clmulepi64_si128(k3k4, x0, 0x01), _mm_srli_si128(x0, 8));
  // 64 bits to 32.
  const __m128i mask32 = _mm_set_epi32(0, 0, 0, -1);
  const __m128i k5 = _mm_set_epi64x(0, 0x163cd6124);
  x0 = _mm_xor_si128(_mm_clmulepi64_si128(_mm_and_si128(x0, mask32), k5, 0x00),
                     _mm_srli_si128(x0, 4));
  // Barrett reduction.
  const __m128i poly = _mm_set_epi64x(0x1f7011641, 0x1db710641);
  __m128i t = _mm_clmulepi64_si128(_mm_and_si128(x0, mask32), poly, 0x10);
  t = _mm_clmulepi64_si128(_mm_and_si128(t, mask32), poly, 0x00);
  const std::uint32_t folded = static_cast<std::uint32_t>(_mm_extract_epi32(_mm_xor_si128(t, x0), 1));
  // Whatever is left over (under 16 bytes) goes through the table.
  const std::uint32_t rest = crc32_table(~folded, p, length);
  return ~rest;
}

bool have_clmul() {
  static const bool supported = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("sse4.1");
  }();
  return supported;
}

#endif

}  // namespace

std::uint32_t crc32_update(std::uint32_t crc, const void* data, std::size_t length) {
  const auto* p = static_cast<const unsigned char*>(data);
#ifdef BRACKWEN_CRC32_CLMUL
  if (length >= 64 && have_clmul()) return ~crc32_clmul(~crc, p, length);
#endif
  return crc32_table(crc, p, length);
}

}  // namespace brackwen::zip
