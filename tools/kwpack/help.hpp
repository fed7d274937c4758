// What kwpack says about itself: each subcommand's usage line, its one-line description and one
// line for each of its arguments, for `kwpack COMMAND --help` and for the usage errors.
#pragma once

#include <span>
#include <string_view>

namespace kw::kwpack {

struct ArgumentHelp {
  std::string_view name;  // as in the usage line: "--base-url URL", "CLIENT_DIR"
  std::string_view text;
};

struct CommandHelp {
  std::string_view usage;  // after "kwpack "
  std::string_view description;
  std::span<const ArgumentHelp> arguments;
};

extern const CommandHelp check_help, sync_help, manifest_help, patch_help, sign_manifest_help,
    keygen_help, sign_help;

// The usage line, the description and the arguments, on stdout.
void print_help(const CommandHelp& help);

}  // namespace kw::kwpack
