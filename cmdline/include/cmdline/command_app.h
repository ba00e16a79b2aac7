// The programs with commands (scenehost, mobtool) parse their command lines
// with CLI11 in one way: help pages in one shape (the usage line and what the
// command does, the options as CLI11 lists them, the commands with their
// arguments at the top level, then an example and the exit statuses), and the
// same messages for the words nobody takes. Header-only: its users link CLI11
// and fmt.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cmdline/exit_status.h"

namespace cmdline {

class HelpFormatter : public CLI::Formatter {
 public:
  HelpFormatter() { column_width(24); }
  void setIntro(const CLI::App* app, std::string text) { intro_[app] = std::move(text); }
  void setUsageArgs(const CLI::App* app, std::string args) { args_[app] = std::move(args); }

  std::string make_help(const CLI::App* app, std::string, CLI::AppFormatMode mode) const override {
    std::string out;
    if (auto it = intro_.find(app); it != intro_.end()) out += it->second;
    out += make_groups(app, mode);
    if (!app->get_subcommands([](const CLI::App*) { return true; }).empty()) out += make_subcommands(app, mode);
    out += "\n" + make_footer(app);
    // One blank line between the parts, whatever each part starts or ends with.
    for (size_t at; (at = out.find("\n\n\n")) != std::string::npos;) out.erase(at, 1);
    return out;
  }
  std::string make_option(const CLI::Option* opt, bool positional) const override {
    return Row(make_option_name(opt, positional) + make_option_opts(opt), make_option_desc(opt), get_column_width());
  }
  std::string make_option_name(const CLI::Option* opt, bool positional) const override {
    // "--yes" rather than CLI11's "--yes,-y" ordering: the names as declared.
    return positional ? opt->get_name(true, false) : opt->get_name(false, true);
  }
  // The arguments a command's usage line names ("SCENE OUTPUT").
  std::string usageArgs(const CLI::App* app) const {
    auto it = args_.find(app);
    return it == args_.end() ? std::string() : it->second;
  }

  std::string make_subcommand(const CLI::App* sub) const override {
    std::string args = usageArgs(sub);
    return Row(sub->get_name() + (args.empty() ? "" : " " + args), sub->get_description(), 25);
  }

 private:
  // "  NAME  description", the description from column `width` on; at least
  // two spaces apart (readers of the help, help2man and the completion
  // generator among them, tell the two apart by them), else the description
  // starts on the next line.
  static std::string Row(const std::string& name, const std::string& description, size_t width) {
    std::string out = "  " + name;
    if (!description.empty()) {
      if (out.size() + 2 > width) out += "\n" + std::string(width, ' ');
      else out.append(width - out.size(), ' ');
      for (char c : description) {
        out += c;
        if (c == '\n') out.append(width, ' ');
      }
    }
    return out + "\n";
  }

  std::map<const CLI::App*, std::string> intro_, args_;
};

// A program's top level and its commands. Every command takes its arguments
// into one list (checked for count by the program) and its own options.
class CommandApp {
 public:
  // `intro`: the usage line and what the program does; `footer`: its example
  // and exit statuses; `helpExample`: the command named in "--help"'s text.
  CommandApp(const std::string& program, const std::string& helpExample, std::string intro, std::string footer)
      : app_("", program), formatter_(std::make_shared<HelpFormatter>()) {
    app_.formatter(formatter_);
    app_.set_help_flag("-h,--help", "show help (also after a command: " + program + " " + helpExample + " --help)");
    app_.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app_.require_subcommand(0, 1);
    app_.allow_extras();
    app_.group("Commands");
    app_.add_flag("--version", version_, "show the version")->disable_flag_override();
    formatter_->setIntro(&app_, std::move(intro));
    app_.footer(std::move(footer));
  }

  CLI::App& app() { return app_; }
  HelpFormatter& formatter() { return *formatter_; }
  bool version() const { return version_; }

  // A command NAME with its usage arguments ("SCENE OUTPUT"), taking its
  // arguments into `args`; `text` says what it does (a line beginning with
  // spaces continues the usage line, as "   or: ...").
  CLI::App* AddCommand(const std::string& name, const std::string& summary, const std::string& usageArgs,
                       std::vector<std::string>& args, const std::string& text) {
    CLI::App* sub = app_.add_subcommand(name, summary);
    sub->set_help_flag("-h,--help", "show this help");
    sub->allow_extras();
    sub->add_option("args", args)->group("");
    formatter_->setUsageArgs(sub, usageArgs);
    formatter_->setIntro(sub, fmt::format("Usage: {} {} [OPTIONS]{}{}\n{}{}", app_.get_name(), name,
                                          usageArgs.empty() ? "" : " ", usageArgs, text[0] == ' ' ? "" : "\n", text));
    commands_.push_back(name);
    return sub;
  }

  // "export, info, plugins or convert".
  std::string CommandList() const {
    std::string list;
    for (size_t i = 0; i < commands_.size(); ++i)
      list += (i == 0 ? "" : i + 1 == commands_.size() ? " or " : ", ") + commands_[i];
    return list;
  }

  // After parsing: what is wrong with the words no option or command took
  // ("" when nothing): an unknown option, an unknown command (with the one
  // meant when it looks like a slip), or no command at all without --version.
  std::string LeftoverError() const {
    for (const std::string& extra : app_.remaining()) {
      if (extra.rfind("-", 0) == 0 && extra != "-") return "unknown option '" + OptionName(extra) + "'";
      const std::string meant = ClosestMatch(extra, commands_);
      return "unknown command '" + extra + "'" + (meant.empty() ? "" : ": did you mean '" + meant + "'?") +
             " (expected " + CommandList() + ")";
    }
    const CLI::App* command = chosen();
    if (!command) return version_ ? "" : "no command given (" + CommandList() + ")";
    for (const std::string& extra : command->remaining())
      if (extra != "--") return "unknown option '" + OptionName(extra) + "' for '" + command->get_name() + "'";
    return "";
  }

  // The command given; null when none.
  const CLI::App* chosen() const {
    auto given = app_.get_subcommands();
    return given.empty() ? nullptr : given.front();
  }

 private:
  static std::string OptionName(const std::string& arg) { return arg.substr(0, arg.find('=')); }

  CLI::App app_;
  std::shared_ptr<HelpFormatter> formatter_;
  bool version_ = false;
  std::vector<std::string> commands_;
};

}  // namespace cmdline
