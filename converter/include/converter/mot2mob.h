// mot2mob: the object text reader and the binary object writer.
//
// The reader turns an object text file (.mot) into sub-objects, one at a time,
// and hands each to a consumer; the writer is the consumer that appends each as
// one record of a binary object file (.mob). The driver (main.cpp) builds the
// paths, writes through a temporary file and maps results to exit statuses.
//
// A whole conversion (WriteMobFile, ConvertObjectText) parses sub-objects on a
// pool of threads, but the heap hooks are only ever called, and records only
// ever written, from the thread that called it, in the order of the text.
// Each conversion drives a writer of its own; the heap hooks, and the output
// of the stream conversion that WriteMobObject writes into, are library-wide:
// one conversion at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "format_facts/mob.h"
#include "format_facts/object_text.h"

namespace mot2mob {

// ---- sub-object as handed to a consumer -------------------------------------

// One sub-object. All arrays and the record belong to the reader and live only
// until the consumer returns; name and textureName point into the reader's
// buffers (at most MOT_NAME_MAX characters, NUL-terminated, never null).
struct ParsedObject {
  const char* name;          // current node name ("" before any node-name line)
  int32_t vertexCount;      // Verts of the sub-object line, >= 0
  int32_t faceCount;        // Faces of the sub-object line, >= 0
  float* positions;          // vertexCount * 3: x, y, z
  float* texcoords;          // vertexCount * 2: u, 1 - v; null when map-1 flag is 0
  uint8_t* colours;          // vertexCount * 3: r, g, b; null unless blend > 0
  int32_t* faces;            // faceCount * 3 vertex indices
  uint32_t materialFlags;   // the material line's %X value
  float falloff;             // the material line's first value
  float blend;               // the material line's third value (map-2 blend)
  const char* textureName;  // the material line's name token
};

// Called once per sub-object. The consumer copies what it needs.
typedef void (*MotObjectConsumer)(const char* name, const ParsedObject* object);

// ---- heap -----------------------------------------------------------------

// Largest byte count of one array (and of any block the reader asks for): the
// largest value of a 32-bit long, the type sizes are reported in. Larger
// requests are refused without asking the heap.
inline constexpr int64_t kMotBlockBytesMax = 2147483647;

// Allocation seam. alloc_zeroed returns a zero-filled block of `bytes` (> 0)
// bytes or null; release frees such a block. Both must be set.
struct MotHeapHooks {
  void* (*alloc_zeroed)(std::size_t bytes);
  void (*release)(void* block);
};

// Installs hooks for all later allocations of the reader; null restores the C
// heap (calloc/free). Not to be called while a conversion runs.
void SetMotHeapHooks(const MotHeapHooks* hooks);

// Obtains a zero-filled block of `bytes` bytes (0 is allowed and gives a valid
// block). On failure, or when bytes is negative or exceeds kMotBlockBytesMax,
// writes "No memory for %s (%ld bytes)" (no line end) to stderr with the label
// and byte count, and returns null. Free the block with ReleaseBlock.
void* AllocOrReport(int64_t bytes, const char* label);
void ReleaseBlock(void* block);

// ---- data lines ---------------------------------------------------------------

// Buffered reader of data lines over a FILE*, starting at its current position.
// Lines end in LF or CR LF (the CR belongs to the line end). A line is split
// into pieces of at most MOT_LINE_MAX characters; when a line holds
// MOT_LINE_MAX characters or more, the rest down to the line end (possibly
// nothing) is the next piece. A piece ends at an embedded NUL byte.
inline constexpr std::size_t kMotChunkBytes = 64 * 1024;
struct MotLineSource {
  std::FILE* file;     // null for a text in memory
  const char* base;    // chunk, or the text in memory
  std::size_t begin;   // unread bytes are base[begin, end)
  std::size_t end;
  std::size_t textEnd;  // in memory: the text's length (end is a window of it)
  bool textNulFree;    // in memory: the text is known to hold no NUL byte
  bool atEof;         // the file has no more bytes to give
  bool readError;     // a read failed; reading stops as at the end of the file
  int readErrno;      // errno of the failed read
  bool chunkHasNul;  // base[begin, end) may hold a NUL byte
  long lineNumber;    // physical line (1-based) of base[begin]
  char chunk[kMotChunkBytes];
};

// One data line: text[0, length) after the leading white space, not
// NUL-terminated, at most MOT_LINE_MAX characters. It points into the source
// and is valid until the next read.
struct MotDataLine {
  const char* text;
  std::size_t length;
  long lineNumber;    // physical line the piece came from
  bool cut;            // the file ended inside this line, before any line end
};

void InitLineSource(MotLineSource* source, std::FILE* file);

// A source over text[0, size) in memory, read from offset `begin`, whose
// physical line there is numbered `lineNumber`; begin must be where a piece
// starts (the start of the text, or where an earlier piece ended). nulFree
// tells that the text holds no NUL byte, so that no window is searched for
// one.
void InitMemoryLineSource(MotLineSource* source, const char* text, std::size_t size, std::size_t begin,
                          long lineNumber, bool nulFree = false);

// Reads the next piece, skips leading white space (C-locale isspace) and
// repeats while the first remaining character is ';'. An empty or blank line is
// returned as an empty text. False at the end of the file or on a read error
// (source->readError tells them apart).
bool ReadDataLine(MotLineSource* source, MotDataLine* line);

// True when the line begins with the keyword, compared without regard to
// (ASCII) case over the keyword's length.
bool KeywordMatch(const char* line, std::size_t length, const char* keyword);

// Number of data lines of the whole file (from its current position) that begin
// with "sobj:" in any case. Leaves the file at its end; the caller rewinds.
// *readError (may be null) is set when a read failed.
uint64_t CountSubObjects(std::FILE* file, bool* readError);

// ---- values of vertex and face lines ---------------------------------------------

// The float nearest to mantissa / 10^fraction (ties to even), as strtof gives
// it, for mantissa <= kMotExactMantissaMax and fraction <= kMotExactFractionMax:
// one double product with the double nearest to 10^-fraction stays so close
// to the quotient that rounding it to float lands where the quotient would.
// The tests check every mantissa in range.
inline constexpr uint64_t kMotExactMantissaMax = uint64_t{1} << 24;
inline constexpr int kMotExactFractionMax = 8;
inline float ExactDecimalToFloat(uint64_t mantissa, int fraction) {
  static constexpr double kInversePow10[] = {1e0, 1e-1, 1e-2, 1e-3, 1e-4, 1e-5, 1e-6, 1e-7, 1e-8};
  // Through a signed integer: the mantissa is small, and the signed
  // conversion is one instruction where the unsigned one is several.
  return static_cast<float>(static_cast<double>(static_cast<int64_t>(mantissa)) * kInversePow10[fraction]);
}

// Takes the values of a vertex line with the scanf semantics of
// MOT_SCAN_VERTEX{,_UV,_COLOUR,_UV_COLOUR}: values[0..2] x y z, values[3..4]
// u v when withUv, *colour the %X word when withColour. Values the line does
// not supply are set to 0. Returns how many values were read (a failed or empty
// line gives 0). text need not be NUL-terminated; length <= MOT_LINE_MAX.
int ScanVertexValues(const char* text, std::size_t length, bool withUv, bool withColour,
                     float values[5], unsigned* colour);

// Takes the three indices of a face line as MOT_SCAN_FACE does; missing ones
// are 0. Returns how many were read.
int ScanFaceValues(const char* text, std::size_t length, int indices[3]);

// ---- parsing ---------------------------------------------------------------

enum MotParseStatus {
  MOT_PARSE_OK = 0,
  MOT_PARSE_BAD_LINE,      // a sub-object or material line not in its exact form
  MOT_PARSE_BAD_COUNT,     // a negative vertex or face count
  MOT_PARSE_TOO_LARGE,     // counts whose arrays exceed kMotBlockBytesMax
  MOT_PARSE_NO_MEMORY,     // the heap refused a block
  MOT_PARSE_READ_ERROR,    // reading the file failed
  MOT_PARSE_BAD_INDEX,     // a face index not below its sub-object's vertex count
};

// Values of declaredObjects that are no count.
inline constexpr int64_t kMotNoHeader = -1;          // the file has no header line
inline constexpr int64_t kMotHeaderCountUnread = -2; // its count is not in the form MOT_SCAN_HEADER

struct MotParseResult {
  MotParseStatus status;
  long lineNumber;        // physical line of the offending line (0 when OK)
  char message[192];       // what is wrong, without file and line ("" when OK)
  int64_t declaredObjects;  // the first header line's count (it decides nothing
                             // in parsing), kMotNoHeader or kMotHeaderCountUnread
};

// Parses the file from its current position and calls the consumer once per
// sub-object. Returns OK when the file ends (the sub-objects handed over so far
// stand); on any other status, parsing stopped at the line named in the result
// and the consumer was not called for that sub-object. A sub-object or
// material line that the end of the file cuts short is the end of the file,
// not bad input: a truncated file converts to what it holds. A face index
// must lie in [0, Verts): the first that does not (face lines that the end of
// the file left out count as 0 0 0) is MOT_PARSE_BAD_INDEX at its line (at
// the sub-object line for a left-out face).
MotParseResult ParseObjectText(std::FILE* file, MotObjectConsumer consumer);

// ---- binary object file ----------------------------------------------------------

// Version word at offset 0 (bytes AB 00 01 AA).
inline constexpr uint32_t kMobVersion = format_facts::kMobVersion;

enum MobWriteStatus {
  MOB_WRITE_OK = 0,
  MOB_WRITE_IO_ERROR,      // a write, seek or flush of the output failed
  MOB_WRITE_TOO_LARGE,     // a record or the offset table would start beyond 4 GiB
  MOB_WRITE_MISMATCH,      // more sub-objects parsed than counted: the input changed
};

// The consumer of the stream conversion (WriteMobFileStreaming): appends one
// object record to the output of the run and fills its offset-table entry.
// Does nothing outside such a run or once the output has failed.
void WriteMobObject(const char* name, const ParsedObject* object);

struct MobFileResult {
  MotParseResult parse;    // the reader's result (status OK when it was not the cause)
  MobWriteStatus write;    // the writer's result
  int ioErrno;            // errno of the failed output operation, else 0
  uint64_t tableEntries;  // N, the sub-object lines counted
  uint32_t records;        // records written
  int64_t declaredObjects;  // parse.declaredObjects; kMotNoHeader when the
                             // text was not parsed
};

// How a whole conversion runs. Zero-initialised options (or none) mean the
// defaults.
struct MobConvertOptions {
  unsigned threads;         // threads that parse; 0: MotDefaultThreads()
  std::size_t batchBytes;  // text handed to a thread at a time, at least
                            // one sub-object; 0: kMotBatchBytes
};
inline constexpr std::size_t kMotBatchBytes = 256 * 1024;
inline constexpr unsigned kMotThreadsMax = 256;

// One per processor core the system reports (1 when it reports none), at most
// kMotThreadsMax.
unsigned MotDefaultThreads();

// Reads a thread count ("1" to kMotThreadsMax, decimal digits only, as in
// MOT2MOB_THREADS); false for anything else.
bool ParseMotThreads(const char* text, unsigned* threads);

// Converts a whole object text. `output` must be an empty file open for
// binary writing (seekable). The output is complete only when both
// parse.status and write are OK; the result (status, message, line) is that
// of reading the text in order, for every thread count.
//
// The input is mapped into memory when it is a regular file
// (ConvertObjectText); otherwise it is read as a stream, twice (a counting
// pass, then the parse: it must be seekable), on the calling thread alone.
MobFileResult WriteMobFile(std::FILE* input, std::FILE* output, const MobConvertOptions* options = nullptr);

// The conversion of text[0, size) in memory. Sub-object lines are first
// counted by all threads (the offset table's size); then the calling thread
// finds each sub-object's lines and material, obtains its blocks, hands runs
// of sub-objects to the threads that parse their vertex and face lines, and
// writes their records in the order of the text. The text is only read.
// Peak memory: about 2 x threads runs of sub-objects in flight.
MobFileResult ConvertObjectText(const char* text, std::size_t size, std::FILE* output,
                                const MobConvertOptions* options = nullptr);

// The stream conversion alone, as WriteMobFile does it for a stream.
MobFileResult WriteMobFileStreaming(std::FILE* input, std::FILE* output);

}  // namespace mot2mob

// The reader's and the writer's entry points and the sub-object record they
// hand over keep their plain names at global scope.
using mot2mob::ParsedObject;
using mot2mob::AllocOrReport;
using mot2mob::ReadDataLine;
using mot2mob::KeywordMatch;
using mot2mob::CountSubObjects;
using mot2mob::ParseObjectText;
using mot2mob::WriteMobObject;
