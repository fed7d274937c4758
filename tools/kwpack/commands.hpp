// The subcommands of kwpack. Each takes the arguments after its own name and returns the
// process's exit status.
#pragma once

#include <span>
#include <string>

namespace kw::kwpack {

// kwpack sync --manifest URL [--patch URL] DIR
int run_sync(std::span<const std::string> args);

}  // namespace kw::kwpack
