// Object text reader: data lines, keyword tests, the counting pass and the
// sub-object parser.
//
// Values are taken with scanf semantics. Vertex and face lines, nearly all of
// a file, are read in up to three ways, each giving sscanf's values for the
// lines it accepts and leaving the others to the next:
//   1. straight from the read chunk in the writer's fixed layout, field by
//      field in word operations;
//   2. straight from the read chunk in the plain forms (an optional '-',
//      decimal digits, an optional fraction; up to eight hex digits for a
//      colour word) between spaces, tabs or CRs;
//   3. as a data line (ReadDataLine), scanned in the plain forms, and failing
//      those, by sscanf itself on a bounded, NUL-terminated copy.
// Lines of 255 characters or more, comments, NULs and anything unusual
// (signs, exponents, hex floats, inf, overflow, vertical tabs) end up in 3.
#include "converter/mot2mob.h"
#include "reader_internal.h"

#include <fast_float/fast_float.h>

#include <bit>

#include <cerrno>
#include <cstdarg>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace mot2mob {

static_assert(sizeof(ParsedObject) < static_cast<std::size_t>(kMotBlockBytesMax));

namespace {

// ---- heap ------------------------------------------------------------------

void* CallocOne(std::size_t bytes) { return std::calloc(1, bytes); }

MotHeapHooks g_heap = {CallocOne, std::free};

// ---- characters ------------------------------------------------------------

// C-locale isspace, without the locale lookup.
inline bool IsScanfSpace(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// White space the fast path steps over; vertical tab and form feed go to sscanf.
inline bool IsPlainSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Hex digit values; kNotHex for every other byte.
constexpr uint8_t kNotHex = 0x10;
struct HexTable {
  uint8_t value[256];
  constexpr HexTable() : value() {
    for (int c = 0; c < 256; ++c) value[c] = kNotHex;
    for (int c = '0'; c <= '9'; ++c) value[c] = static_cast<uint8_t>(c - '0');
    for (int c = 'A'; c <= 'F'; ++c) value[c] = static_cast<uint8_t>(c - 'A' + 10);
    for (int c = 'a'; c <= 'f'; ++c) value[c] = static_cast<uint8_t>(c - 'a' + 10);
  }
};
constexpr HexTable kHex;


inline char AsciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// A piece of at most MOT_LINE_MAX characters as a C string, for sscanf.
struct LineCopy {
  char text[MOT_LINE_MAX + 1];
  LineCopy(const char* s, std::size_t n) {
    if (n > MOT_LINE_MAX) n = MOT_LINE_MAX;
    std::memcpy(text, s, n);
    text[n] = '\0';
  }
};

// Copies at most MOT_NAME_MAX characters of a C string into a name buffer.
void CopyName(char (&dest)[MOT_NAME_MAX + 1], const char* src) {
  std::size_t n = std::strlen(src);
  if (n > MOT_NAME_MAX) n = MOT_NAME_MAX;
  std::memcpy(dest, src, n);
  dest[n] = '\0';
}

// ---- fast value scanning -----------------------------------------------------

enum class Fast { kValue, kEnd, kFallback };

// The scanners run in two settings. On a piece (kLine false) the text ends at
// e and holds no line end. Straight on the read chunk (kLine true) the text
// also ends at the first LF; the caller then checks the line's length.
template <bool kLine>
inline bool AtEnd(const char* p, const char* e) {
  return p == e || (kLine && *p == '\n');
}

// Steps over plain white space; kEnd when the text is exhausted.
template <bool kLine>
inline Fast SkipPlainSpace(const char*& p, const char* e) {
  while (p != e && IsPlainSpace(*p)) ++p;
  return AtEnd<kLine>(p, e) ? Fast::kEnd : Fast::kValue;
}

// A token ends the fast way when the text ends or plain white space follows;
// anything else could continue the number in scanf's eyes (exponent, hex
// prefix, sign) or is garbage whose handling we leave to sscanf.
template <bool kLine>
inline bool EndsToken(const char* p, const char* e) {
  return AtEnd<kLine>(p, e) || IsPlainSpace(*p);
}


template <bool kLine>
inline Fast FastFloat(const char*& p, const char* e, float* out) {
  if (SkipPlainSpace<kLine>(p, e) == Fast::kEnd) return Fast::kEnd;
  const char* s = p;
  const char* q = p;
  const bool negative = *q == '-';
  q += negative;  // signs are as random as the data: no branch on them
  // Up to 19 digits cannot overflow the mantissa; longer ones take the
  // general conversion below.
  uint64_t mantissa = 0;
  std::size_t digits = 0;
  while (q != e && IsDigit(*q)) {
    mantissa = mantissa * 10 + static_cast<uint64_t>(*q++ - '0');
    ++digits;
  }
  std::size_t fraction = 0;
  if (q != e && *q == '.') {
    ++q;
    while (q != e && IsDigit(*q)) {
      mantissa = mantissa * 10 + static_cast<uint64_t>(*q++ - '0');
      ++fraction;
    }
  }
  if (digits + fraction == 0 || !EndsToken<kLine>(q, e)) return Fast::kFallback;
  float value;
  if (digits + fraction <= 19 && mantissa <= kMotExactMantissaMax && fraction <= kMotExactFractionMax) {
    value = ExactDecimalToFloat(mantissa, static_cast<int>(fraction));
    value = negative ? -value : value;
  } else {
    fast_float::from_chars_result r = fast_float::from_chars(s, q, value);
    // Overflow is rare enough to leave to strtof's own rounding.
    if (r.ec != std::errc() || r.ptr != q || !std::isfinite(value)) return Fast::kFallback;
  }
  *out = value;
  p = q;
  return Fast::kValue;
}

template <bool kLine>
inline Fast FastInt(const char*& p, const char* e, int* out) {
  if (SkipPlainSpace<kLine>(p, e) == Fast::kEnd) return Fast::kEnd;
  const char* q = p;
  bool negative = false;
  if (*q == '-') {
    negative = true;
    ++q;
  }
  const char* digits = q;
  int value = 0;
  // Nine digits cannot overflow an int; longer numbers take sscanf's path.
  while (q != e && IsDigit(*q) && q - digits < 9) value = value * 10 + (*q++ - '0');
  if (q == digits || !EndsToken<kLine>(q, e)) return Fast::kFallback;
  *out = negative ? -value : value;
  p = q;
  return Fast::kValue;
}

template <bool kLine>
inline Fast FastHex(const char*& p, const char* e, unsigned* out) {
  if (SkipPlainSpace<kLine>(p, e) == Fast::kEnd) return Fast::kEnd;
  const char* q = p;
  unsigned value = 0;
  unsigned d;
  while (q != e && q - p < 8 && (d = kHex.value[static_cast<unsigned char>(*q)]) != kNotHex) {
    value = (value << 4) | d;
    ++q;
  }
  if (q == p || !EndsToken<kLine>(q, e)) return Fast::kFallback;
  *out = value;
  p = q;
  return Fast::kValue;
}

// Values of a vertex line; false when sscanf must decide. p is left after the
// last value read.
template <bool kLine>
inline bool FastVertex(const char*& p, const char* e, int floats, bool withColour, float values[5],
                       unsigned* colour, int* read) {
  *read = 0;
  for (int i = 0; i < floats; ++i) {
    Fast f = FastFloat<kLine>(p, e, &values[i]);
    if (f == Fast::kFallback) return false;
    if (f == Fast::kEnd) return true;
    ++*read;
  }
  if (withColour) {
    Fast f = FastHex<kLine>(p, e, colour);
    if (f == Fast::kFallback) return false;
    if (f == Fast::kValue) ++*read;
  }
  return true;
}

template <bool kLine>
inline bool FastFace(const char*& p, const char* e, int indices[3], int* read) {
  for (*read = 0; *read < 3; ++*read) {
    Fast f = FastInt<kLine>(p, e, &indices[*read]);
    if (f == Fast::kFallback) return false;
    if (f == Fast::kEnd) break;
  }
  return true;
}

// ---- the writer's fixed layouts ----------------------------------------------
//
// The writer prints numbers in fixed widths ("%8.2f", "%6.4f", "%3d"), so on
// its lines every field sits at a known offset: a plain-space separator, then
// the field. Such a line is taken in word operations, without a branch per
// character and with every field independent of the others. A field of any
// other shape (a wider number, other spacing, an exponent) makes the caller
// take the line the general way; for lines of the exact shape both ways give
// the same values.

constexpr bool kFixedLayouts = std::endian::native == std::endian::little;
constexpr uint64_t kHighBits = 0x8080808080808080u;
constexpr uint64_t kLowSeven = 0x7F7F7F7F7F7F7F7Fu;
constexpr uint64_t Bytes(uint8_t b) { return 0x0101010101010101u * b; }
constexpr uint64_t ByteBit(int i) { return uint64_t{0x80} << (8 * i); }
// High bits of bytes [0, n).
constexpr uint64_t kLeadBits[9] = {0,
                                   0x80u,
                                   0x8080u,
                                   0x808080u,
                                   0x80808080u,
                                   0x8080808080u,
                                   0x808080808080u,
                                   0x80808080808080u,
                                   0x8080808080808080u};

inline uint64_t Load8(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// The high bit of each byte of v that is zero (exact: no carries between bytes).
inline uint64_t ZeroBytes(uint64_t v) { return ~(((v & kLowSeven) + kLowSeven) | v | kLowSeven); }

// The high bit of each byte that is an ASCII digit. The +6 may carry out of a
// byte of 0xFA or more; that can only hide the digit after it, and a hidden
// digit fails the shape test.
inline uint64_t DigitBytes(uint64_t v) {
  uint64_t x = (v & Bytes(0xF0)) | (((v + Bytes(6)) & Bytes(0xF0)) >> 4);
  return ZeroBytes(x ^ Bytes(0x33));
}

// The number in eight bytes whose low nibbles are digits, first byte first.
inline uint64_t EightDigits(uint64_t v) {
  v = ((v & Bytes(0x0F)) * 2561) >> 8;
  v = ((v & 0x00FF00FF00FF00FFu) * 6553601) >> 16;
  return ((v & 0x0000FFFF0000FFFFu) * 42949672960001u) >> 32;
}

// "%8.2f" in 8 bytes: blanks, an optional '-', digits, '.', two digits.
inline bool Fixed8_2(const char* f, float* out) {
  const uint64_t w = Load8(f);
  if (((w >> 40) & 0xFF) != '.') return false;
  const uint64_t blanks = ZeroBytes(w ^ Bytes(' '));
  const int lead = std::countr_zero(~blanks & kHighBits) / 8;  // byte 5 is no blank: lead <= 5
  if (lead > 4) return false;
  const uint64_t sign = ZeroBytes(w ^ Bytes('-')) & ByteBit(lead);
  const uint64_t want = (kLeadBits[5] & ~kLeadBits[lead] & ~sign) | ByteBit(6) | ByteBit(7);
  if (DigitBytes(w) != want) return false;
  uint64_t d = w & ~((sign >> 7) * 0xFF);  // blanks and the sign read as 0
  d = ((d & 0xFFFFFFFFFFu) | ((d >> 8) & 0x00FFFF0000000000u)) << 8;  // drop the point
  const float value = ExactDecimalToFloat(EightDigits(d), 2);
  *out = sign != 0 ? -value : value;
  return true;
}

// "%6.4f" in 6 bytes: a digit, '.', four digits. Reads 8 bytes.
inline bool Fixed6_4(const char* f, float* out) {
  const uint64_t w = Load8(f);
  if (((w >> 8) & 0xFF) != '.') return false;
  const uint64_t want = ByteBit(0) | ByteBit(2) | ByteBit(3) | ByteBit(4) | ByteBit(5);
  if ((DigitBytes(w) & kLeadBits[6]) != want) return false;
  const uint64_t d = ((w & 0xFFu) | ((w >> 8) & 0xFFFFFFFF00u)) << 24;
  *out = ExactDecimalToFloat(EightDigits(d), 4);
  return true;
}

// "%3d" in 3 bytes: blanks, then digits, no sign.
inline bool Fixed3(const char* f, int* out) {
  const unsigned d0 = static_cast<unsigned char>(f[0]) - '0';
  const unsigned d1 = static_cast<unsigned char>(f[1]) - '0';
  const unsigned d2 = static_cast<unsigned char>(f[2]) - '0';
  const bool b0 = f[0] == ' ', b1 = f[1] == ' ';
  const bool ok = (d2 < 10) & (((d1 < 10) & ((d0 < 10) | b0)) | (b1 & b0));
  *out = static_cast<int>((d0 < 10 ? d0 : 0) * 100 + (d1 < 10 ? d1 : 0) * 10 + d2);
  return ok;
}

// "%2.2X%2.2X%2.2X": six hex digits.
inline bool FixedHex6(const char* f, unsigned* out) {
  unsigned v = 0, bad = 0;
  for (int i = 0; i < 6; ++i) {
    const unsigned h = kHex.value[static_cast<unsigned char>(f[i])];
    bad |= h;
    v = (v << 4) | (h & 0xF);
  }
  *out = v;
  return (bad & kNotHex) == 0;
}

// Every field is checked, without short-circuiting, so that the checks stay
// branch-free; the result is true when all of them passed.
inline bool All(bool a, bool b, bool c = true) { return static_cast<int>(a) & static_cast<int>(b) & static_cast<int>(c); }

// A vertex line in the writer's layout for the chosen form:
//   '\t' %8.2f ' ' %8.2f ' ' %8.2f ['\t' %6.4f ' ' %6.4f] ['\t' RRGGBB]
// (any plain-space character as separator), the last field followed by the
// end of the token. *after is where the values end.
inline bool FixedVertex(const char* start, const char* lim, bool withUv, bool withColour, float values[5],
                        unsigned* colour, const char** after) {
  const std::size_t length = 27 + (withUv ? 14 : 0) + (withColour ? 7 : 0);
  // One byte to end the token, and room for the last word load.
  if (static_cast<std::size_t>(lim - start) < length + 8) return false;
  bool ok = All(IsPlainSpace(start[0]), IsPlainSpace(start[9]), IsPlainSpace(start[18]));
  ok &= All(Fixed8_2(start + 1, &values[0]), Fixed8_2(start + 10, &values[1]), Fixed8_2(start + 19, &values[2]));
  const char* p = start + 27;
  if (withUv) {
    ok &= All(IsPlainSpace(p[0]), IsPlainSpace(p[7]));
    ok &= All(Fixed6_4(p + 1, &values[3]), Fixed6_4(p + 8, &values[4]));
    p += 14;
  }
  if (withColour) {
    ok &= All(IsPlainSpace(p[0]), FixedHex6(p + 1, colour));
    p += 7;
  }
  *after = p;
  return ok && EndsToken<true>(p, lim);
}

// A face line in the writer's layout: %3d ' ' %3d ' ' %3d.
inline bool FixedFace(const char* start, const char* lim, int indices[3], const char** after) {
  if (lim - start < 12) return false;
  bool ok = All(IsPlainSpace(start[3]), IsPlainSpace(start[7]));
  ok &= All(Fixed3(start, &indices[0]), Fixed3(start + 4, &indices[1]), Fixed3(start + 8, &indices[2]));
  *after = start + 11;
  return ok && EndsToken<true>(start + 11, lim);
}

// ---- the writer's layouts, sixteen bytes at a time ------------------------------
//
// Where the processor has 16-byte vectors (every x86-64 has SSE2), a vertex
// or face line of the writer's exact layout, line end included, is checked
// and taken whole: every byte is classed at once (digit, hex letter, blank,
// '-', '.', plain space) into bit masks, the masks are checked against the
// layout's constant masks, and the values are read from the bytes' digit
// values. A line that does not pass goes to the word-by-word layouts above
// (and from there to the general way), so the values are the same either
// way; only lines that end right after their last field, in CR LF or LF,
// pass here.
#if defined(__SSE2__) || defined(_M_X64)
#define MOT_VECTOR_LINES 1
}  // namespace
}  // namespace mot2mob
#include <emmintrin.h>

namespace mot2mob {
namespace {

// The bytes a line is classed over: four vectors.
constexpr std::size_t kClassBytes = 64;

// Bit i of each mask tells the class of byte i. Separators are blanks or
// tabs (the general ways take any other white space).
struct ByteClasses {
  uint64_t digit = 0, hex = 0, blank = 0, minus = 0, dot = 0, space = 0;
  alignas(16) unsigned char value[kClassBytes];  // digit or hex value, 0 for every other byte
};

// The classes of 16 x kVectors bytes; hex letters only with kHex, '-' and
// '.' only with kNumbers.
template <int kVectors, bool kHex, bool kNumbers>
inline void ClassifyBytes(const char* p, ByteClasses* c) {
  static_assert(kVectors >= 1 && kVectors <= 4);
  const __m128i zero_char = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i five = _mm_set1_epi8(5);
  const __m128i ten = _mm_set1_epi8(10);
  const __m128i case_bit = _mm_set1_epi8(0x20);
  const __m128i a_char = _mm_set1_epi8('a');
  for (int i = 0; i < kVectors; ++i) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    const __m128i d = _mm_sub_epi8(v, zero_char);
    const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(d, nine), d);
    __m128i value = _mm_and_si128(is_digit, d);
    const int shift = 16 * i;
    const auto bits = [shift](__m128i m) {
      return static_cast<uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(m))) << shift;
    };
    if constexpr (kHex) {
      const __m128i a = _mm_sub_epi8(_mm_or_si128(v, case_bit), a_char);
      const __m128i is_letter = _mm_cmpeq_epi8(_mm_min_epu8(a, five), a);
      value = _mm_or_si128(value, _mm_and_si128(is_letter, _mm_add_epi8(a, ten)));
      c->hex |= bits(_mm_or_si128(is_digit, is_letter));
    }
    _mm_store_si128(reinterpret_cast<__m128i*>(c->value + 16 * i), value);
    const __m128i blank = _mm_cmpeq_epi8(v, _mm_set1_epi8(' '));
    const __m128i space = _mm_or_si128(blank, _mm_cmpeq_epi8(v, _mm_set1_epi8('\t')));
    c->digit |= bits(is_digit);
    c->blank |= bits(blank);
    c->space |= bits(space);
    if constexpr (kNumbers) {
      c->minus |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('-')));
      c->dot |= bits(_mm_cmpeq_epi8(v, _mm_set1_epi8('.')));
    }
  }
}

