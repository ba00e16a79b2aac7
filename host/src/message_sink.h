// The messages of a run: the host's own diagnostics and every message box a
// plug-in shows, recorded in the order they happened. Message boxes go to the
// terminal, which shows and answers them.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "terminal.h"

namespace host {

enum class MessageKind { Error, Warning, Question, Info };
const char* MessageKindName(MessageKind kind);  // "error", "warning", "question", "info"

// A message of the run: the host's own diagnostics (caption empty; kind Info
// for the loader's notes) and every message box a plug-in showed, in the order
// they happened. A box's kind: Question for Yes/No and OK/Cancel boxes;
// Warning for an error icon's text or any text that begins with "Warning";
// Error for an error icon or a caption with "Error"; Info otherwise.
struct Message {
  MessageKind kind = MessageKind::Info;
  std::string caption;  // the message box's caption; "" for the host's own
  std::string text;
  std::string answer;   // questions: "Yes", "No", "OK" or "Cancel"
};

// Called for each of the host's own messages as it happens.
using MessageObserver = std::function<void(const Message&)>;

// Reports a host message: records it (when `into` is set) and tells the observer.
class Notes {
 public:
  Notes(const MessageObserver& observer, std::vector<Message>* into = nullptr) : observer_(observer), into_(into) {}
  void operator()(MessageKind kind, std::string text) const;

 private:
  const MessageObserver& observer_;
  std::vector<Message>* into_;
};

// While it lives, the plug-ins' message boxes go to `ui` (shown unless `quiet`,
// errors always) and are recorded in `into` with their kind and, for
// questions, the answer given.
class MessageBoxScope {
 public:
  MessageBoxScope(Terminal& ui, bool quiet, std::vector<Message>& into);
  ~MessageBoxScope();
  MessageBoxScope(const MessageBoxScope&) = delete;
  MessageBoxScope& operator=(const MessageBoxScope&) = delete;
};

}  // namespace host
