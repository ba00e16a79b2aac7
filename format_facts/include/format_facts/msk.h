// The MSK file (.MSK): its extension, its limits and the record facts that
// the exporter writes, the host's splitter plans for and the readers check.
#pragma once

#include <cstdint>

namespace format_facts {

// Without the dot, in the case the exporter writes it.
#define FORMAT_FACTS_MSK_EXTENSION "MSK"
inline constexpr char kMskExtension[] = FORMAT_FACTS_MSK_EXTENSION;
inline constexpr wchar_t kMskExtensionWide[] = L"" FORMAT_FACTS_MSK_EXTENSION;

// Vertex indices, face numbers and normal indices inside a max object are 16
// bits wide, so one max object holds at most this many vertices, faces and
// vertex normals, and a normal group lists at most this many faces.
inline constexpr uint32_t kMskMaxObjectVertices = 65535;
inline constexpr uint32_t kMskMaxObjectFaces = 65535;
inline constexpr uint32_t kMskMaxObjectNormals = 65535;
inline constexpr uint32_t kMskMaxNormalFaces = 65535;

// The 16-bit value that stands for "none": a vertex without a normal, a
// normal group's face that was emitted nowhere.
inline constexpr uint16_t kMskNone = 0xFFFF;

// Count lines and normal face lists break after this many entries.
inline constexpr int kMskEntriesPerLine = 16;

// Sub-object flags of the Material line.
inline constexpr uint32_t kMskTransparencyMask = 0x3;       // transparency mode 1 or 2
inline constexpr uint32_t kMskColourTransparent1 = 0x10;    // colour source in transparency mode 1
inline constexpr uint32_t kMskColourTransparent2 = 0x20;    // colour source in transparency mode 2
inline constexpr uint32_t kMskMap9 = 0x10000000;            // the material's map 9 is enabled
inline constexpr uint32_t kMskBumpMap = 0x20000000;         // the material has a bump map
inline constexpr uint32_t kMskTexCoords = 0x40000000;       // the vertices carry texture coordinates
inline constexpr uint32_t kMskMeshColours = 0x80000000;     // colours from the mesh's colour channel

}  // namespace format_facts