// A layout's constant masks: what each byte must be.
struct LineLayout {
  std::size_t length = 0;     // bytes before the line end
  uint64_t digit = 0, dot = 0, space = 0, hex = 0;
  uint64_t lead = 0;          // the first four bytes of each "%8.2f" field
  uint64_t leadFirst = 0;    // the first byte of each
};

constexpr uint64_t Bit(std::size_t i) { return uint64_t{1} << i; }

// "\t%8.2f %8.2f %8.2f" ["\t%6.4f %6.4f"] ["\tRRGGBB"], any plain space as
// separator.
constexpr LineLayout VertexLayout(bool withUv, bool withColour) {
  LineLayout l;
  std::size_t at = 0;
  for (int i = 0; i < 3; ++i, at += 9) {
    l.space |= Bit(at);
    l.lead |= Bit(at + 1) | Bit(at + 2) | Bit(at + 3) | Bit(at + 4);
    l.leadFirst |= Bit(at + 1);
    l.digit |= Bit(at + 5) | Bit(at + 7) | Bit(at + 8);
    l.dot |= Bit(at + 6);
  }
  if (withUv) {
    for (int i = 0; i < 2; ++i, at += 7) {
      l.space |= Bit(at);
      l.digit |= Bit(at + 1) | Bit(at + 3) | Bit(at + 4) | Bit(at + 5) | Bit(at + 6);
      l.dot |= Bit(at + 2);
    }
  }
  if (withColour) {
    l.space |= Bit(at);
    for (std::size_t k = 1; k <= 6; ++k) l.hex |= Bit(at + k);
    at += 7;
  }
  l.length = at;
  return l;
}

