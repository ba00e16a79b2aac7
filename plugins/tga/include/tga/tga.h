// The TGA texture reader's core (static library tga_core), linked into both
// plug-ins. It does every step the libraries have in common (open, header
// checks, skips, the size check, reading the texels); each library's ReadTga
// form supplies what differs through a TgaForm: how the texel buffer is
// allocated, how messages are formatted and shown, the message for a file that
// cannot be opened, and the optional search of the texture tree. The forms live
// with the plug-ins that use them:
//   exp_mot (plugins/exp_mot/mot_tga.cpp, declared in exp_mot/exp_mot.h);
//   exp_msk (plugins/exp_msk/msk_tga.cpp, declared in exp_msk/msk.h).
//
// The core's interface below may grow, but keep it source-compatible for both forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace tga {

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

}  // namespace tga
