// Readers of the three files the pipeline writes: the object text file (.mot),
// the binary object file (.mob) and the MSK file (.MSK). Each reader turns a
// file's bytes into a Model and lists what is structurally wrong with it as
// Findings with stable codes and the byte offset (and, for text, the line) where
// each was found.
//
// These readers are written from the file layouts alone and share no code with
// the programs that write the files, so a writer fault shows up here as a
// finding instead of being read back the same wrong way.
//
// Contract:
// - Read* never throw for bad input and never allocate more than the input can
//   justify (counts are checked against the bytes left before anything is
//   reserved). std::bad_alloc may escape on real exhaustion.
// - With ReadOptions::keepArrays false the per-mesh arrays are dropped after
//   each mesh has been checked and measured. Read through a TextReader (.mot,
//   .MSK) or a RandomAccessInput (.mob), a file then needs memory for its
//   records' descriptions (Model::meshes and maxObjects) and its longest line
//   only, whatever its size: the MSK max-object vertex table, which the
//   sub-objects refer to, goes to a temporary file beyond a few megabytes.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace formats {

enum class Format { Mot, Mob, Msk };

// "mot", "mob", "msk".
const char* FormatName(Format format);
// By extension, any letter case: .mot, .mob, .msk. Nothing for anything else.
std::optional<Format> FormatFromPath(std::string_view path);

enum class Severity { Warning, Error };

// Stable finding codes. Their names (FindingCodeName) are what the tool prints
// and what scripts match; new codes are added at the end, none is renamed.
enum class Code {
  NoHeader,              // mot: no "# Objects:" line; msk: no "MSKVersion4"
  BadVersion,            // mob: version word is not 0xAA0100AB
  Truncated,             // a record or block ends before its counts say
  BadLine,               // a keyword line whose values cannot be read in its form
  ValuesMissing,         // a line supplies fewer values than its form asks for
  UnknownLine,           // a data line that belongs nowhere
  NegativeCount,         // a vertex, face or object count below zero
  CountTooLarge,         // a count whose arrays do not fit the format's limits
  CountMismatch,         // a count that disagrees with what follows
  HeaderCountMismatch,   // mot header count differs from the sub-objects present
  MissingMaterial,       // mot: a sub-object without its material line
  IndexOutOfRange,       // a face corner or vertex reference outside its list
  NormalOutOfRange,      // msk: a normal reference outside the normal table
  NonFinite,             // a NaN or infinite coordinate
  BoundsMismatch,        // a bounds line that does not contain the vertices
  OffsetOutOfRange,      // mob: an offset-table entry outside the file
  Overlap,               // mob: records overlapping each other or the table
  Gap,                   // mob: bytes between records that no record owns
  TrailingData,          // bytes after the last record or line
  BadFlags,              // mob: flag bits the format does not define
  NameNotTerminated,     // mob: a 16-byte name field without its zero byte
  LineTooLong,           // mot: a line of 255 characters or more, read in pieces
  NameTooLong,           // mot: a name longer than the reader's 63 characters
  SubObjectBeforeHeader, // mot: counted by the converter but never converted
  NameMismatch,          // msk: a block's node name differs from its max object's
  MemoryLeakReported,    // msk: the exporter listed an unfreed block
  UnusedTableEntry,      // mob: a non-zero offset-table entry past the object count
  OrderMismatch,         // msk: sub-object blocks not in max-object order
  DegenerateTriangles,   // triangles whose corners lie on one line (no area)
};

const char* FindingCodeName(Code code);
Severity FindingSeverity(Code code);
// One line that says what the code means (for --help and the docs).
const char* FindingCodeSummary(Code code);
// Every code, in declaration order.
std::vector<Code> AllFindingCodes();

struct Finding {
  Code code;
  uint64_t offset = 0;  // byte offset in the file
  uint64_t line = 0;    // 1-based physical line for text files; 0 for the .mob
  std::string message;
};

struct Vec2 {
  float u = 0, v = 0;
};
struct Vec3 {
  float x = 0, y = 0, z = 0;
};

struct Bounds {
  Vec3 min{}, max{};
  bool empty = true;
  void Add(const Vec3& p);  // NaN and infinite values are left out
  void Add(const Bounds& b);
};

// One mesh: a .mot sub-object, a .mob record or an MSK sub-object.
struct Mesh {
  std::string name;             // node name (mot: at most 63 bytes; mob: at most 15)
  int64_t node = -1;            // mot: index in Model::nodes of the node line that names it
  uint64_t offset = 0;          // where it starts: the record (mob) or its SObj line
  uint64_t line = 0;            // text formats: line of its SObj line

  // Material values. mot and mob: falloff, blend, material flags and texture
  // name of the material line / record; msk: the sub-object's Material line.
  float falloff = 0, blend = 0;
  uint32_t materialFlags = 0;
  std::string texture;          // mot/mob texture name; msk base texture name
  int materialId = -1;         // mot: the SObj line's MID; -1 elsewhere
  uint32_t recordFlags = 0;    // mob: 2 = UV, 4 = colours

  // msk only
  int maxObject = -1;          // MaxObjIndex
  std::string bumpTexture;
  uint32_t emissive = 0, ambient = 0, diffuse = 0, specular = 0;  // packed, red in the low byte
  float power = 0;

  bool hasUv = false, hasColour = false, hasNormals = false;
  uint64_t vertexCount = 0, faceCount = 0;
  Bounds bounds;                // of the positions

  // Arrays (empty unless ReadOptions::keepArrays). uv holds u and the stored
  // v: for mot and mob 1 - v of the text (as the .mob stores it), for msk the
  // text's v. colour holds 0xRRGGBB words. normalRef holds, per vertex, the
  // index into Model::normals (msk with normals), vertexRef the global vertex
  // index (msk).
  std::vector<Vec3> positions;
  std::vector<Vec2> uv;
  std::vector<uint32_t> colour;
  std::vector<uint32_t> vertexRef, normalRef;
  std::vector<uint32_t> indices;  // three per triangle, into this mesh's vertices
};