// Bytes consumed by the line end right after `length` bytes (CR LF or LF),
// or 0.
inline std::size_t LineEnd(const char* start, std::size_t length) {
  if (start[length] == '\n') return length + 1;
  return start[length] == '\r' && start[length + 1] == '\n' ? length + 2 : 0;
}

// The "%8.2f" at value[at, at + 8): seven digits (blanks and the sign are 0)
// around the point.
inline float Value8_2(const ByteClasses& c, std::size_t at) {
  const uint64_t w = Load8(reinterpret_cast<const char*>(c.value + at));
  const uint64_t d = ((w & 0xFFFFFFFFFFu) | ((w >> 8) & 0x00FFFF0000000000u)) << 8;
  const float value = ExactDecimalToFloat(EightDigits(d), 2);
  return (c.minus >> at) & 0xF ? -value : value;
}

// The "%6.4f" at value[at, at + 6).
inline float Value6_4(const ByteClasses& c, std::size_t at) {
  const uint64_t w = Load8(reinterpret_cast<const char*>(c.value + at));
  const uint64_t d = ((w & 0xFFu) | ((w >> 8) & 0xFFFFFFFF00u)) << 24;
  return ExactDecimalToFloat(EightDigits(d), 4);
}

// The six hex digits at value[at, at + 6) as a colour word.
inline unsigned ValueHex6(const ByteClasses& c, std::size_t at) {
  const uint64_t w = Load8(reinterpret_cast<const char*>(c.value + at));
  const uint64_t pairs = ((w << 4) | (w >> 8)) & 0x000000FF00FF00FFu;  // bytes 0, 2, 4: RR, GG, BB
  return static_cast<unsigned>(((pairs & 0xFF) << 16) | (((pairs >> 16) & 0xFF) << 8) | ((pairs >> 32) & 0xFF));
}

