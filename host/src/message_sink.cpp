/*
 * Turns plug-in message boxes and the host's own notes into one list of Message records. A box
 * arrives through the platform's message sink, is classified, answered by the terminal and then
 * recorded, and the answer goes back to the caller. Host notes skip the terminal and reach the
 * observer instead.
 */
#include "message_sink.h"

#include "host/text.h"
#include "platform/hooks.h"
#include "platform/windows.h"

namespace host {
namespace {

// The buttons are tested before the icon, so MB_YESNO with MB_ICONWARNING gives Question, not
// Warning.
MessageKind KindOf(const platform::MessageBoxRequest& r, const std::string& text) {
  const unsigned buttons = r.type & MB_TYPEMASK;
  if (buttons == MB_YESNO || buttons == MB_OKCANCEL) return MessageKind::Question;
  const unsigned icon = r.type & 0xF0u;
  // The plug-ins show warnings through their error routine too (a plain OK box
  // captioned "... Error"), with a text that says what it is.
  if (icon == MB_ICONWARNING || Lower(text.substr(0, 7)) == "warning") return MessageKind::Warning;
  if (icon == MB_ICONERROR || platform::ToUtf8(r.caption).find("Error") != std::string::npos) return MessageKind::Error;
  return MessageKind::Info;
}

std::string AnswerWord(int id) {
  switch (id) {
    case IDYES: return "Yes";
    case IDNO: return "No";
    case IDOK: return "OK";
    case IDCANCEL: return "Cancel";
  }
  return std::to_string(id);
}

}  // namespace

const char* MessageKindName(MessageKind kind) {
  switch (kind) {
    case MessageKind::Error: return "error";
    case MessageKind::Warning: return "warning";
    case MessageKind::Question: return "question";
    case MessageKind::Info: return "info";
  }
  return "info";
}

void Notes::operator()(MessageKind kind, std::string text) const {
  Message m{kind, "", std::move(text), ""};
  // The observer runs first, because push_back moves the message's contents away.
  if (observer_) observer_(m);
  if (into_) into_->push_back(std::move(m));
}

MessageBoxScope::MessageBoxScope(Terminal& ui, bool quiet, std::vector<Message>& into) {
  // The sink holds `ui` and `into` by reference, so both must outlive this scope.
  platform::SetMessageSink([&ui, quiet, &into](const platform::MessageBoxRequest& r) {
    std::string text = platform::ToUtf8(r.text);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    Message m{KindOf(r, text), platform::ToUtf8(r.caption), text, ""};
    int answer = ui.messageBox(r, !quiet || m.kind == MessageKind::Error);
    if (m.kind == MessageKind::Question) m.answer = AnswerWord(answer);
    into.push_back(std::move(m));
    return answer;
  });
}

// Sets an empty sink rather than the previous one, so scopes must not be nested.
MessageBoxScope::~MessageBoxScope() { platform::SetMessageSink({}); }

}  // namespace host
