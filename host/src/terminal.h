// The terminal side of the host: message boxes as "[caption] text" lines on
// standard error, questions answered from the options or on the terminal, and
// the progress bar.
#pragma once

#include <cstdio>

#include "host/host_scene.h"
#include "platform/hooks.h"

namespace host {

enum class Answer { Ask, Yes, No };

class Terminal {
 public:
  // `in` is read only when `answer` is Ask and `canAsk` holds (stdin and
  // stderr are terminals). `showProgress`: draw the bar (stderr is a terminal).
  Terminal(Answer answer, bool canAsk, bool showProgress, FILE* err = stderr, FILE* in = stdin);

  // Prints the box as "[caption] text" and answers it. With `show` false the
  // box is answered without a word, unless its question is asked on the terminal.
  int messageBox(const platform::MessageBoxRequest& request, bool show = true);
  void progress(const ProgressEvent& event);
  // The bar is drawn full when the progress display ends.
  // Ends a bar that is still drawn, so that the next output starts on a new line.
  void breakLine();

  platform::MessageSink sink() {
    return [this](const platform::MessageBoxRequest& r) { return messageBox(r); };
  }

 private:
  void drawBar(int percent);
  Answer answer_;
  bool canAsk_, showProgress_;
  FILE* err_;
  FILE* in_;
  bool barDrawn_ = false;
  std::wstring title_;
};

}  // namespace host