// A vertex line of the layout at start (kClassBytes readable); the bytes it
// takes with its line end, or 0.
template <bool kUv, bool kColour>
inline std::size_t VectorVertex(const char* start, float values[5], unsigned* colour) {
  constexpr LineLayout l = VertexLayout(kUv, kColour);
  static_assert(l.length + 2 <= kClassBytes);
  ByteClasses c;
  ClassifyBytes<static_cast<int>((l.length + 2 + 15) / 16), kColour, true>(start, &c);
  bool ok = ((c.digit & l.digit) == l.digit) & ((c.dot & l.dot) == l.dot) & ((c.space & l.space) == l.space) &
            ((c.hex & l.hex) == l.hex);
  // In the first four bytes of a "%8.2f": blanks, at most one '-' right
  // before the digits, then digits.
  const uint64_t lead = ~c.digit & l.lead;  // each field's: a run from its first byte
  const uint64_t past = lead + l.leadFirst;
  const uint64_t last = (past >> 1) & l.lead;
  ok &= ((lead & past & l.lead) == 0) & ((c.minus & l.lead & ~last) == 0) &
        (((c.blank ^ (lead & ~c.minus)) & l.lead) == 0);
  if (!ok) return 0;
  const std::size_t taken = LineEnd(start, l.length);
  if (taken == 0) return 0;
  values[0] = Value8_2(c, 1);
  values[1] = Value8_2(c, 10);
  values[2] = Value8_2(c, 19);
  if constexpr (kUv) {
    values[3] = Value6_4(c, 28);
    values[4] = Value6_4(c, 35);
  }
  if constexpr (kColour) *colour = ValueHex6(c, kUv ? 42 : 28);
  return taken;
}

// "%3d %3d %3d": per field blanks, then digits, the last byte a digit.
inline std::size_t VectorFace(const char* start, int indices[3]) {
  constexpr uint64_t kDigit = Bit(2) | Bit(6) | Bit(10);
  constexpr uint64_t kLead = Bit(0) | Bit(1) | Bit(4) | Bit(5) | Bit(8) | Bit(9);
  constexpr uint64_t kLeadFirst = Bit(0) | Bit(4) | Bit(8);
  constexpr uint64_t kSpace = Bit(3) | Bit(7);
  ByteClasses c;
  ClassifyBytes<1, false, false>(start, &c);
  const uint64_t lead = ~c.digit & kLead;
  const bool ok = ((c.digit & kDigit) == kDigit) & ((c.space & kSpace) == kSpace) &
                  ((lead & (lead + kLeadFirst) & kLead) == 0) & ((lead & ~c.blank) == 0);
  if (!ok) return 0;
  const std::size_t taken = LineEnd(start, 11);
  if (taken == 0) return 0;
  // Each field's three digits in 16-bit lanes, weighted 100, 10, 1 and
  // summed in pairs, then the pairs added.
  const __m128i digits = _mm_load_si128(reinterpret_cast<const __m128i*>(c.value));
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = _mm_madd_epi16(_mm_unpacklo_epi8(digits, zero), _mm_setr_epi16(100, 10, 1, 0, 100, 10, 1, 0));
  const __m128i high = _mm_madd_epi16(_mm_unpackhi_epi8(digits, zero), _mm_setr_epi16(100, 10, 1, 0, 0, 0, 0, 0));
  const __m128i low_sums = _mm_add_epi32(low, _mm_srli_epi64(low, 32));
  const __m128i high_sums = _mm_add_epi32(high, _mm_srli_epi64(high, 32));
  indices[0] = _mm_cvtsi128_si32(low_sums);
  indices[1] = _mm_cvtsi128_si32(_mm_srli_si128(low_sums, 8));
  indices[2] = _mm_cvtsi128_si32(high_sums);
  return taken;
}

#endif  // SSE2

// ---- data lines ----------------------------------------------------------------

// Window a piece is cut from: MOT_LINE_MAX characters, a CR and the LF.
constexpr std::size_t kPieceWindow = MOT_LINE_MAX + 2;

void Refill(MotLineSource* s) {
  if (s->file == nullptr) {
    // A text in memory: the window slides over it, and only the window is
    // looked at for a NUL.
    s->end = s->textEnd - s->begin > kMotChunkBytes ? s->begin + kMotChunkBytes : s->textEnd;
    s->atEof = s->end == s->textEnd;
    s->chunkHasNul = !s->textNulFree && std::memchr(s->base + s->begin, '\0', s->end - s->begin) != nullptr;
    return;
  }
  std::size_t left = s->end - s->begin;
  if (left != 0 && s->begin != 0) std::memmove(s->chunk, s->chunk + s->begin, left);
  s->begin = 0;
  s->end = left;
  while (!s->atEof && s->end < kMotChunkBytes) {
    std::size_t got = std::fread(s->chunk + s->end, 1, kMotChunkBytes - s->end, s->file);
    s->end += got;
    if (got == 0) {
      if (std::ferror(s->file)) {
        s->readError = true;
        s->readErrno = errno != 0 ? errno : EIO;
      }
      s->atEof = true;
    }
    if (s->end - s->begin >= kPieceWindow) break;
  }
  // Most files hold no NUL at all; then no piece needs looking at for one.
  s->chunkHasNul = std::memchr(s->chunk, '\0', s->end) != nullptr;
}

