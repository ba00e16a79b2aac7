// Exact fast formatting of the vertex and face lines, which make up nearly all
// of an object text file. Every routine writes exactly what snprintf writes for
// the same form (the C conventions, round-to-nearest with ties to even on the
// exact binary value); values outside the fast path's range (NaN, infinities,
// magnitudes of 2^31 and more) are handed to snprintf itself.
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "format_facts/object_text.h"
#include "exp_mot/exp_mot.h"

namespace exp_mot {

namespace {

constexpr float kFastLimit = 2147483648.0f;  // 2^31

// "00" to "99": two digits per table step.
struct DigitPairs {
  char text[200];
  constexpr DigitPairs() : text() {
    for (int i = 0; i < 100; ++i) {
      text[2 * i] = static_cast<char>('0' + i / 10);
      text[2 * i + 1] = static_cast<char>('0' + i % 10);
    }
  }
};
constexpr DigitPairs kPairs;

// Writes the decimal digits of v (at least one) so that they end just before
// `end`; returns where they begin.
inline char* DigitsBefore(char* end, uint64_t v) {
  while (v >= 100) {
    end -= 2;
    std::memcpy(end, kPairs.text + 2 * (v % 100), 2);
    v /= 100;
  }
  if (v >= 10) {
    end -= 2;
    std::memcpy(end, kPairs.text + 2 * v, 2);
  } else {
    *--end = static_cast<char>('0' + v);
  }
  return end;
}

// value x 10^precision rounded to an integer, ties to even, from the exact
// binary value of |value| (which is finite and below 2^31).
inline uint64_t ScaledMagnitude(float value, uint64_t scale) {
  const uint32_t bits = std::bit_cast<uint32_t>(value) & 0x7FFFFFFFu;
  const uint32_t biased = bits >> 23;
  const uint64_t mantissa = biased ? ((bits & 0x7FFFFFu) | 0x800000u) : (bits & 0x7FFFFFu);
  const int exponent = biased ? static_cast<int>(biased) - 150 : -149;
  const uint64_t n = mantissa * scale;  // below 2^24 x 10^4 < 2^38
  if (exponent >= 0) return n << exponent;  // |value| < 2^31 keeps this below 2^45
  const int shift = -exponent;
  if (shift >= 64) return 0;  // below 2^-26 after scaling: rounds to 0
  const uint64_t q = n >> shift;
  const uint64_t rem = n & ((uint64_t{1} << shift) - 1);
  const uint64_t half = uint64_t{1} << (shift - 1);
  // Whether to round up is as random as the data: no branch on it.
  return q + (static_cast<uint64_t>(rem > half) | (static_cast<uint64_t>(rem == half) & q & 1));
}

// "%W.Pf" with P = 2 or 4 and |value| < 2^31 (width <= 16). The number is
// built right to left in a blank buffer, so the padding comes with the copy.
template <int kPrecision>
inline char* PutFixed(char* out, float value, int width) {
  static_assert(kPrecision == 2 || kPrecision == 4);
  constexpr uint64_t kScale = kPrecision == 2 ? 100 : 10000;
  const uint64_t q = ScaledMagnitude(value, kScale);
  char buffer[16];  // sign, 10 integer digits, point and 4 decimals at most
  std::memset(buffer, ' ', sizeof buffer);
  char* const end = buffer + sizeof buffer;
  char* p = end - kPrecision;
  const uint64_t fraction = q % kScale;
  if constexpr (kPrecision == 2) {
    std::memcpy(p, kPairs.text + 2 * fraction, 2);
  } else {
    std::memcpy(p, kPairs.text + 2 * (fraction / 100), 2);
    std::memcpy(p + 2, kPairs.text + 2 * (fraction % 100), 2);
  }
  *--p = '.';
  p = DigitsBefore(p, q / kScale);
  if (std::signbit(value)) *--p = '-';
  std::size_t length = static_cast<std::size_t>(end - p);
  if (length < static_cast<std::size_t>(width)) length = static_cast<std::size_t>(width);
  std::memcpy(out, end - length, length);
  return out + length;
}

inline bool InFastRange(float value) { return std::fabs(value) < kFastLimit; }

// Any "%W.Pf" of a float through snprintf; a float has at most 39 integer
// digits: sign, digits, point and decimals fit 64.
char* PutFixedSlow(char* out, float value, int width, int precision) {
  int n = std::snprintf(out, 64, "%*.*f", width, precision, static_cast<double>(value));
  return out + (n < 0 ? 0 : n);
}

// The two digits of v < 100 as they lie in memory, in the low 16 bits.
inline uint64_t PairWord(uint64_t v) {
  uint16_t pair;
  std::memcpy(&pair, kPairs.text + 2 * v, 2);
  return pair;
}

// Vertex-line fields. The common cases (a position below 10000 in magnitude,
// a texture coordinate below 10) are put together in a register and stored
// with one 8-byte write, without a branch on the sign or the number of digits,
// which are as random as the data; the line buffer has room for the bytes
// stored past the field. Every other value takes PutFixed or snprintf.
constexpr bool kWordFields = std::endian::native == std::endian::little;

// "%8.2f".
inline char* PutPosition(char* out, float value) {
  if (kWordFields && std::fabs(value) < 10000.0f) {
    const uint64_t q = ScaledMagnitude(value, 100);  // at most 10^6 (9999.995 and up round to 10000.00)
    const uint64_t whole = q / 100;
    if (whole < 10000) {
      const unsigned digits = 1u + (whole >= 10) + (whole >= 100) + (whole >= 1000);
      // Bytes 1..4 the whole part, its leading zeros blank; byte 5 the point;
      // bytes 6 and 7 the decimals.
      uint64_t word = (PairWord(whole / 100) | (PairWord(whole % 100) << 16)) << 8;
      const unsigned lead = 8 * (5 - digits);  // bits of the blank bytes 0 .. 4 - digits
      const uint64_t blanks = (uint64_t{1} << lead) - 1;
      word = (word & ~blanks) | (0x2020202020202020u & blanks);
      word |= uint64_t{'.'} << 40 | PairWord(q % 100) << 48;
      // The sign takes the blank just before the first digit.
      const uint64_t sign = std::signbit(value) ? uint64_t{' ' ^ '-'} : 0;
      word ^= sign << (lead - 8);
      std::memcpy(out, &word, 8);
      return out + 8;
    }
  }
  return InFastRange(value) ? PutFixed<2>(out, value, 8) : PutFixedSlow(out, value, 8, 2);
}

// "%6.4f".
inline char* PutTexture(char* out, float value) {
  if (kWordFields && std::fabs(value) < 10.0f) {
    const uint64_t q = ScaledMagnitude(value, 10000);
    const uint64_t whole = q / 10000;
    if (whole < 10) {
      const uint64_t fraction = q % 10000;
      uint64_t word = (uint64_t{'0'} + whole) | uint64_t{'.'} << 8 | PairWord(fraction / 100) << 16 |
                      PairWord(fraction % 100) << 32;
      const bool negative = std::signbit(value);
      word = negative ? (word << 8) | '-' : word;
      std::memcpy(out, &word, 8);
      return out + 6 + negative;
    }
  }
  return InFastRange(value) ? PutFixed<4>(out, value, 6) : PutFixedSlow(out, value, 6, 4);
}

}  // namespace

size_t FormatFixed(char* out, float value, int width, int precision) {
  char* end;
  if (!InFastRange(value) || width > 16 || (precision != 2 && precision != 4)) {
    end = PutFixedSlow(out, value, width, precision);
  } else {
    end = precision == 2 ? PutFixed<2>(out, value, width) : PutFixed<4>(out, value, width);
  }
  return static_cast<size_t>(end - out);
}

namespace {

// "%3d".
inline char* PutInt3(char* out, int value) {
  if (value >= 0 && value < 1000) {
    // The exporter's indices: three columns, no sign.
    const unsigned v = static_cast<unsigned>(value);
    out[0] = v >= 100 ? static_cast<char>('0' + v / 100) : ' ';
    out[1] = v >= 10 ? static_cast<char>('0' + v / 10 % 10) : ' ';
    out[2] = static_cast<char>('0' + v % 10);
    return out + 3;
  }
  char buffer[16];
  std::memset(buffer, ' ', sizeof buffer);
  char* const end = buffer + sizeof buffer;
  const int64_t v = value;
  char* p = DigitsBefore(end, static_cast<uint64_t>(v < 0 ? -v : v));
  if (v < 0) *--p = '-';
  std::size_t length = static_cast<std::size_t>(end - p);
  if (length < 3) length = 3;  // "-1" to "-99"
  std::memcpy(out, end - length, length);
  return out + length;
}

void Hex2(char* out, unsigned char byte) {
  static const char kHex[] = "0123456789ABCDEF";
  out[0] = kHex[byte >> 4];
  out[1] = kHex[byte & 0xF];
}

}  // namespace

size_t FormatVertexLine(char* out, const float pos[3], const float* uv, const unsigned char* rgb) {
  char* p = out;
  *p++ = '\t';
  p = PutPosition(p, pos[0]);
  *p++ = ' ';
  p = PutPosition(p, pos[1]);
  *p++ = ' ';
  p = PutPosition(p, pos[2]);
  if (uv) {
    *p++ = '\t';
    p = PutTexture(p, uv[0]);
    *p++ = ' ';
    p = PutTexture(p, uv[1]);
  }
  if (rgb) {
    *p++ = '\t';
    for (int i = 0; i < 3; ++i, p += 2) Hex2(p, rgb[i]);
  }
  *p++ = '\n';
  return static_cast<size_t>(p - out);
}

size_t FormatFaceLine(char* out, int a, int b, int c) {
  char* p = PutInt3(out, a);
  *p++ = ' ';
  p = PutInt3(p, b);
  *p++ = ' ';
  p = PutInt3(p, c);
  *p++ = '\n';
  return static_cast<size_t>(p - out);
}

}  // namespace exp_mot
