// Object text reader: data lines, keyword tests, the counting pass and the
// sub-object parser.
//
// Values are taken with scanf semantics. Vertex and face lines, which make up
// nearly all of a file, go through a fast path that accepts only the plain
// forms the writer prints (an optional '-', decimal digits, an optional
// fraction; up to eight hex digits for a colour word) separated by spaces,
// tabs or CRs; anything else on the line sends the whole line to sscanf on a
// bounded, NUL-terminated copy, so results are those of sscanf in every case.
#include "converter/mot2mob.h"

#include <fast_float/fast_float.h>

#include <cerrno>
#include <cstdarg>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

static_assert(sizeof(long) >= sizeof(int64_t), "byte counts are reported with %ld");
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

inline int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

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

// Steps over plain white space; kEnd when the line is exhausted.
inline Fast SkipPlainSpace(const char*& p, const char* e) {
  while (p != e && IsPlainSpace(*p)) ++p;
  return p == e ? Fast::kEnd : Fast::kValue;
}

// A token ends the fast way when the line ends or plain white space follows;
// anything else could continue the number in scanf's eyes (exponent, hex
// prefix, sign) or is garbage whose handling we leave to sscanf.
inline bool EndsToken(const char* p, const char* e) { return p == e || IsPlainSpace(*p); }

inline Fast FastFloat(const char*& p, const char* e, float* out) {
  if (SkipPlainSpace(p, e) == Fast::kEnd) return Fast::kEnd;
  const char* s = p;
  const char* q = p;
  if (*q == '-') ++q;
  const char* digits = q;
  while (q != e && IsDigit(*q)) ++q;
  std::size_t count = static_cast<std::size_t>(q - digits);
  if (q != e && *q == '.') {
    ++q;
    const char* frac = q;
    while (q != e && IsDigit(*q)) ++q;
    count += static_cast<std::size_t>(q - frac);
  }
  if (count == 0 || !EndsToken(q, e)) return Fast::kFallback;
  float value = 0.0f;
  fast_float::from_chars_result r = fast_float::from_chars(s, q, value);
  // Overflow is rare enough to leave to strtof's own rounding and flags.
  if (r.ec != std::errc() || r.ptr != q || !std::isfinite(value)) return Fast::kFallback;
  *out = value;
  p = q;
  return Fast::kValue;
}

inline Fast FastInt(const char*& p, const char* e, int* out) {
  if (SkipPlainSpace(p, e) == Fast::kEnd) return Fast::kEnd;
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
  if (q == digits || !EndsToken(q, e)) return Fast::kFallback;
  *out = negative ? -value : value;
  p = q;
  return Fast::kValue;
}

inline Fast FastHex(const char*& p, const char* e, unsigned* out) {
  if (SkipPlainSpace(p, e) == Fast::kEnd) return Fast::kEnd;
  const char* q = p;
  unsigned value = 0;
  int d;
  while (q != e && q - p < 8 && (d = HexDigit(*q)) >= 0) {
    value = (value << 4) | static_cast<unsigned>(d);
    ++q;
  }
  if (q == p || !EndsToken(q, e)) return Fast::kFallback;
  *out = value;
  p = q;
  return Fast::kValue;
}

// Fast path of ScanVertexValues; false when sscanf must decide.
bool FastVertex(const char* p, const char* e, int floats, bool with_colour, float values[5],
                unsigned* colour, int* read) {
  *read = 0;
  for (int i = 0; i < floats; ++i) {
    Fast f = FastFloat(p, e, &values[i]);
    if (f == Fast::kFallback) return false;
    if (f == Fast::kEnd) return true;
    ++*read;
  }
  if (with_colour) {
    Fast f = FastHex(p, e, colour);
    if (f == Fast::kFallback) return false;
    if (f == Fast::kValue) ++*read;
  }
  return true;
}

// ---- data lines ----------------------------------------------------------------

// Window a piece is cut from: MOT_LINE_MAX characters, a CR and the LF.
constexpr std::size_t kPieceWindow = MOT_LINE_MAX + 2;

