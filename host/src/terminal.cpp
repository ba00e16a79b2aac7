/*
 * Shows message boxes and a progress bar on one stream and settles questions from a fixed answer
 * or from typed input. Both kinds of output share barDrawn_, which tells whether the cursor still
 * stands on the bar's line. A box ends that line before printing, and the next progress update
 * draws the bar afresh below it.
 */
#include "terminal.h"

#include <algorithm>
#include <cctype>
#include <string>

#include "platform/windows.h"

namespace host {

Terminal::Terminal(Answer answer, bool canAsk, bool showProgress, FILE* err, FILE* in)
    : answer_(answer), canAsk_(canAsk), showProgress_(showProgress), err_(err), in_(in) {}

void Terminal::breakLine() {
  if (barDrawn_) std::fputc('\n', err_);
  barDrawn_ = false;
}

int Terminal::messageBox(const platform::MessageBoxRequest& r, bool show) {
  // The type also carries icon and other flags; the mask leaves only the button set.
  const unsigned buttons = r.type & MB_TYPEMASK;
  const bool yesNo = buttons == MB_YESNO;
  const bool question = yesNo || buttons == MB_OKCANCEL;
  // A question about to be asked is printed even when show is false, or the user would see a
  // prompt without its text.
  show = show || (question && answer_ == Answer::Ask && canAsk_);
  if (show) {
    breakLine();
    std::string text = platform::ToUtf8(r.text);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::fprintf(err_, "[%s] %s\n", platform::ToUtf8(r.caption).c_str(), text.c_str());
  }

  if (!question) return IDOK;
  const int yes = yesNo ? IDYES : IDOK, no = yesNo ? IDNO : IDCANCEL;
  const char* yesWord = yesNo ? "Yes" : "OK";
  const char* noWord = yesNo ? "No" : "Cancel";

  if (answer_ != Answer::Ask) {
    bool y = answer_ == Answer::Yes;
    if (show) std::fprintf(err_, "  answered %s (%s)\n", y ? yesWord : noWord, y ? "--yes" : "--no");
    return y ? yes : no;
  }
  if (!canAsk_) {
    if (show) std::fprintf(err_, "  answered %s: no terminal to ask on (use --yes or --no)\n", noWord);
    return no;
  }
  for (;;) {
    std::fprintf(err_, "  %s or %s? [%c/%c] ", yesWord, noWord, yesNo ? 'y' : 'o', yesNo ? 'n' : 'c');
    std::fflush(err_);
    char line[64];
    // End of input must return, since the loop otherwise repeats until it gets a known word.
    if (!std::fgets(line, sizeof line, in_)) {
      std::fprintf(err_, "\n  answered %s: end of input\n", noWord);
      return no;
    }
    std::string reply(line);
    // Swallow the rest of an overlong line.
    while (!reply.empty() && reply.back() != '\n' && std::fgets(line, sizeof line, in_)) reply = line;
    std::string word;
    for (char c : reply)
      if (!std::isspace(static_cast<unsigned char>(c))) word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Either box takes both vocabularies: "ok" to a Yes/No box gives IDYES.
    if (word == "y" || word == "yes" || word == "o" || word == "ok") return yes;
    if (word == "n" || word == "no" || word == "c" || word == "cancel") return no;
  }
}

// pct must be within 0 to 100, as a negative value would turn into a huge length. Rounding down
// gives 15 marks at 50 and 29 at 99, so the bar is full only at 100.
void Terminal::drawBar(int pct) {
  constexpr int kWidth = 30;
  std::string bar(static_cast<size_t>(pct * kWidth / 100), '#');
  bar.resize(kWidth, '.');
  // The carriage return redraws over the old bar; with no newline written, the flush makes it
  // appear.
  std::fprintf(err_, "\r%s [%s] %3d%%", platform::ToUtf8(title_).c_str(), bar.c_str(), pct);
  std::fflush(err_);
  barDrawn_ = true;
}

void Terminal::progress(const ProgressEvent& e) {
  if (!showProgress_) return;
  switch (e.kind) {
    case ProgressEvent::Kind::Start:
      title_ = e.title;
      [[fallthrough]];
    case ProgressEvent::Kind::Update:
      // An update without a title keeps the current one.
      if (!e.title.empty() && e.kind == ProgressEvent::Kind::Update) title_ = e.title;
      drawBar(std::clamp(e.kind == ProgressEvent::Kind::Start ? 0 : e.percent, 0, 100));
      break;
    case ProgressEvent::Kind::End:
      // The exporters may end without a last update at 100%.
      if (barDrawn_) drawBar(100);
      breakLine();
      break;
  }
}

}  // namespace host