// Cuts the next piece of at most MOT_LINE_MAX characters; false at the end.
bool NextPiece(MotLineSource* s, const char** text, std::size_t* length, long* lineNumber, bool* cut) {
  if (s->end - s->begin < kPieceWindow && !s->atEof) Refill(s);
  std::size_t avail = s->end - s->begin;
  if (avail == 0) return false;
  const char* start = s->base + s->begin;
  std::size_t window = avail < kPieceWindow ? avail : kPieceWindow;
  auto* lf = static_cast<const char*>(std::memchr(start, '\n', window));
  std::size_t take;  // characters of the piece
  std::size_t consumed;
  bool line_ends = false;
  if (lf != nullptr) {
    std::size_t content = static_cast<std::size_t>(lf - start);
    if (content != 0 && start[content - 1] == '\r') --content;  // CR LF is one line end
    if (content < MOT_LINE_MAX) {
      take = content;
      consumed = static_cast<std::size_t>(lf - start) + 1;
      line_ends = true;
    } else {
      // The line holds MOT_LINE_MAX characters or more: the rest, possibly only
      // the line end, is the next piece.
      take = MOT_LINE_MAX;
      consumed = MOT_LINE_MAX;
    }
  } else {
    take = window < MOT_LINE_MAX ? window : MOT_LINE_MAX;
    consumed = take;
  }
  *text = start;
  *lineNumber = s->lineNumber;
  // A NUL ends the text as it would end a C string.
  const void* nul = s->chunkHasNul ? std::memchr(start, '\0', take) : nullptr;
  *length = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - start) : take;
  s->begin += consumed;
  *cut = !line_ends && s->atEof && s->begin == s->end && lf == nullptr;
  if (line_ends) ++s->lineNumber;
  return true;
}

// ---- fused line readers -----------------------------------------------------------
//
// Vertex and face lines are nearly all of a file. These read one straight from
// the chunk, values and line end in one pass, when the line is an ordinary
// one: shorter than MOT_LINE_MAX characters, no NUL in the chunk, values in
// the plain forms. Otherwise they leave the source as it was and return false,
// and the general way (ReadDataLine, then the scanners) reads the line, so the
// results are the same either way.

// The window the next line is looked for in; false when there is none or the
// chunk holds a NUL.
inline bool FastWindow(MotLineSource* s, const char** start, const char** lim) {
  if (s->end - s->begin < kPieceWindow && !s->atEof) Refill(s);
  if (s->chunkHasNul || s->begin == s->end) return false;
  *start = s->base + s->begin;
  std::size_t avail = s->end - s->begin;
  *lim = *start + (avail < kPieceWindow ? avail : kPieceWindow);
  return true;
}

// Finds the LF of the line that begins at start, whose values end at p, and
// consumes the line when it is shorter than MOT_LINE_MAX characters.
inline bool FinishFastLine(MotLineSource* s, const char* start, const char* p, const char* lim) {
  while (p != lim && IsPlainSpace(*p)) ++p;
  const char* lf = p;
  if (p == lim || *p != '\n') {
    lf = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(lim - p)));
    if (lf == nullptr) return false;
  }
  std::size_t content = static_cast<std::size_t>(lf - start);
  if (content != 0 && start[content - 1] == '\r') --content;
  if (content >= MOT_LINE_MAX) return false;
  s->begin += static_cast<std::size_t>(lf - start) + 1;
  ++s->lineNumber;
  return true;
}

#ifdef MOT_VECTOR_LINES
// Takes a whole line of `taken` bytes.
inline bool TakeWholeLine(MotLineSource* s, std::size_t taken) {
  s->begin += taken;
  ++s->lineNumber;
  return true;
}

inline std::size_t VectorVertexLine(const char* start, bool withUv, bool withColour, float values[5],
                                    unsigned* colour) {
  if (withUv) {
    return withColour ? VectorVertex<true, true>(start, values, colour) : VectorVertex<true, false>(start, values, colour);
  }
  return withColour ? VectorVertex<false, true>(start, values, colour) : VectorVertex<false, false>(start, values, colour);
}
#endif

// values (5) and colour must come in zeroed; on false they hold nothing useful.
inline bool FastVertexLine(MotLineSource* s, int floats, bool withColour, float values[5], unsigned* colour) {
  const char* start;
  const char* lim;
  if (!FastWindow(s, &start, &lim)) return false;
#ifdef MOT_VECTOR_LINES
  if (static_cast<std::size_t>(lim - start) >= kClassBytes) {
    if (std::size_t taken = VectorVertexLine(start, floats == 5, withColour, values, colour)) {
      return TakeWholeLine(s, taken);
    }
  }
#endif
  const char* p = start;
  if (kFixedLayouts && FixedVertex(start, lim, floats == 5, withColour, values, colour, &p)) {
    return FinishFastLine(s, start, p, lim);
  }
  // The fixed fields may have written values: start again from zero.
  for (int i = 0; i < 5; ++i) values[i] = 0.0f;
  *colour = 0;
  p = start;
  int read;
  // A comment line fails the number test and goes the general way.
  if (!FastVertex<true>(p, lim, floats, withColour, values, colour, &read)) return false;
  return FinishFastLine(s, start, p, lim);
}

inline bool FastFaceLine(MotLineSource* s, int indices[3]) {
  const char* start;
  const char* lim;
  if (!FastWindow(s, &start, &lim)) return false;
#ifdef MOT_VECTOR_LINES
  if (static_cast<std::size_t>(lim - start) >= kClassBytes) {
    if (std::size_t taken = VectorFace(start, indices)) return TakeWholeLine(s, taken);
  }
#endif
  const char* p = start;
  if (kFixedLayouts && FixedFace(start, lim, indices, &p)) return FinishFastLine(s, start, p, lim);
  indices[0] = indices[1] = indices[2] = 0;
  p = start;
  int read;
  if (!FastFace<true>(p, lim, indices, &read)) return false;
  return FinishFastLine(s, start, p, lim);
}

// ---- parser helpers -------------------------------------------------------------

void SetResult(MotParseResult* r, MotParseStatus status, long line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

void SetResult(MotParseResult* r, MotParseStatus status, long line, const char* fmt, ...) {
  r->status = status;
  r->lineNumber = line;
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(r->message, sizeof r->message, fmt, args);
  va_end(args);
}

// A block of the C heap (through the hooks) without a word on refusal.
void* AllocQuiet(int64_t bytes) {
  if (bytes < 0 || bytes > kMotBlockBytesMax) return nullptr;
  // A zero-byte request still gets a block, so that null always means refusal.
  return g_heap.alloc_zeroed(bytes == 0 ? 1 : static_cast<std::size_t>(bytes));
}

// Obtains one block of `count` elements for the sub-object line at `line`;
// on refusal fills the result and the report and returns false. count_name is
// "Verts" or "Faces", or null for the record itself.
template <typename T>
bool Obtain(T** block, int64_t count, int64_t element_bytes, const char* label, const char* count_name,
            long line, MotParseResult* r, motread::RefusalReport* report) {
  int64_t bytes = count * element_bytes;  // count <= INT32_MAX, element_bytes is small: no overflow
  *block = static_cast<T*>(AllocQuiet(bytes));
  if (*block != nullptr) return true;
  report->label = label;
  report->bytes = bytes;
  if (count_name == nullptr) {
    SetResult(r, MOT_PARSE_NO_MEMORY, line, "out of memory for the sub-object record");
  } else if (bytes > kMotBlockBytesMax) {
    SetResult(r, MOT_PARSE_TOO_LARGE, line, "%s %lld needs %lld bytes for %s, more than the %lld bytes a block may have",
              count_name, static_cast<long long>(count), static_cast<long long>(bytes), label,
              static_cast<long long>(kMotBlockBytesMax));
  } else {
    SetResult(r, MOT_PARSE_NO_MEMORY, line, "out of memory: %s %lld needs %lld bytes for %s", count_name,
              static_cast<long long>(count), static_cast<long long>(bytes), label);
  }
  return false;
}

}  // namespace