void Refill(MotLineSource* s) {
  std::size_t left = s->end - s->begin;
  if (left != 0 && s->begin != 0) std::memmove(s->chunk, s->chunk + s->begin, left);
  s->begin = 0;
  s->end = left;
  while (!s->at_eof && s->end < sizeof s->chunk) {
    std::size_t got = std::fread(s->chunk + s->end, 1, sizeof s->chunk - s->end, s->file);
    s->end += got;
    if (got == 0) {
      if (std::ferror(s->file)) {
        s->read_error = true;
        s->read_errno = errno != 0 ? errno : EIO;
      }
      s->at_eof = true;
    }
    if (s->end - s->begin >= kPieceWindow) break;
  }
}

// Cuts the next piece of at most MOT_LINE_MAX characters; false at the end.
bool NextPiece(MotLineSource* s, const char** text, std::size_t* length, long* line_number, bool* cut) {
  if (s->end - s->begin < kPieceWindow && !s->at_eof) Refill(s);
  std::size_t avail = s->end - s->begin;
  if (avail == 0) return false;
  char* start = s->chunk + s->begin;
  std::size_t window = avail < kPieceWindow ? avail : kPieceWindow;
  auto* lf = static_cast<char*>(std::memchr(start, '\n', window));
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
  *line_number = s->line_number;
  // A NUL ends the text as it would end a C string.
  const void* nul = std::memchr(start, '\0', take);
  *length = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - start) : take;
  s->begin += consumed;
  *cut = !line_ends && s->at_eof && s->begin == s->end && lf == nullptr;
  if (line_ends) ++s->line_number;
  return true;
}

// ---- parser helpers -------------------------------------------------------------

void SetResult(MotParseResult* r, MotParseStatus status, long line, const char* fmt, ...)
    __attribute__((format(printf, 4, 5)));

void SetResult(MotParseResult* r, MotParseStatus status, long line, const char* fmt, ...) {
  r->status = status;
  r->line_number = line;
  va_list args;
  va_start(args, fmt);
  std::vsnprintf(r->message, sizeof r->message, fmt, args);
  va_end(args);
}

MotParseResult EndOfFile(const MotLineSource& s) {
  MotParseResult r{};
  if (s.read_error) {
    SetResult(&r, MOT_PARSE_READ_ERROR, s.line_number, "cannot read the file: %s",
              std::strerror(s.read_errno));
  }
  return r;
}

// The blocks of one sub-object, released in the order faces, colours, texture
// coordinates, positions, record.
struct SubObjectBlocks {
  ParsedObject* record = nullptr;
  float* positions = nullptr;
  int32_t* faces = nullptr;
  float* texcoords = nullptr;
  uint8_t* colours = nullptr;
  ~SubObjectBlocks() {
    ReleaseBlock(faces);
    ReleaseBlock(colours);
    ReleaseBlock(texcoords);
    ReleaseBlock(positions);
    ReleaseBlock(record);
  }
};

// Obtains one block of `count` elements for the sub-object line at `line`;
// on refusal fills the result and returns false. count_name is "Verts" or
// "Faces", or null for the record itself.
template <typename T>
bool Obtain(T** block, int64_t count, int64_t element_bytes, const char* label, const char* count_name,
            long line, MotParseResult* r) {
  int64_t bytes = count * element_bytes;  // count <= INT32_MAX, element_bytes is small: no overflow
  *block = static_cast<T*>(AllocOrReport(bytes, label));
  if (*block != nullptr) return true;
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
  void* block = nullptr;
  if (bytes >= 0 && bytes <= kMotBlockBytesMax) {
    // A zero-byte request still gets a block, so that null always means refusal.
    block = g_heap.alloc_zeroed(bytes == 0 ? 1 : static_cast<std::size_t>(bytes));
  }
  if (block == nullptr) std::fprintf(stderr, "No memory for %s (%ld bytes)", label, static_cast<long>(bytes));
  return block;
}

void ReleaseBlock(void* block) {
  if (block != nullptr) g_heap.release(block);
}

// ---- data lines -----------------------------------------------------------------

