// The viewer page: one HTML file holding the viewer script (three.js and the
// page logic, bundled at build time and built into this program), the model
// as a base64 glTF binary and the info table's data.
#include "mobtool.h"

#ifdef MOBTOOL_VIEWER_BUNDLE
__asm__(".pushsection .rodata\n"
        ".balign 16\n"
        "mobtool_viewer_js_begin:\n"
        ".incbin \"" MOBTOOL_VIEWER_BUNDLE "\"\n"
        "mobtool_viewer_js_end:\n"
        ".popsection\n"
        ".pushsection .data.rel.ro\n"
        ".balign 8\n"
        ".globl mobtool_viewer_js_range\n"
        "mobtool_viewer_js_range:\n"
        ".quad mobtool_viewer_js_begin\n"
        ".quad mobtool_viewer_js_end\n"
        ".popsection\n");
// Must keep the name of the assembler's global label. Element 0 points to the first byte of the
// script, element 1 just past the last.
extern "C" const char* const mobtool_viewer_js_range[2];
#endif

namespace mobtool {

namespace {

// Base64 in lines of 76 characters, fed in pieces of any size.
class Base64Writer {
 public:
  // Keeps a reference to the sink, which must outlive the writer. The spare 128 bytes cover what
  // is added between two size checks, so the buffer need not grow.
  explicit Base64Writer(const ByteSink& sink) : sink_(sink) { out_.reserve(kFlushAt + 128); }
  // Completes a group left over from the last call, encodes whole groups straight from the input,
  // then holds back the last 0 to 2 bytes. Pieces of 4 and 5 bytes thus give the same 12
  // characters as one piece of 9. False means the sink refused a write, and the rest of the piece
  // is dropped.
  bool Feed(std::string_view in) {
    size_t i = 0;
    while (held_ > 0 && held_ < 3 && i < in.size()) hold_[held_++] = in[i++];
    // If the piece was too short to fill the group, it is used up by now and the loops below do
    // nothing; otherwise held_ is 0 when they start. Either way hold_ cannot overflow.
    if (held_ == 3) {
      Triple(hold_);
      held_ = 0;
    }
    for (; i + 2 < in.size(); i += 3) {
      Triple(in.data() + i);
      if (out_.size() >= kFlushAt && !Flush()) return false;
    }
    while (i < in.size()) hold_[held_++] = in[i++];
    return out_.size() < kFlushAt || Flush();
  }
  // Call once, after the last Feed: it pads the remaining group and sends what is still buffered.
  // The single byte 0x4D gives v = 0x4D0000, indices 19 and 16, and so "TQ=="; two held bytes take
  // three characters and one "=".
  bool Finish() {
    if (held_ > 0) {
      uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(hold_[0])) << 16;
      if (held_ > 1) v |= static_cast<uint32_t>(static_cast<unsigned char>(hold_[1])) << 8;
      out_ += kAlphabet[v >> 18];
      out_ += kAlphabet[v >> 12 & 63];
      out_ += held_ > 1 ? kAlphabet[v >> 6 & 63] : '=';
      out_ += '=';
      held_ = 0;
    }
    return Flush();
  }

 private:
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  static constexpr size_t kFlushAt = 1 << 16;

  void Triple(const char* p) {
    // The casts through unsigned char matter where char is signed: a byte of 0x80 or more would
    // otherwise be sign-extended and spoil the upper bits. As v has 24 bits, v >> 18 is below 64
    // without a mask.
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(p[0])) << 16 |
                 static_cast<uint32_t>(static_cast<unsigned char>(p[1])) << 8 | static_cast<unsigned char>(p[2]);
    out_ += kAlphabet[v >> 18];
    out_ += kAlphabet[v >> 12 & 63];
    out_ += kAlphabet[v >> 6 & 63];
    out_ += kAlphabet[v & 63];
    // 76 characters are 19 groups, or 57 input bytes. The column carries over between calls, so
    // line breaks do not depend on how the input was cut.
    if ((column_ += 4) == 76) {
      out_ += '\n';
      column_ = 0;
    }
  }
  // Empties the buffer even if the sink fails; the caller has to stop on false.
  bool Flush() {
    const bool ok = out_.empty() || sink_(out_);
    out_.clear();
    return ok;
  }

  const ByteSink& sink_;
  std::string out_;
  char hold_[3] = {};
  size_t held_ = 0, column_ = 0;
};

// JSON inside <script>: "<" never appears raw, so no "</script>" can end it.
std::string ScriptSafe(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    // In JSON a "<" can only stand inside a string, where this escape means the same character, so
    // the parsed data is unchanged.
    if (c == '<') out += "\\u003c";
    else out += c;
  }
  return out;
}