// msk: one max object (a node's world-space vertices and normal groups).
struct MaxObject {
  std::string name;             // from the first sub-object block that names it
  uint64_t vertexCount = 0, normalCount = 0, normalFaceCount = 0;
  uint64_t firstVertex = 0, firstNormal = 0;
  uint64_t triangles = 0;       // triangles of its sub-objects
  Bounds bounds;
};

// msk: one normal group: the faces whose normals it blends. Face numbers count
// the max object's triangles in the order its sub-objects list them; 65535
// stands for a face that was emitted nowhere.
struct NormalGroup {
  uint32_t maxObject = 0;
  std::vector<uint32_t> faces;
};

struct Model {
  Format format = Format::Mot;
  uint64_t fileSize = 0;
  // mot: the header's count; msk: the "# Objects:" count; mob: the object count.
  int64_t declaredObjects = 0;
  bool header = false;                  // mot: a "# Objects:" line; msk: "MSKVersion4"
  uint32_t version = 0;                 // mob
  std::vector<uint32_t> offsetTable;   // mob: entries up to the first record
  uint64_t subobjectLines = 0;         // mot: every "sobj:" data line of the file
  // mot: per node-name line after the header, the text after "NodeName:"
  // whole (white space around it left out, a name with spaces kept), in file
  // order; a sub-object's node names its line here.
  std::vector<std::string> nodes;
  std::vector<Mesh> meshes;
  std::vector<MaxObject> maxObjects;   // msk, in index (name) order
  std::vector<Vec3> vertices;           // msk: all max-object vertices (with keepArrays)
  std::vector<NormalGroup> normals;     // msk (empty unless keepArrays)
  bool hasDeclaredBounds = false;     // msk: the ";MinMax:" line
  Bounds declaredBounds;
  // mot: texture file per material name, from the material-tree comments
  // (";Material(class) Name(depth)(name) MN(file) ..."), in file order.
  std::vector<std::pair<std::string, std::string>> textureFiles;
  std::vector<std::string> leakReport; // msk: "Unfreed Memory ..." entries
  std::vector<Finding> findings;
  uint64_t findingsDropped = 0;        // findings past ReadOptions::maxFindings
  uint64_t errors = 0, warnings = 0;    // of all findings, the dropped ones too

  Bounds TotalBounds() const;
  uint64_t TotalVertices() const;
  uint64_t TotalTriangles() const;
};

struct ReadOptions {
  bool keepArrays = true;
  // Only what the counts need (.mot and .MSK): the structure is followed as in
  // a full reading and the sub-objects, max objects and nodes come out with
  // their names and counts, but no vertex, face or normal value is read: no
  // arrays, no bounds, and no finding about values (on vertex, face and normal
  // lines: VALUES_MISSING, NON_FINITE, INDEX_OUT_OF_RANGE, NORMAL_OUT_OF_RANGE,
  // BOUNDS_MISMATCH).
  bool countsOnly = false;
  size_t maxFindings = 1000;  // further findings are only counted
  // .mot: threads that read vertex and face values; 0 chooses by the file's
  // size and the machine (one for small files). Results do not depend on it.
  unsigned threads = 0;
  // .MSK without keepArrays: makes the scratch file that holds the max-object
  // vertices beyond the share kept in memory (read and written, gone when
  // closed; the reader closes it). Unset: std::tmpfile(). When it gives null
  // every vertex stays in memory.
  std::function<std::FILE*()> scratchFile;
};

// The whole file as bytes; an error text (with the path and the reason) when it
// cannot be read.
struct FileBytes {
  std::vector<char> data;
  std::string error;
};
FileBytes ReadFileBytes(const std::string& path);

Model ReadMot(std::string_view bytes, const ReadOptions& options = {});
Model ReadMob(std::string_view bytes, const ReadOptions& options = {});
Model ReadMsk(std::string_view bytes, const ReadOptions& options = {});
Model Read(Format format, std::string_view bytes, const ReadOptions& options = {});

// A text file (.mot or .MSK) read from its bytes as they come: Feed them in
// order, in pieces of any size, then call Finish once. Memory: the Model as
// it grows, the longest line, and (MSK, without keepArrays) a bounded share
// of the max-object vertices. `size`, when known, is the file's size in bytes:
// the result is then the same as Read on the whole bytes. Without it the
// counts that the rest of the file could not hold are not refused ahead
// (COUNT_TOO_LARGE); a .mot's blocks are read on one thread.
class TextReader {
 public:
  // `format` is Format::Mot or Format::Msk (std::invalid_argument otherwise).
  explicit TextReader(Format format, const ReadOptions& options = {}, std::optional<uint64_t> size = std::nullopt);
  ~TextReader();
  TextReader(const TextReader&) = delete;
  TextReader& operator=(const TextReader&) = delete;

  void Feed(std::string_view bytes);
  Model Finish();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A binary file read at any offset: a file through pread, bytes in memory.
class RandomAccessInput {
 public:
  virtual ~RandomAccessInput() = default;
  virtual uint64_t size() const = 0;
  // Copies `n` bytes from `offset` (within size()) into `out`. False when they
  // cannot be read; the reader then stops (the caller knows why).
  virtual bool ReadAt(uint64_t offset, char* out, size_t n) = 0;
};

// The .mob through `input`, a bounded piece at a time: the same Model as
// ReadMob on the whole bytes (when every ReadAt succeeds).
Model ReadMob(RandomAccessInput& input, const ReadOptions& options = {});

}  // namespace formats
