// The TGA texture reader, built into both plug-ins. The shared core does every
// step both libraries have in common (open, header checks, skips, the size check,
// reading the texels); each library's ReadTga form supplies what differs through
// a TgaForm: how the texel buffer is allocated, how messages are formatted and
// shown, the message for a file that cannot be opened, and the optional search
// of the texture tree.
//
// Form-specific entry points (each compiled into its own library only):
//   exp_mot (tga_mot.cpp):  void ReadTga(WStr* name, int* width, int* height, unsigned char** texels);
//                           takes over `name` (allocated with new) and deletes it before returning;
//                           the buffer comes from the C heap through MotAlloc (MotFree, or free()
//                           while no heap hooks are set).
//   exp_msk (tga_msk.cpp):  void ReadTga(const wchar_t* name, int* width, int* height, unsigned char** texels);
//                           FILE* FindTgaFallback(const wchar_t* name, wchar_t found[256]);
//                           the buffer comes from the tracked allocator (MemRelease).
//
// Owner of this folder: the object exporter. The core's interface below may
// grow, but keep it source-compatible for tga_msk.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

struct TgaForm {
  // Allocates the texel buffer of `bytes` bytes (the 32-bit count of the form);
  // null when refused.
  void* (*allocTexels)(int32_t bytes, void* ctx);
  // Shows one finished message (ShowExportError, wide form).
  void (*show)(const wchar_t* text, void* ctx);
  // Called when the file does not open; may return another open file and write
  // the path it opened into `found` (256 characters). Null: no search.
  FILE* (*fallback)(const wchar_t* name, wchar_t* found, void* ctx);
  // Whether a file found by the fallback is announced with the warning.
  bool warnOnFallback;
  // The message for a file that cannot be opened, with one "%s" for the name.
  const wchar_t* openFailedFormat;
  // 0: messages of any length (the host's wide string formatting); otherwise the
  // size in characters of the fixed message buffer (longer messages are cut).
  size_t messageBufferSize;
  void* ctx;
};

// Clears the outputs, then reads `name`; on success sets all three outputs.
// Every output must be non-null (with any null output nothing is read).
// Files shorter than the 18-byte header fail the image-type check; a file
// shorter than its header promises is delivered with the missing texels zero;
// a width x height x 3 beyond INT32_MAX is refused with "No memory -1 for
// texture <name>" before anything is allocated.
void ReadTgaWith(const TgaForm& form, const wchar_t* name, int* width, int* height, unsigned char** texels);

#ifdef MORVATH_PLUGIN_MOT
class WStr;
// exp_mot's form (see above); `name` may be null (read as "").
void ReadTga(WStr* name, int* width, int* height, unsigned char** texels);
#endif
