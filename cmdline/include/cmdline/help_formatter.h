// Help pages of the programs that parse their command lines with CLI11
// (scenehost, mobtool), all in one shape: the usage line and what the command
// does (the intro), the options as CLI11 lists them, the commands with their
// arguments (top level only), and the footer (an example, the exit statuses).
// Header-only: its users link CLI11 and fmt.
#pragma once

#include <map>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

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
    return fmt::format("  {:<22} {}\n", sub->get_name() + (args.empty() ? "" : " " + args), sub->get_description());
  }

 private:
  std::map<const CLI::App*, std::string> intro_, args_;
};

}  // namespace cmdline
