/*
 * Shows narrow messages in a modal box, converting the library's wide caption to UTF-8.
 */
#include "frame/narrow_errors.h"

#include <string>

#include "platform/hooks.h"

void ShowExportError(const char* text) {
  const std::string caption = platform::ToUtf8(frame::kThisLibrary.errorCaption);
  MessageBoxA(GetActiveWindow(), text, caption.c_str(), MB_OK);
}