// ---- heap --------------------------------------------------------------------

void SetMotHeapHooks(const MotHeapHooks* hooks) {
  g_heap = hooks != nullptr ? *hooks : MotHeapHooks{CallocOne, std::free};
}

void* AllocOrReport(int64_t bytes, const char* label) {
  void* block = AllocQuiet(bytes);
  if (block == nullptr) motread::RefusalReport{label, bytes}.Write();
  return block;
}

void ReleaseBlock(void* block) {
  if (block != nullptr) g_heap.release(block);
}

// ---- data lines -----------------------------------------------------------------

void InitLineSource(MotLineSource* source, std::FILE* file) {
  source->file = file;
  source->base = source->chunk;
  source->begin = 0;
  source->end = 0;
  source->textEnd = 0;
  source->textNulFree = false;
  source->atEof = false;
  source->readError = false;
  source->readErrno = 0;
  source->chunkHasNul = false;
  source->lineNumber = 1;
}

void InitMemoryLineSource(MotLineSource* source, const char* text, std::size_t size, std::size_t begin,
                          long lineNumber, bool nulFree) {
  source->file = nullptr;
  source->base = text;
  source->begin = begin;
  source->end = begin;
  source->textEnd = size;
  source->textNulFree = nulFree;
  source->atEof = begin == size;
  source->readError = false;
  source->readErrno = 0;
  source->chunkHasNul = false;
  source->lineNumber = lineNumber;
}

bool ReadDataLine(MotLineSource* source, MotDataLine* line) {
  const char* text;
  std::size_t length;
  long number;
  bool cut;
  while (NextPiece(source, &text, &length, &number, &cut)) {
    std::size_t i = 0;
    while (i < length && IsScanfSpace(static_cast<unsigned char>(text[i]))) ++i;
    if (i < length && text[i] == ';') continue;
    line->text = text + i;
    line->length = length - i;
    line->lineNumber = number;
    line->cut = cut;
    return true;
  }
  return false;
}

bool KeywordMatch(const char* line, std::size_t length, const char* keyword) {
  std::size_t n = std::strlen(keyword);
  if (length < n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    if (AsciiLower(line[i]) != AsciiLower(keyword[i])) return false;
  }
  return true;
}

uint64_t CountSubObjects(std::FILE* file, bool* readError) {
  // A data line that begins with "sobj:" holds a ':' four characters after its
  // first non-blank one, inside its piece. Vertex and face lines hold no ':'
  // at all, so the count jumps from one ':' to the next and looks back from
  // each to the start of its line and piece. The last MOT_LINE_MAX bytes of
  // each read are kept in front of the next, so the piece of any ':' is at
  // hand: a piece starts less than MOT_LINE_MAX bytes before any of its bytes.
  constexpr std::size_t kHistory = MOT_LINE_MAX;
  char buf[kHistory + kMotChunkBytes];
  std::size_t history = 0;   // bytes kept at buf[0, history)
  uint64_t buf_offset = 0;   // file offset of buf[0]
  uint64_t line_start = 0;   // file offset of the current physical line
  uint64_t count = 0;
  bool failed = false;
  for (;;) {
    std::size_t got = std::fread(buf + history, 1, kMotChunkBytes, file);
    if (got == 0) {
      failed = std::ferror(file) != 0;
      break;
    }
    char* pos = buf + history;
    char* const end = pos + got;
    while (pos < end) {
      char* colon = static_cast<char*>(std::memchr(pos, ':', static_cast<std::size_t>(end - pos)));
      char* stop = colon != nullptr ? colon : end;
      for (char* q = stop; q > pos;) {
        if (*--q == '\n') {
          line_start = buf_offset + static_cast<uint64_t>(q + 1 - buf);
          break;
        }
      }
      if (colon == nullptr) break;
      const uint64_t at = buf_offset + static_cast<uint64_t>(colon - buf);
      const uint64_t into_piece = (at - line_start) % MOT_LINE_MAX;
      if (into_piece >= 4) {
        const char* piece = colon - into_piece;
        const char* keyword = colon - 4;
        const char* q = piece;
        while (q < keyword && IsScanfSpace(static_cast<unsigned char>(*q))) ++q;
        if (q == keyword && KeywordMatch(keyword, 5, MOT_KEY_SUBOBJECT)) ++count;
      }
      pos = colon + 1;
    }
    const std::size_t total = history + got;
    const std::size_t keep = total < kHistory ? total : kHistory;
    std::memmove(buf, buf + total - keep, keep);
    buf_offset += total - keep;
    history = keep;
  }
  if (readError != nullptr) *readError = failed;
  return count;
}

// ---- values ---------------------------------------------------------------------

int ScanVertexValues(const char* text, std::size_t length, bool withUv, bool withColour,
                     float values[5], unsigned* colour) {
  for (int i = 0; i < 5; ++i) values[i] = 0.0f;
  *colour = 0;
  if (length > MOT_LINE_MAX) length = MOT_LINE_MAX;
  int read = 0;
  const char* p = text;
  if (FastVertex<false>(p, text + length, withUv ? 5 : 3, withColour, values, colour, &read)) return read;
  for (int i = 0; i < 5; ++i) values[i] = 0.0f;
  *colour = 0;
  LineCopy copy(text, length);
  float* v = values;
  if (withUv && withColour) {
    read = std::sscanf(copy.text, MOT_SCAN_VERTEX_UV_COLOUR, &v[0], &v[1], &v[2], &v[3], &v[4], colour);
  } else if (withUv) {
    read = std::sscanf(copy.text, MOT_SCAN_VERTEX_UV, &v[0], &v[1], &v[2], &v[3], &v[4]);
  } else if (withColour) {
    read = std::sscanf(copy.text, MOT_SCAN_VERTEX_COLOUR, &v[0], &v[1], &v[2], colour);
  } else {
    read = std::sscanf(copy.text, MOT_SCAN_VERTEX, &v[0], &v[1], &v[2]);
  }
  return read < 0 ? 0 : read;
}

int ScanFaceValues(const char* text, std::size_t length, int indices[3]) {
  indices[0] = indices[1] = indices[2] = 0;
  if (length > MOT_LINE_MAX) length = MOT_LINE_MAX;
  const char* p = text;
  int read = 0;
  if (FastFace<false>(p, text + length, indices, &read)) return read;
  indices[0] = indices[1] = indices[2] = 0;
  LineCopy copy(text, length);
  read = std::sscanf(copy.text, MOT_SCAN_FACE, &indices[0], &indices[1], &indices[2]);
  return read < 0 ? 0 : read;
}

// ---- parser stages -------------------------------------------------------------

