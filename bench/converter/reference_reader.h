// Reference object text converter: the reader rules in their plainest form,
// fgets and sscanf on every line, and a writer that patches each offset-table
// entry with its own seek pair. It exists to check mot2mob against and to
// time it against; it is not part of the product.
//
// Limits: lines must be shorter than 254 characters (fgets here counts a CR
// toward the line length, which the product does not), and bad input is not
// diagnosed: a sub-object or material line that cannot be read makes the
// conversion fail, unless the end of the file cut it short, which ends the
// file as in the product.
#pragma once

#include <bit>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

#include "format_facts/object_text.h"

namespace reference {

static_assert(std::endian::native == std::endian::little, "the reference writes arrays as they lie in memory");

// Next line that is not a comment, white space skipped; null at the end.
inline char* DataLine(char (&buf)[MOT_LINE_MAX + 1], std::FILE* f) {
  while (std::fgets(buf, sizeof buf, f) != nullptr) {
    char* p = buf;
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    if (*p != ';') return p;
  }
  return nullptr;
}

// The end of the file came before the line end of the line just read.
inline bool Cut(const char (&buf)[MOT_LINE_MAX + 1], std::FILE* f) {
  return std::strchr(buf, '\n') == nullptr && std::feof(f);
}

inline bool Keyword(const char* line, const char* key) {
  return strncasecmp(line, key, std::strlen(key)) == 0;
}

inline void PutU32(std::FILE* out, uint32_t v) {
  unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                        static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  std::fwrite(b, 1, 4, out);
}

inline void PutF32(std::FILE* out, float f) {
  uint32_t v;
  std::memcpy(&v, &f, 4);
  PutU32(out, v);
}

inline void PutName(std::FILE* out, const char* s) {
  char field[16] = {};
  std::size_t n = std::strlen(s);
  std::memcpy(field, s, n < 15 ? n : 15);
  std::fwrite(field, 1, 16, out);
}

// Converts `in` (at its start) into `out` (empty, binary). False on a line the
// reference cannot read.
inline bool Convert(std::FILE* in, std::FILE* out) {
  char buf[MOT_LINE_MAX + 1];
  char* line;
  uint32_t n = 0;
  while ((line = DataLine(buf, in)) != nullptr) {
    if (Keyword(line, MOT_KEY_SUBOBJECT)) ++n;
  }
  std::rewind(in);
  PutU32(out, 0xAA0100ABu);
  PutU32(out, n);
  for (uint32_t i = 0; i < n; ++i) PutU32(out, 0);

  uint32_t written = 0;
  char node[MOT_NAME_MAX + 1] = "";
  char material[MOT_NAME_MAX + 1] = "";
  char token[MOT_LINE_MAX + 1];
  float falloff = 0, blend = 0;
  int map1 = 0;
  unsigned flags = 0;
  bool header = false;
  while (!header && (line = DataLine(buf, in)) != nullptr) header = Keyword(line, MOT_KEY_HEADER);
  while (header && (line = DataLine(buf, in)) != nullptr) {
    if (Keyword(line, MOT_KEY_NODE_NAME)) {
      node[0] = '\0';
      if (std::sscanf(line, MOT_SCAN_NODE_NAME, token) == 1) {
        std::strncpy(node, token, MOT_NAME_MAX);
        node[MOT_NAME_MAX] = '\0';
      }
      continue;
    }
    if (!Keyword(line, MOT_KEY_SUBOBJECT)) continue;
    int mid, nv, nt;
    if (std::sscanf(line, MOT_SCAN_SUBOBJECT, &mid, &nv, &nt) != 3) {
      if (Cut(buf, in)) break;
      return false;
    }
    if (nv < 0 || nt < 0) return false;
    while ((line = DataLine(buf, in)) != nullptr && !Keyword(line, MOT_KEY_MATERIAL)) {
    }
    if (line == nullptr) break;
    int got = std::sscanf(line, MOT_SCAN_MATERIAL, &falloff, &map1, &blend, &flags, token);
    if (got < 1) {
      if (Cut(buf, in)) break;
      return false;
    }
    if (got == 5) {
      std::strncpy(material, token, MOT_NAME_MAX);
      material[MOT_NAME_MAX] = '\0';
    }
    const bool uv = map1 != 0, rgb = blend > 0.0f;
    std::vector<float> pos(static_cast<size_t>(nv) * 3), tex(uv ? static_cast<size_t>(nv) * 2 : 0);
    std::vector<unsigned char> col(rgb ? static_cast<size_t>(nv) * 3 : 0);
    std::vector<int32_t> tri(static_cast<size_t>(nt) * 3);
    bool eof = false;
    for (int i = 0; i < nv; ++i) {
      float v[5] = {};
      unsigned c = 0;
      line = eof ? nullptr : DataLine(buf, in);
      eof = line == nullptr;
      if (line != nullptr) {
        if (uv && rgb) std::sscanf(line, MOT_SCAN_VERTEX_UV_COLOUR, &v[0], &v[1], &v[2], &v[3], &v[4], &c);
        else if (uv) std::sscanf(line, MOT_SCAN_VERTEX_UV, &v[0], &v[1], &v[2], &v[3], &v[4]);
        else if (rgb) std::sscanf(line, MOT_SCAN_VERTEX_COLOUR, &v[0], &v[1], &v[2], &c);
        else std::sscanf(line, MOT_SCAN_VERTEX, &v[0], &v[1], &v[2]);
      }
      for (int k = 0; k < 3; ++k) pos[static_cast<size_t>(i) * 3 + k] = v[k];
      if (uv) {
        tex[static_cast<size_t>(i) * 2] = v[3];
        tex[static_cast<size_t>(i) * 2 + 1] = static_cast<float>(1.0 - v[4]);
      }
      if (rgb) {
        col[static_cast<size_t>(i) * 3] = static_cast<unsigned char>(c >> 16);
        col[static_cast<size_t>(i) * 3 + 1] = static_cast<unsigned char>(c >> 8);
        col[static_cast<size_t>(i) * 3 + 2] = static_cast<unsigned char>(c);
      }
    }
    for (int i = 0; i < nt; ++i) {
      int t[3] = {};
      line = eof ? nullptr : DataLine(buf, in);
      eof = line == nullptr;
      if (line != nullptr) std::sscanf(line, MOT_SCAN_FACE, &t[0], &t[1], &t[2]);
      for (int k = 0; k < 3; ++k) tri[static_cast<size_t>(i) * 3 + k] = t[k];
    }

    long p = std::ftell(out);
    std::fseek(out, 8 + 4 * static_cast<long>(written), SEEK_SET);
    PutU32(out, static_cast<uint32_t>(p));
    std::fseek(out, p, SEEK_SET);
    ++written;
    PutName(out, node);
    PutU32(out, (uv ? 2u : 0u) | (rgb ? 4u : 0u));
    PutF32(out, falloff);
    if (rgb) PutF32(out, blend);
    PutU32(out, flags);
    if (uv) PutName(out, material);
    PutU32(out, static_cast<uint32_t>(nv));
    PutU32(out, static_cast<uint32_t>(nt));
    // Arrays in one piece each, as the product writes them (little-endian host).
    if (!pos.empty()) std::fwrite(pos.data(), 4, pos.size(), out);
    if (!tex.empty()) std::fwrite(tex.data(), 4, tex.size(), out);
    if (!col.empty()) std::fwrite(col.data(), 1, col.size(), out);
    if (!tri.empty()) std::fwrite(tri.data(), 4, tri.size(), out);
    if (eof) break;
  }
  std::fseek(out, 4, SEEK_SET);
  PutU32(out, written);
  std::fflush(out);
  return true;
}

}  // namespace reference
