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

#include "converter/object_text.h"
#include "exp_mot/exp_mot.h"

namespace {

constexpr float kFastLimit = 2147483648.0f;  // 2^31

// Writes the decimal digits of v (at least one) and returns the count.
size_t Digits(char* out, uint64_t v) {
  char tmp[24];
  size_t n = 0;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v);
  for (size_t i = 0; i < n; ++i) out[i] = tmp[n - 1 - i];
  return n;
}

// value x 10^precision rounded to an integer, ties to even, from the exact
// binary value of |value| (which is finite and below 2^31).
uint64_t ScaledMagnitude(float value, uint64_t scale) {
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
  return (rem > half || (rem == half && (q & 1))) ? q + 1 : q;
}

}  // namespace

size_t FormatFixed(char* out, float value, int width, int precision) {
  if (!(std::fabs(value) < kFastLimit) || (precision != 2 && precision != 4)) {
    // A float has at most 39 integer digits: sign, digits, point and decimals fit 64.
    int n = std::snprintf(out, 64, "%*.*f", width, precision, static_cast<double>(value));
    return n < 0 ? 0 : static_cast<size_t>(n);
  }
  const uint64_t scale = precision == 2 ? 100 : 10000;
  const uint64_t q = ScaledMagnitude(value, scale);
  char body[40];
  size_t len = 0;
  if (std::signbit(value)) body[len++] = '-';
  len += Digits(body + len, q / scale);
  body[len++] = '.';
  uint64_t frac = q % scale;
  for (int i = precision - 1; i >= 0; --i) {
    body[len + static_cast<size_t>(i)] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  len += static_cast<size_t>(precision);
  size_t pad = width > 0 && static_cast<size_t>(width) > len ? static_cast<size_t>(width) - len : 0;
  std::memset(out, ' ', pad);
  std::memcpy(out + pad, body, len);
  return pad + len;
}

namespace {

size_t FormatInt3(char* out, int value) {
  char body[16];
  size_t len = 0;
  int64_t v = value;
  if (v < 0) {
    body[len++] = '-';
    v = -v;
  }
  len += Digits(body + len, static_cast<uint64_t>(v));
  size_t pad = len < 3 ? 3 - len : 0;
  std::memset(out, ' ', pad);
  std::memcpy(out + pad, body, len);
  return pad + len;
}

void Hex2(char* out, unsigned char byte) {
  static const char kHex[] = "0123456789ABCDEF";
  out[0] = kHex[byte >> 4];
  out[1] = kHex[byte & 0xF];
}

}  // namespace

size_t FormatVertexLine(char* out, const float pos[3], const float* uv, const unsigned char* rgb) {
  size_t n = 0;
  out[n++] = '\t';
  for (int i = 0; i < 3; ++i) {
    if (i) out[n++] = ' ';
    n += FormatFixed(out + n, pos[i], 8, 2);
  }
  if (uv) {
    out[n++] = '\t';
    n += FormatFixed(out + n, uv[0], 6, 4);
    out[n++] = ' ';
    n += FormatFixed(out + n, uv[1], 6, 4);
  }
  if (rgb) {
    out[n++] = '\t';
    for (int i = 0; i < 3; ++i, n += 2) Hex2(out + n, rgb[i]);
  }
  out[n++] = '\n';
  return n;
}

size_t FormatFaceLine(char* out, int a, int b, int c) {
  size_t n = FormatInt3(out, a);
  out[n++] = ' ';
  n += FormatInt3(out + n, b);
  out[n++] = ' ';
  n += FormatInt3(out + n, c);
  out[n++] = '\n';
  return n;
}
