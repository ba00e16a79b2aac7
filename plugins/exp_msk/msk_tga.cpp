// The exp_msk form of the TGA reader: texels from the tracked allocator, the
// host's wide formatting, and a search of the texture tree for files that do
// not open where the material says.
#include <cwchar>
#include <string>

#include "exp_msk/msk.h"
#include "frame/plugin.h"
#include "tga/tga.h"

namespace exp_msk {

namespace {

void* AllocTexels(int32_t bytes, void*) {
  if (bytes <= 0) return nullptr;
  // The texel buffer carries the reader's own source position.
  return MemAlloc(static_cast<uint32_t>(bytes), "tgaread.cpp", __LINE__);
}

void Show(const wchar_t* text, void*) { ShowExportError(text); }

FILE* Fallback(const wchar_t* name, wchar_t* found, void*) { return FindTgaFallback(name, found); }

}  // namespace

FILE* FindTgaFallback(const wchar_t* name, wchar_t found[256]) {
  if (found) found[0] = 0;
  if (!name || !found) return nullptr;
  const wchar_t* base = name;
  for (const wchar_t* p = name; *p; ++p)
    if (*p == L'/' || *p == L'\\' || *p == L':') base = p + 1;
  if (!*base) return nullptr;  // a directory, not a file

  WIN32_FIND_DATAW entry;
  HANDLE find = FindFirstFileW(MSK_TGA_TREE L"\\*", &entry);
  if (find == INVALID_HANDLE_VALUE) return nullptr;
  FILE* file = nullptr;
  do {
    if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    std::wstring path = std::wstring(MSK_TGA_TREE L"\\") + entry.cFileName + L"\\" + base;
    if (path.size() >= 256) continue;  // does not fit the caller's buffer: never opened
    file = _wfopen(path.c_str(), L"rb");
    if (file) {
      std::wmemcpy(found, path.c_str(), path.size() + 1);
      break;
    }
  } while (FindNextFileW(find, &entry));
  FindClose(find);
  return file;
}

void ReadTga(const wchar_t* name, int* w, int* h, unsigned char** texels) {
  tga::TgaForm form{};
  form.allocTexels = AllocTexels;
  form.show = Show;
  form.fallback = Fallback;
  form.warnOnFallback = ExportRun.suppressPrompts == 0;
  form.openFailedFormat = L"Failed to open TGA file %s";
  form.messageBufferSize = 0;
  form.ctx = nullptr;
  tga::ReadTgaWith(form, name, w, h, texels);
}

}  // namespace exp_msk