namespace {

// The exporter's sub-object and node-name lines without sscanf: the exact
// literals, counts of one to nine digits, a token between white space. A line
// of another shape goes to sscanf; for the lines taken here sscanf gives the
// same values.
bool TakeLiteral(const char*& p, const char* e, const char* literal) {
  const std::size_t n = std::strlen(literal);
  if (static_cast<std::size_t>(e - p) < n || std::memcmp(p, literal, n) != 0) return false;
  p += n;
  return true;
}

bool TakeCount(const char*& p, const char* e, int* value) {
  const char* start = p;
  int v = 0;
  while (p != e && IsDigit(*p) && p - start < 9) v = v * 10 + (*p++ - '0');
  if (p == start || (p != e && IsDigit(*p))) return false;
  *value = v;
  return true;
}

bool FastSubObjectLine(const char* text, std::size_t length, int* vertexCount, int* faceCount) {
  const char* p = text;
  const char* e = text + length;
  int materialId;
  return TakeLiteral(p, e, "SObj: MID ") && TakeCount(p, e, &materialId) && TakeLiteral(p, e, ", Verts ") &&
         TakeCount(p, e, vertexCount) && TakeLiteral(p, e, ", Faces ") && TakeCount(p, e, faceCount);
}

bool FastNodeName(const char* text, std::size_t length, char (&nodeName)[MOT_NAME_MAX + 1]) {
  const char* p = text;
  const char* e = text + length;
  if (!TakeLiteral(p, e, "NodeName:")) return false;
  while (p != e && IsScanfSpace(static_cast<unsigned char>(*p))) ++p;
  const char* token = p;
  while (p != e && !IsScanfSpace(static_cast<unsigned char>(*p))) ++p;
  std::size_t n = static_cast<std::size_t>(p - token);
  if (n > MOT_NAME_MAX) n = MOT_NAME_MAX;
  std::memcpy(nodeName, token, n);
  nodeName[n] = '\0';
  return true;
}

// "Material %g %d %g %X %s" when all five values are in the plain forms of
// the fast scanners (as the exporter writes them) and a token follows; the
// material is changed only then.
bool FastMaterialLine(const char* text, std::size_t length, motread::MaterialState* material) {
  const char* p = text;
  const char* e = text + length;
  float falloff, blend;
  int map1Flag;
  unsigned flags;
  if (!TakeLiteral(p, e, "Material ") || FastFloat<false>(p, e, &falloff) != Fast::kValue ||
      FastInt<false>(p, e, &map1Flag) != Fast::kValue || FastFloat<false>(p, e, &blend) != Fast::kValue ||
      FastHex<false>(p, e, &flags) != Fast::kValue) {
    return false;
  }
  while (p != e && IsScanfSpace(static_cast<unsigned char>(*p))) ++p;
  const char* token = p;
  while (p != e && !IsScanfSpace(static_cast<unsigned char>(*p))) ++p;
  if (p == token) return false;
  std::size_t n = static_cast<std::size_t>(p - token);
  if (n > MOT_NAME_MAX) n = MOT_NAME_MAX;
  material->falloff = falloff;
  material->map1Flag = map1Flag;
  material->blend = blend;
  material->flags = flags;
  std::memcpy(material->name, token, n);
  material->name[n] = '\0';
  return true;
}

}  // namespace