void InitLineSource(MotLineSource* source, std::FILE* file) {
  source->file = file;
  source->begin = 0;
  source->end = 0;
  source->at_eof = false;
  source->read_error = false;
  source->read_errno = 0;
  source->line_number = 1;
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
    line->line_number = number;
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

uint64_t CountSubObjects(std::FILE* file, bool* read_error) {
  MotLineSource storage;
  MotLineSource* source = &storage;
  InitLineSource(source, file);
  uint64_t count = 0;
  MotDataLine line;
  while (ReadDataLine(source, &line)) {
    if (KeywordMatch(line.text, line.length, MOT_KEY_SUBOBJECT)) ++count;
  }
  if (read_error != nullptr) *read_error = source->read_error;
  return count;
}

// ---- values ---------------------------------------------------------------------

int ScanVertexValues(const char* text, std::size_t length, bool with_uv, bool with_colour,
                     float values[5], unsigned* colour) {
  for (int i = 0; i < 5; ++i) values[i] = 0.0f;
  *colour = 0;
  if (length > MOT_LINE_MAX) length = MOT_LINE_MAX;
  int read = 0;
  if (FastVertex(text, text + length, with_uv ? 5 : 3, with_colour, values, colour, &read)) {
    return read;
  }
  for (int i = 0; i < 5; ++i) values[i] = 0.0f;
  *colour = 0;
  LineCopy copy(text, length);
  float* v = values;
  if (with_uv && with_colour) {
    read = std::sscanf(copy.text, MOT_SCAN_VERTEX_UV_COLOUR, &v[0], &v[1], &v[2], &v[3], &v[4], colour);
  } else if (with_uv) {
    read = std::sscanf(copy.text, MOT_SCAN_VERTEX_UV, &v[0], &v[1], &v[2], &v[3], &v[4]);
  } else if (with_colour) {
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
  const char* e = text + length;
  int read = 0;
  bool fast = true;
  for (; read < 3; ++read) {
    Fast f = FastInt(p, e, &indices[read]);
    if (f == Fast::kEnd) break;
    if (f == Fast::kFallback) {
      fast = false;
      break;
    }
  }
  if (fast) return read;
  indices[0] = indices[1] = indices[2] = 0;
  LineCopy copy(text, length);
  read = std::sscanf(copy.text, MOT_SCAN_FACE, &indices[0], &indices[1], &indices[2]);
  return read < 0 ? 0 : read;
}

// ---- parser ---------------------------------------------------------------------

MotParseResult ParseObjectText(std::FILE* file, MotObjectConsumer consumer) {
  MotParseResult result{};
  MotLineSource storage;  // 64 KiB: fine on the stack of this single-threaded program
  MotLineSource* source = &storage;
  InitLineSource(source, file);

  MotDataLine line;
  // Everything before the first header line is ignored.
  for (;;) {
    if (!ReadDataLine(source, &line)) return EndOfFile(*source);
    if (KeywordMatch(line.text, line.length, MOT_KEY_HEADER)) break;
  }

  char node_name[MOT_NAME_MAX + 1] = "";
  // Material values persist from one sub-object to the next until a material
  // line supplies new ones.
  char material_name[MOT_NAME_MAX + 1] = "";
  float falloff = 0.0f;
  int map1_flag = 0;
  float blend = 0.0f;
  unsigned material_flags = 0;

  for (;;) {
    if (!ReadDataLine(source, &line)) return EndOfFile(*source);

    if (KeywordMatch(line.text, line.length, MOT_KEY_NODE_NAME)) {
      node_name[0] = '\0';
      LineCopy copy(line.text, line.length);
      char token[MOT_LINE_MAX + 1];  // a token cannot outgrow the line it is read from
      if (std::sscanf(copy.text, MOT_SCAN_NODE_NAME, token) == 1) CopyName(node_name, token);
      continue;
    }
    if (!KeywordMatch(line.text, line.length, MOT_KEY_SUBOBJECT)) continue;

    const long subobject_line = line.line_number;
    int material_id = 0;
    int vertex_count = 0;
    int face_count = 0;
    {
      LineCopy copy(line.text, line.length);
      if (std::sscanf(copy.text, MOT_SCAN_SUBOBJECT, &material_id, &vertex_count, &face_count) != 3) {
        if (line.cut) return EndOfFile(*source);
        SetResult(&result, MOT_PARSE_BAD_LINE, subobject_line,
                  "sub-object line is not in the form \"%s\"", MOT_SCAN_SUBOBJECT);
        return result;
      }
    }
    if (vertex_count < 0 || face_count < 0) {
      SetResult(&result, MOT_PARSE_BAD_COUNT, subobject_line, "negative %s count %d in the sub-object line",
                vertex_count < 0 ? "vertex" : "face", vertex_count < 0 ? vertex_count : face_count);
      return result;
    }

    for (;;) {
      if (!ReadDataLine(source, &line)) return EndOfFile(*source);
      if (KeywordMatch(line.text, line.length, MOT_KEY_MATERIAL)) break;
    }
    {
      LineCopy copy(line.text, line.length);
      char token[MOT_LINE_MAX + 1];
      int got = std::sscanf(copy.text, MOT_SCAN_MATERIAL, &falloff, &map1_flag, &blend, &material_flags, token);
      if (got < 1) {
        if (line.cut) return EndOfFile(*source);
        SetResult(&result, MOT_PARSE_BAD_LINE, line.line_number,
                  "material line is not in the form \"%s\"", MOT_SCAN_MATERIAL);
        return result;
      }
      if (got == 5) CopyName(material_name, token);
    }
    const bool with_uv = map1_flag != 0;
    const bool with_colour = blend > 0.0f;

    SubObjectBlocks blocks;
    if (!Obtain(&blocks.record, 1, sizeof(ParsedObject), "obj", nullptr, subobject_line, &result) ||
        !Obtain(&blocks.positions, vertex_count, 12, "objp3d", "Verts", subobject_line, &result) ||
        !Obtain(&blocks.faces, face_count, 12, "objtri", "Faces", subobject_line, &result) ||
        (with_uv && !Obtain(&blocks.texcoords, vertex_count, 8, "objuv", "Verts", subobject_line, &result)) ||
        (with_colour && !Obtain(&blocks.colours, vertex_count, 3, "objrgb", "Verts", subobject_line, &result))) {
      return result;
    }

    // At the end of the file the missing lines supply no values: the arrays
    // keep their zeros (untouched, so a huge count with an early end costs no
    // resident memory beyond the stored v complements).
    bool more = true;
    int32_t i = 0;
    for (; i < vertex_count; ++i) {
      if (!ReadDataLine(source, &line)) {
        more = false;
        break;
      }
      float values[5];
      unsigned colour;
      ScanVertexValues(line.text, line.length, with_uv, with_colour, values, &colour);
      float* p = blocks.positions + static_cast<std::size_t>(i) * 3;
      p[0] = values[0];
      p[1] = values[1];
      p[2] = values[2];
      if (with_uv) {
        float* t = blocks.texcoords + static_cast<std::size_t>(i) * 2;
        t[0] = values[3];
        t[1] = static_cast<float>(1.0 - values[4]);
      }
      if (with_colour) {
        uint8_t* c = blocks.colours + static_cast<std::size_t>(i) * 3;
        c[0] = static_cast<uint8_t>(colour >> 16);
        c[1] = static_cast<uint8_t>(colour >> 8);
        c[2] = static_cast<uint8_t>(colour);
      }
    }
    if (with_uv) {
      for (; i < vertex_count; ++i) blocks.texcoords[static_cast<std::size_t>(i) * 2 + 1] = 1.0f;
    }
    for (int32_t f = 0; more && f < face_count; ++f) {
      more = ReadDataLine(source, &line);
      if (more) ScanFaceValues(line.text, line.length, blocks.faces + static_cast<std::size_t>(f) * 3);
    }

    ParsedObject* object = blocks.record;
    object->name = node_name;
    object->vertex_count = vertex_count;
    object->face_count = face_count;
    object->positions = blocks.positions;
    object->texcoords = blocks.texcoords;
    object->colours = blocks.colours;
    object->faces = blocks.faces;
    object->material_flags = material_flags;
    object->falloff = falloff;
    object->blend = blend;
    object->texture_name = material_name;
    consumer(node_name, object);
    if (!more) return EndOfFile(*source);
  }
}
