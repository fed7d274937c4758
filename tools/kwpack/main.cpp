// kwpack: the operator's command-line tool. This file only picks the subcommand.
#include <algorithm>
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "build_settings.hpp"
#include "commands.hpp"
#include "help.hpp"
#include "kw/version.hpp"
#include "platform/platform.hpp"

namespace {

// One row of the subcommand table. `help` is a reference, so the object it names must outlive the
// table; `run` gets only the arguments after the subcommand's name, and its result becomes the
// exit status.
struct Command {
  std::string_view name;
  const kw::kwpack::CommandHelp& help;
  int (*run)(std::span<const std::string> args);
};

// Both the lookup in main and the usage text walk this table, so a new row is dispatched and
// listed at once, in this order.
const Command commands[] = {
    {"check", kw::kwpack::check_help, &kw::kwpack::run_check},
    {"sync", kw::kwpack::sync_help, &kw::kwpack::run_sync},
    {"manifest", kw::kwpack::manifest_help, &kw::kwpack::run_manifest},
    {"patch", kw::kwpack::patch_help, &kw::kwpack::run_patch},
    {"sign-manifest", kw::kwpack::sign_manifest_help, &kw::kwpack::run_sign_manifest},
    {"keygen", kw::kwpack::keygen_help, &kw::kwpack::run_keygen},
    {"sign", kw::kwpack::sign_help, &kw::kwpack::run_sign},
};

// `to` is stdout when help was asked for and stderr after a mistake, so piped output holds only
// requested text.
void print_usage(std::FILE* to) {
  kw::platform::write_diagnostic(
      "usage: kwpack COMMAND [ARGS]   (kwpack COMMAND --help for its arguments)", to);
  for (const Command& command : commands) {
    kw::platform::write_diagnostic("  kwpack " + std::string(command.help.usage), to);
    kw::platform::write_diagnostic("      " + std::string(command.help.description), to);
  }
}

}  // namespace

int main() {
  // UTF-8 arguments on both targets (on Windows from the wide command line).
  const std::vector<std::string> args = kw::platform::command_line_arguments();
  // args[0] is the program, so fewer than two entries means no subcommand was given.
  if (args.size() < 2) {
    print_usage(stderr);
    return 2;
  }
  if (args[1] == "--help" || args[1] == "help") {
    print_usage(stdout);
    return 0;
  }
  if (args[1] == "--version") {
    std::printf("kwpack %.*s\n", static_cast<int>(kw::launcher_version.size()),
                kw::launcher_version.data());
    std::printf("for launchers built with: %s\n", kw::kwpack::build_settings_text().c_str());
    return 0;
  }
  for (const Command& command : commands) {
    if (args[1] != command.name) continue;
    // For `kwpack keygen --out k` this views {"--out", "k"}; it borrows from `args`, which lives
    // until main returns.
    const std::span<const std::string> rest = std::span(args).subspan(2);
    // Looked for before `run` parses anything, so --help works at any position and without the
    // required arguments.
    if (std::find(rest.begin(), rest.end(), "--help") != rest.end()) {
      kw::kwpack::print_help(command.help);
      return 0;
    }
    return command.run(rest);
  }
  kw::platform::write_diagnostic("kwpack: unknown command " + args[1]);
  print_usage(stderr);
  return 2;
}
