// kwpack: the operator's command-line tool. This file only picks the subcommand.
#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "commands.hpp"
#include "platform/platform.hpp"

namespace {

struct Command {
  std::string_view name;
  std::string_view summary;
  int (*run)(std::span<const std::string> args);
};

constexpr Command commands[] = {
    {"sync", "sync --manifest URL [--patch URL] DIR   bring DIR up to date as the launcher does",
     &kw::kwpack::run_sync},
    {"manifest", "manifest CLIENT_DIR --base-url URL --version V [--xz] [--out FILE]   a folder's client manifest",
     &kw::kwpack::run_manifest},
    {"patch", "patch OLD_MANIFEST CLIENT_DIR --base-url URL --version V [--xz] [--out FILE]   what changed",
     &kw::kwpack::run_patch},
    {"keygen", "keygen --out NAME   a key pair for launcher updates: NAME.pub, NAME.key", &kw::kwpack::run_keygen},
    {"sign", "sign EXE --key NAME.key --version V [--url URL] [--out FILE]   the signed launcher version record",
     &kw::kwpack::run_sign},
};

int usage() {
  std::fputs("usage: kwpack COMMAND [ARGS]\n", stderr);
  for (const Command& command : commands)
    std::fprintf(stderr, "  kwpack %.*s\n", static_cast<int>(command.summary.size()), command.summary.data());
  return 2;
}

}  // namespace

int main() {
  // UTF-8 arguments on both targets (on Windows from the wide command line).
  const std::vector<std::string> args = kw::platform::command_line_arguments();
  if (args.size() < 2) return usage();
  for (const Command& command : commands)
    if (args[1] == command.name) return command.run(std::span(args).subspan(2));
  std::fprintf(stderr, "kwpack: unknown command %s\n", args[1].c_str());
  return usage();
}
