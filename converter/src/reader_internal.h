// The reader's stages, shared by the stream parser (ParseObjectText) and the
// conversion of a text in memory (parallel_convert.cpp), so that both read by
// one set of rules:
//   head: a sub-object line, the lines up to its material line, the material
//         line (the material values carry over from one sub-object to the
//         next);
//   blocks: the record and the arrays, obtained in a fixed order;
//   body: the vertex and face lines.
#pragma once

#include <cstdint>

#include "converter/mot2mob.h"

namespace mot2mob::motread {

// Values of the material line that persist from one sub-object to the next.
struct MaterialState {
  char name[MOT_NAME_MAX + 1] = "";
  float falloff = 0.0f;
  int map1Flag = 0;
  float blend = 0.0f;
  unsigned flags = 0;
};

struct SubObjectHead {
  long line = 0;           // physical line of the sub-object line
  int32_t vertexCount = 0;
  int32_t faceCount = 0;
  bool withUv = false;
  bool withColour = false;
};

enum class Head {
  kReady,  // counts and material read: the blocks come next
  kEnd,    // the text ended first (or a read failed: see the source)
  kFault,  // bad input: *fault says what
};

// Reads the sub-object that starts with data line `subobject` (a line that
// passed the "sobj:" keyword test): its counts, then data lines up to the
// material line, whose values update *material.
Head ReadSubObjectHead(MotLineSource* source, const MotDataLine& subobject, MaterialState* material,
                       SubObjectHead* head, MotParseResult* fault);

// The blocks of one sub-object, released in the order faces, colours, texture
// coordinates, positions, record.
struct SubObjectBlocks {
  ParsedObject* record = nullptr;
  float* positions = nullptr;
  int32_t* faces = nullptr;
  float* texcoords = nullptr;
  uint8_t* colours = nullptr;
  SubObjectBlocks() = default;
  SubObjectBlocks(const SubObjectBlocks&) = delete;
  SubObjectBlocks& operator=(const SubObjectBlocks&) = delete;
  void Release();
  ~SubObjectBlocks() { Release(); }
};

// A refused block's "No memory for %s (%ld bytes)", kept to be written when
// the refusal turns out to be the conversion's first fault.
struct RefusalReport {
  const char* label = nullptr;
  int64_t bytes = 0;
  void Write() const;
};

// Obtains the blocks in the order record ("obj"), positions ("objp3d"),
// faces ("objtri"), then texture coordinates ("objuv") and colours ("objrgb")
// where the head asks for them. On a refusal fills *fault (NO_MEMORY or
// TOO_LARGE, at the sub-object line) and returns false; the refusal's text is
// written at once when `deferred` is null, else stored there.
bool ObtainBlocks(const SubObjectHead& head, SubObjectBlocks* blocks, MotParseResult* fault,
                  RefusalReport* deferred);

// Reads the vertex and face lines into the blocks. False when the text ended
// inside them (the sub-object still stands, parsing ends after it) or when a
// face index is out of range (*fault is then BAD_INDEX; check its status).
bool ReadSubObjectBody(MotLineSource* source, const SubObjectHead& head, SubObjectBlocks* blocks,
                       MotParseResult* fault);

// Fills the record for the consumer.
void FillRecord(const SubObjectHead& head, const MaterialState& material, const char* nodeName,
                SubObjectBlocks* blocks);

// The node name of a node-name line ("" when it has no token).
void ReadNodeName(const MotDataLine& line, char (&nodeName)[MOT_NAME_MAX + 1]);

// The header line's count, or kMotHeaderCountUnread.
int64_t ReadHeaderCount(const MotDataLine& line);

// OK at the end of the text, READ_ERROR when a read failed.
MotParseResult EndOfText(const MotLineSource& source);

}  // namespace mot2mob::motread
