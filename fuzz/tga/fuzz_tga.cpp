// Fuzz target: ReadTga, built once in each plug-in's form (fuzz_tga_mot links
// exp_mot_core with FUZZ_TGA_MOT, fuzz_tga_msk links exp_msk_core with FUZZ_TGA_MSK).
//
// The input is a TGA file. Its outcome is worked out from the header by the
// rules of the reader and compared with what ReadTga delivers: on success the
// width, the height and the texels exactly as the file stores them after the
// image ID and the colour map (zero where the file ends early) and no message;
// on failure all three outputs cleared and exactly one message, the one the
// rules name. exp_msk's buffer must leave no tracked block live once released.
//
// Headers asking for more than 1 MiB of texels are passed over: the reader
// requests what the header says, which the fuzzer's memory limit would report
// as a crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frame/plugin.h"
#include "fuzz_support.h"
#include "platform/hooks.h"
#include "tga/tga.h"
#ifdef FUZZ_TGA_MSK
#include "exp_msk/msk.h"
#else
#include "exp_mot/exp_mot.h"
#endif

#ifdef FUZZ_TGA_MSK
using namespace exp_msk;
#endif

namespace {

std::vector<std::wstring>* g_messages;

std::string Utf8(const std::wstring& w) { return platform::ToUtf8(w); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::vector<std::wstring> messages;
  static const std::filesystem::path file = fuzzsupport::ScratchDir() / "t.tga";
  static const std::wstring name = platform::FromUtf8(file.string());
  static bool setUp = [] {
    platform::SetMessageSink([](const platform::MessageBoxRequest& r) {
      g_messages->push_back(r.text);
      return IDOK;
    });
    return true;
  }();
  (void)setUp;
  g_messages = &messages;
  messages.clear();

  auto byte = [&](size_t at) -> unsigned { return at < size ? data[at] : 0; };
  const bool haveHeader = size >= 18;
  const unsigned type = byte(2), depth = byte(16);
  const unsigned width = byte(12) | byte(13) << 8, height = byte(14) | byte(15) << 8;
  const uint64_t bytes = uint64_t{width} * height * 3;
  if (haveHeader && type == 2 && depth == 24 && bytes > (uint64_t{1} << 20)) return 0;
  fuzzsupport::WriteFile(file, data, size);

  int w = -7, h = -7;
  unsigned char* texels = reinterpret_cast<unsigned char*>(&w);  // must be cleared
#ifdef FUZZ_TGA_MOT
  ReadTga(new WStr(name.c_str()), &w, &h, &texels);
#else
  ExportRun.suppressPrompts = 0;
  ReadTga(name.c_str(), &w, &h, &texels);
#endif

  std::wstring expected;  // the message of a failure, "" for success
  if (!haveHeader || type != 2) {
    expected = L"Only support TRUECOLOR, failed TGA " + name + L"\n";
  } else if (depth != 24) {
    expected = L"Only support 24bpp, not " + std::to_wstring(depth) + L"bpp, failed TGA " + name + L"\n";
  } else if (bytes == 0) {
    expected = L"No memory 0 for texture " + name;
  }
#ifdef FUZZ_TGA_MOT
  // exp_mot formats into a buffer of 256 characters.
  if (expected.size() > 255) expected.resize(255);
#endif

  if (expected.empty()) {
    if (texels == nullptr || w != static_cast<int>(width) || h != static_cast<int>(height))
      fuzzsupport::Fail("a readable image was not delivered");
    if (!messages.empty()) fuzzsupport::Fail("message on success: " + Utf8(messages[0]));
    size_t at = 18 + byte(0);
    if (byte(1) != 0) at += static_cast<size_t>(byte(5) | byte(6) << 8) * ((byte(7) + 7) / 8);
    for (uint64_t i = 0; i < bytes; ++i) {
      const unsigned want = at + i < size ? data[at + i] : 0;
      if (texels[i] != want) fuzzsupport::Fail("texel byte " + std::to_string(i) + " differs from the file");
    }
#ifdef FUZZ_TGA_MOT
    std::free(texels);
#else
    MemRelease(texels, __FILE__, __LINE__);
#endif
  } else {
    if (texels != nullptr || w != 0 || h != 0) fuzzsupport::Fail("outputs not cleared on failure");
    if (messages.size() != 1) fuzzsupport::Fail(std::to_string(messages.size()) + " messages for one failure");
    if (messages[0] != expected)
      fuzzsupport::Fail("message \"" + Utf8(messages[0]) + "\", expected \"" + Utf8(expected) + "\"");
  }
#ifdef FUZZ_TGA_MSK
  static std::FILE* report = std::tmpfile();
  std::rewind(report);
  MemReportUnfreed(report);
  if (std::ftell(report) != 0) fuzzsupport::Fail("a tracked block is left live");
#endif
  return 0;
}