// Works character by character, so the ampersands it inserts are not escaped again: a<b&c becomes
// a&lt;b&amp;c.
std::string HtmlText(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The ids here must match the markup in WriteViewerPage, and the right edge of #view must equal
// the width of #panel, or the two overlap or leave a gap.
constexpr const char* kStyle = R"(
html, body { margin: 0; height: 100%; background: #1d2129; color: #d8dde6; font: 13px/1.35 system-ui, sans-serif; }
#view { position: absolute; left: 0; top: 0; bottom: 0; right: 380px; }
#view canvas { width: 100%; height: 100%; display: block; }
#panel { position: absolute; top: 0; right: 0; bottom: 0; width: 380px; overflow: auto; box-sizing: border-box;
         padding: 12px 14px; background: #262b35; border-left: 1px solid #3a4150; }
h1 { font-size: 15px; margin: 0 0 8px; word-break: break-all; }
h2 { font-size: 13px; margin: 14px 0 4px; color: #aab3c2; }
table { border-collapse: collapse; width: 100%; }
th, td { text-align: left; padding: 2px 4px; vertical-align: top; }
th { color: #aab3c2; font-weight: normal; white-space: nowrap; }
td.n, th.n { text-align: right; font-variant-numeric: tabular-nums; }
#objects tr:hover { background: #303746; }
#error { color: #ff8a80; margin: 8px 0; }
.hint { color: #8a93a3; margin-top: 12px; }
#missing-textures { margin: 0; padding-left: 18px; color: #ffcc80; overflow-wrap: anywhere; }
)";

}  // namespace

// Depends on the same macro as WriteViewerPage, so false here goes with the empty result there.
bool HaveViewer() {
#ifdef MOBTOOL_VIEWER_BUNDLE
  return true;
#else
  return false;
#endif
}

// The textures the model left out, as the page's script lists them.
std::string MissingJson(const std::vector<MissingTexture>& missing) {
  std::string out;
  JsonWriter json(out);
  json.BeginArray();
  for (const MissingTexture& m : missing)
    json.BeginObject().Key("name").Str(m.name).Key("file").Str(m.file).Key("reason").Str(m.reason).EndObject();
  json.EndArray();
  return out;
}

// Returns true when the page is written, false when `glb` or the sink failed, perhaps after part
// of the page has gone out, and no value when the viewer is not built in.
std::optional<bool> WriteViewerPage(const Loaded& file, const std::function<bool(const ByteSink&)>& glb,
                                    std::string_view info_json, const ByteSink& sink,
                                    const std::vector<MissingTexture>& missing) {
#ifdef MOBTOOL_VIEWER_BUNDLE
  std::string_view script(mobtool_viewer_js_range[0], static_cast<size_t>(mobtool_viewer_js_range[1] - mobtool_viewer_js_range[0]));
  std::string page;
  page += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>mobtool: ";
  page += HtmlText(file.path);
  page += "</title>\n<style>";
  page += kStyle;
  page += "</style>\n</head>\n<body>\n<div id=\"view\"></div>\n<aside id=\"panel\">\n<h1 id=\"title\"></h1>\n"
          "<div id=\"error\" hidden></div>\n"
          "<label><input type=\"checkbox\" id=\"wireframe\"> wireframe</label>\n"
          "<h2>File</h2>\n<table id=\"totals\"></table>\n"
          // Filled by the script from the list after the model.
          "<div id=\"texture-notes\"></div>\n";
  if (file.model.format != formats::Format::Msk)
    page += "<p class=\"hint\" id=\"no-colours\">A ." + std::string(file.model.format == formats::Format::Mob ? "mob" : "mot") +
            " file holds no material colours: surfaces are drawn white, or with their texture.</p>\n";
  page += "<h2>Objects</h2>\n<table><thead><tr><th></th><th>name</th><th class=\"n\">vertices</th><th class=\"n\">triangles</th><th></th></tr></thead>"
          "<tbody id=\"objects\"></tbody></table>\n"
          "<p class=\"hint\">Drag to orbit, right-drag to pan, wheel to zoom. Axes: Y up (the files' Z).</p>\n</aside>\n";
  page += "<script type=\"application/json\" id=\"mobtool-info\">";
  page += ScriptSafe(info_json);
  page += "</script>\n<script type=\"application/octet-stream\" id=\"mobtool-model\">\n";
  // The head must reach the sink before the model, because the Base64 writer sends its blocks
  // there directly.
  if (!sink(page)) return false;
  Base64Writer base64(sink);
  // Feed's result goes back to `glb`, which can stop at a refused write. Finish must come before
  // the next sink call, or the buffered end of the model would land behind the closing tag.
  if (!glb([&base64](std::string_view bytes) { return base64.Feed(bytes); }) || !base64.Finish()) return false;
  // `missing` is read only now, after `glb` has run, so entries added to it during that call are
  // still listed.
  page = "\n</script>\n<script type=\"application/json\" id=\"mobtool-missing-textures\">" + ScriptSafe(MissingJson(missing)) +
         "</script>\n<script>\n";
  // The script comes last because an inline script runs as soon as it is parsed, and by then the
  // elements and data blocks above exist.
  if (!sink(page) || !sink(script)) return false;
  return sink("\n</script>\n</body>\n</html>\n");
#else
  (void)file;
  (void)glb;
  (void)info_json;
  (void)sink;
  (void)missing;
  (void)&MissingJson;
  (void)&ScriptSafe;
  (void)&HtmlText;
  (void)kStyle;
  // Nothing has been sent to the sink at this point.
  return std::nullopt;
#endif
}

}  // namespace mobtool