namespace motread {

void RefusalReport::Write() const {
  // The message of a 64-bit long's "%ld", also where long has 32 bits (Windows).
  std::fprintf(stderr, "No memory for %s (%lld bytes)", label, static_cast<long long>(bytes));
}

void SubObjectBlocks::Release() {
  ReleaseBlock(faces);
  ReleaseBlock(colours);
  ReleaseBlock(texcoords);
  ReleaseBlock(positions);
  ReleaseBlock(record);
  faces = nullptr;
  colours = nullptr;
  texcoords = nullptr;
  positions = nullptr;
  record = nullptr;
}

MotParseResult EndOfText(const MotLineSource& s) {
  MotParseResult r{};
  if (s.readError) {
    SetResult(&r, MOT_PARSE_READ_ERROR, s.lineNumber, "cannot read the file: %s", std::strerror(s.readErrno));
  }
  return r;
}

void ReadNodeName(const MotDataLine& line, char (&nodeName)[MOT_NAME_MAX + 1]) {
  if (FastNodeName(line.text, line.length, nodeName)) return;
  nodeName[0] = '\0';
  LineCopy copy(line.text, line.length);
  char token[MOT_LINE_MAX + 1];  // a token cannot outgrow the line it is read from
  if (std::sscanf(copy.text, MOT_SCAN_NODE_NAME, token) == 1) CopyName(nodeName, token);
}

int64_t ReadHeaderCount(const MotDataLine& line) {
  LineCopy copy(line.text, line.length);
  int count = 0;
  return std::sscanf(copy.text, MOT_SCAN_HEADER, &count) == 1 ? count : kMotHeaderCountUnread;
}

Head ReadSubObjectHead(MotLineSource* source, const MotDataLine& subobject, MaterialState* material,
                       SubObjectHead* head, MotParseResult* fault) {
  head->line = subobject.lineNumber;
  int materialId = 0;
  int vertexCount = 0;
  int faceCount = 0;
  if (!FastSubObjectLine(subobject.text, subobject.length, &vertexCount, &faceCount)) {
    LineCopy copy(subobject.text, subobject.length);
    if (std::sscanf(copy.text, MOT_SCAN_SUBOBJECT, &materialId, &vertexCount, &faceCount) != 3) {
      if (subobject.cut) return Head::kEnd;
      SetResult(fault, MOT_PARSE_BAD_LINE, head->line, "sub-object line is not in the form \"%s\"",
                MOT_SCAN_SUBOBJECT);
      return Head::kFault;
    }
  }
  if (vertexCount < 0 || faceCount < 0) {
    SetResult(fault, MOT_PARSE_BAD_COUNT, head->line, "negative %s count %d in the sub-object line",
              vertexCount < 0 ? "vertex" : "face", vertexCount < 0 ? vertexCount : faceCount);
    return Head::kFault;
  }
  MotDataLine line;
  for (;;) {
    if (!ReadDataLine(source, &line)) return Head::kEnd;
    if (KeywordMatch(line.text, line.length, MOT_KEY_MATERIAL)) break;
  }
  if (!FastMaterialLine(line.text, line.length, material)) {
    LineCopy copy(line.text, line.length);
    char token[MOT_LINE_MAX + 1];
    int got = std::sscanf(copy.text, MOT_SCAN_MATERIAL, &material->falloff, &material->map1Flag, &material->blend,
                          &material->flags, token);
    if (got < 1) {
      if (line.cut) return Head::kEnd;
      SetResult(fault, MOT_PARSE_BAD_LINE, line.lineNumber, "material line is not in the form \"%s\"",
                MOT_SCAN_MATERIAL);
      return Head::kFault;
    }
    if (got == 5) CopyName(material->name, token);
  }
  head->vertexCount = vertexCount;
  head->faceCount = faceCount;
  head->withUv = material->map1Flag != 0;
  head->withColour = material->blend > 0.0f;
  return Head::kReady;
}

bool ObtainBlocks(const SubObjectHead& head, SubObjectBlocks* blocks, MotParseResult* fault,
                  RefusalReport* deferred) {
  RefusalReport report;
  const long line = head.line;
  const bool ok =
      Obtain(&blocks->record, 1, sizeof(ParsedObject), "obj", nullptr, line, fault, &report) &&
      Obtain(&blocks->positions, head.vertexCount, 12, "objp3d", "Verts", line, fault, &report) &&
      Obtain(&blocks->faces, head.faceCount, 12, "objtri", "Faces", line, fault, &report) &&
      (!head.withUv || Obtain(&blocks->texcoords, head.vertexCount, 8, "objuv", "Verts", line, fault, &report)) &&
      (!head.withColour || Obtain(&blocks->colours, head.vertexCount, 3, "objrgb", "Verts", line, fault, &report));
  if (!ok) {
    if (deferred != nullptr) {
      *deferred = report;
    } else {
      report.Write();
    }
  }
  return ok;
}

bool ReadSubObjectBody(MotLineSource* source, const SubObjectHead& head, SubObjectBlocks* blocks,
                       MotParseResult* fault) {
  // At the end of the file the missing lines supply no values: the arrays
  // keep their zeros (untouched, so a huge count with an early end costs no
  // resident memory beyond the stored v complements).
  MotDataLine line;
  const int32_t vertexCount = head.vertexCount;
  const int32_t faceCount = head.faceCount;
  const bool withUv = head.withUv;
  const bool withColour = head.withColour;
  bool more = true;
  int32_t i = 0;
  const int floats = withUv ? 5 : 3;
  for (; i < vertexCount; ++i) {
    float values[5] = {0, 0, 0, 0, 0};
    unsigned colour = 0;
    if (!FastVertexLine(source, floats, withColour, values, &colour)) {
      if (!ReadDataLine(source, &line)) {
        more = false;
        break;
      }
      ScanVertexValues(line.text, line.length, withUv, withColour, values, &colour);
    }
    float* p = blocks->positions + static_cast<std::size_t>(i) * 3;
    p[0] = values[0];
    p[1] = values[1];
    p[2] = values[2];
    if (withUv) {
      float* t = blocks->texcoords + static_cast<std::size_t>(i) * 2;
      t[0] = values[3];
      t[1] = static_cast<float>(1.0 - values[4]);
    }
    if (withColour) {
      uint8_t* c = blocks->colours + static_cast<std::size_t>(i) * 3;
      c[0] = static_cast<uint8_t>(colour >> 16);
      c[1] = static_cast<uint8_t>(colour >> 8);
      c[2] = static_cast<uint8_t>(colour);
    }
  }
  if (withUv) {
    for (; i < vertexCount; ++i) blocks->texcoords[static_cast<std::size_t>(i) * 2 + 1] = 1.0f;
  }
  // An index at or beyond the count would have the game read outside the
  // sub-object's vertices; a negative one before them.
  const uint32_t limit = static_cast<uint32_t>(vertexCount);
  int32_t f = 0;
  for (; more && f < faceCount; ++f) {
    int indices[3] = {0, 0, 0};
    long at = source->lineNumber;
    if (!FastFaceLine(source, indices)) {
      more = ReadDataLine(source, &line);
      if (!more) break;
      at = line.lineNumber;
      ScanFaceValues(line.text, line.length, indices);
    }
    if ((static_cast<uint32_t>(indices[0]) >= limit) | (static_cast<uint32_t>(indices[1]) >= limit) |
        (static_cast<uint32_t>(indices[2]) >= limit)) {
      const int bad = static_cast<uint32_t>(indices[0]) >= limit   ? indices[0]
                      : static_cast<uint32_t>(indices[1]) >= limit ? indices[1]
                                                                   : indices[2];
      SetResult(fault, MOT_PARSE_BAD_INDEX, at, "face index %d is not below the sub-object's vertex count %d", bad,
                vertexCount);
      return false;
    }
    std::memcpy(blocks->faces + static_cast<std::size_t>(f) * 3, indices, sizeof indices);
  }
  if (f < faceCount && vertexCount == 0) {
    // The faces the end of the file left out are 0 0 0, and 0 is no vertex here.
    SetResult(fault, MOT_PARSE_BAD_INDEX, head.line,
              "face index 0 (of the %d faces the end of the file left out) is not below the sub-object's vertex "
              "count 0",
              faceCount - f);
    return false;
  }
  return more;
}

void FillRecord(const SubObjectHead& head, const MaterialState& material, const char* nodeName,
                SubObjectBlocks* blocks) {
  ParsedObject* object = blocks->record;
  object->name = nodeName;
  object->vertexCount = head.vertexCount;
  object->faceCount = head.faceCount;
  object->positions = blocks->positions;
  object->texcoords = blocks->texcoords;
  object->colours = blocks->colours;
  object->faces = blocks->faces;
  object->materialFlags = material.flags;
  object->falloff = material.falloff;
  object->blend = material.blend;
  object->textureName = material.name;
}

}  // namespace motread

// ---- stream parser ------------------------------------------------------------

namespace {

// The parser proper; *declared gets the header line's count once it is met.
MotParseResult ParseSubObjects(std::FILE* file, MotObjectConsumer consumer, int64_t* declared) {
  using namespace motread;
  MotLineSource storage;  // 64 KiB: the stream parser runs on one thread
  MotLineSource* source = &storage;
  InitLineSource(source, file);

  MotDataLine line;
  // Everything before the first header line is ignored.
  for (;;) {
    if (!ReadDataLine(source, &line)) return EndOfText(*source);
    if (KeywordMatch(line.text, line.length, MOT_KEY_HEADER)) break;
  }
  *declared = ReadHeaderCount(line);

  char nodeName[MOT_NAME_MAX + 1] = "";
  MaterialState material;
  for (;;) {
    if (!ReadDataLine(source, &line)) return EndOfText(*source);
    if (KeywordMatch(line.text, line.length, MOT_KEY_NODE_NAME)) {
      ReadNodeName(line, nodeName);
      continue;
    }
    if (!KeywordMatch(line.text, line.length, MOT_KEY_SUBOBJECT)) continue;

    MotParseResult result{};
    SubObjectHead head;
    switch (ReadSubObjectHead(source, line, &material, &head, &result)) {
      case Head::kReady: break;
      case Head::kEnd: return EndOfText(*source);
      case Head::kFault: return result;
    }
    SubObjectBlocks blocks;
    if (!ObtainBlocks(head, &blocks, &result, nullptr)) return result;
    const bool more = ReadSubObjectBody(source, head, &blocks, &result);
    if (result.status != MOT_PARSE_OK) return result;
    FillRecord(head, material, nodeName, &blocks);
    consumer(nodeName, blocks.record);
    if (!more) return EndOfText(*source);
  }
}

}  // namespace

MotParseResult ParseObjectText(std::FILE* file, MotObjectConsumer consumer) {
  int64_t declared = kMotNoHeader;
  MotParseResult result = ParseSubObjects(file, consumer, &declared);
  result.declaredObjects = declared;
  return result;
}

}  // namespace mot2mob
