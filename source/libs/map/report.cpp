// Diagnostic reports: the report channel (debugger output, callback, log
// stream, console), its indentation and switches, and alerts.
#include <cstdarg>
#include <cstdio>

#include "map_internal.h"

namespace {

// Formats messages into one fixed buffer and passes them to the debugger, an optional callback, a
// log stream and a console. A single global state holds the buffer, the destinations, the
// indentation and the two mute counters. Block markers shift the indentation of the messages
// between them, and alerts reuse the buffer for a message box.
struct ReportState {
  char Text[256];
  int Indentation;
  int ReportsOff;
  int CallbackOff;
  int Console;
  DBG_Callback Callback;
  FILE* Log;
  FILE* ConsoleOut;
  FILE* ConsoleIn;
};
ReportState g_report{};

void FormatInto(char* text, size_t room, const char* format, va_list args) {
  if (room == 0) return;
  int n = std::vsnprintf(text, room, format, args);
  if (n < 0) text[0] = 0;
}

}  // namespace


void DBG_Report(const char* Format, ...) {
  if (g_report.ReportsOff > 0) return;
  constexpr size_t kRoom = sizeof g_report.Text;
  size_t spaces = g_report.Indentation > 0 ? static_cast<size_t>(g_report.Indentation) : 0;
  // Keeps one byte for the terminator: from 255 spaces on, the message itself is dropped.
  if (spaces > kRoom - 1) spaces = kRoom - 1;
  std::memset(g_report.Text, ' ', spaces);
  g_report.Text[spaces] = 0;
  va_list args;
  va_start(args, Format);
  FormatInto(g_report.Text + spaces, kRoom - spaces, Format, args);
  va_end(args);

  OutputDebugStringA(g_report.Text);
  // The callback gets the shared buffer itself, so a report made inside it would overwrite the
  // text the streams below still have to print.
  if (g_report.Callback && g_report.CallbackOff == 0) g_report.Callback(g_report.Text);
  if (g_report.Log) std::fprintf(g_report.Log, "%s", g_report.Text);
  if (g_report.Console && g_report.ConsoleOut) std::fprintf(g_report.ConsoleOut, "%s", g_report.Text);
}

void DBG_BlockBegin() {
  DBG_Report("{\n");
  // Raised after the opening brace and lowered before the closing one, so the pair lines up. It
  // also changes while reports are off, which keeps the blocks balanced.
  g_report.Indentation += 4;
}

void DBG_BlockEnd() {
  g_report.Indentation -= 4;
  DBG_Report("}\n");
}

namespace {

// One standard stream of a new console; stays unset when any step fails.
FILE* OpenConsoleStream(DWORD id, const char* mode, const char* noHandle, const char* noDescriptor,
                        const char* noStream) {
  HANDLE handle = GetStdHandle(id);
  if (handle == INVALID_HANDLE_VALUE) {
    DBG_Report("%s", noHandle);
    return nullptr;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), _O_TEXT);
  if (fd == -1) {
    DBG_Report("%s", noDescriptor);
    return nullptr;
  }
  FILE* stream = _fdopen(fd, mode);
  if (!stream) {
    DBG_Report("%s", noStream);
    return nullptr;
  }
  std::setvbuf(stream, nullptr, _IONBF, 0);
  return stream;
}

}  // namespace

void DBG_OpenConsole() {
  // Fails when the process already has a console; the streams then stay as they were.
  if (!AllocConsole()) return;
  FILE* out = OpenConsoleStream(STD_OUTPUT_HANDLE, "w", "Notify : Standard output handle not available",
                                "Error : Invalid Standard output handle ('C' run-time)",
                                "Error : Invalid Standard output FILE/STREAM");
  if (out) g_report.ConsoleOut = out;
  FILE* in = OpenConsoleStream(STD_INPUT_HANDLE, "r", "Notify : Standard input handle not available",
                               "Error : Invalid Standard input handle ('C' run-time)",
                               "Error : Invalid Standard input FILE/STREAM");
  if (in) g_report.ConsoleIn = in;
}

void DBG_EnableConsole() {
  DBG_OpenConsole();
  g_report.Console = 1;
}

// The stream is not closed here, so set null before closing it elsewhere.
void DBG_SetLogStream(FILE* Stream) { g_report.Log = Stream; }
void DBG_SetCallback(DBG_Callback Callback) { g_report.Callback = Callback; }
// These counters nest: two calls off need two calls on, so keep them paired.
int DBG_ReportsOff() { return ++g_report.ReportsOff; }
int DBG_ReportsOn() { return --g_report.ReportsOff; }
int DBG_CallbackOff() { return ++g_report.CallbackOff; }
int DBG_CallbackOn() { return --g_report.CallbackOff; }
void DBG_Break() { DebugBreak(); }

// Ignores the mute counters and the indentation; Cancel breaks into the debugger.
void DBG_Alert(const char* Caption, const char* Format, ...) {
  va_list args;
  va_start(args, Format);
  FormatInto(g_report.Text, sizeof g_report.Text, Format, args);
  va_end(args);
  if (MessageBoxA(GetActiveWindow(), g_report.Text, Caption, MB_OKCANCEL) == IDCANCEL) DebugBreak();
}
