// The binary object file (.mob): its extension and the layout facts that the
// converter writes and the readers check. Little-endian, no padding.
#pragma once

#include <cstddef>
#include <cstdint>

namespace format_facts {

inline constexpr char kMobExtension[] = "mob";

// At offset 0 (bytes AB 00 01 AA).
inline constexpr uint32_t kMobVersion = 0xAA0100ABu;
// Version word and object count, then the offset table of 4-byte entries.
inline constexpr size_t kMobHeaderBytes = 8;

// Record flags: the only two bits a record may set.
inline constexpr uint32_t kMobFlagTexCoords = 2;
inline constexpr uint32_t kMobFlagColours = 4;

// Node and texture names: at most 15 bytes, zero bytes up to 16.
inline constexpr size_t kMobNameField = 16;

}  // namespace format_facts
