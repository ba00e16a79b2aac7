// ReadTga in its exp_mot form: the name arrives as a host string that the reader
// takes over, the texel buffer comes from the C heap, a file that does not open
// is reported as "Failed to open %s", there is no texture-tree search, and each
// message is cut to a fixed buffer of 256 characters.
//
// An image of width or height 0 is refused with "No memory 0 for texture %s", as
// in exp_msk: the caller samples the texture by wrapping coordinates modulo its
// width and height, which an empty image cannot serve.
#include <cstdlib>
#include <memory>

#include "exp_mot/exp_mot.h"
#include "frame/plugin.h"
#include "tga/tga.h"

namespace exp_mot {

namespace {

// The C heap through the exporter's heap hooks, as every other block of
// exp_mot, so that a test can refuse the texel buffer too.
void* AllocFromCHeap(int32_t bytes, void*) {
  if (bytes <= 0) return nullptr;
  return MotAlloc(static_cast<size_t>(bytes));
}

void ShowThroughFrame(const wchar_t* text, void*) { ShowExportError(text); }

}  // namespace

void ReadTga(WStr* name, int* width, int* height, unsigned char** texels) {
  std::unique_ptr<WStr> owned(name);
  tga::TgaForm form{};
  form.allocTexels = AllocFromCHeap;
  form.show = ShowThroughFrame;
  form.fallback = nullptr;
  form.warnOnFallback = false;
  form.openFailedFormat = L"Failed to open %s";
  form.messageBufferSize = 256;
  form.ctx = nullptr;
  tga::ReadTgaWith(form, owned ? owned->data() : L"", width, height, texels);
}

}  // namespace exp_mot
