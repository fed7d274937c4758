// The subcommands of kwpack. Each takes the arguments after its own name and returns the
// process's exit status.
#pragma once

#include <span>
#include <string>

namespace kw::kwpack {

// kwpack sync --manifest URL [--patch URL] [--ca FILE] [--verify] DIR
int run_sync(std::span<const std::string> args);

// kwpack check --manifest URL [--patch URL] [--launcher URL] [--pub FILE] [--ca FILE] [--sample N]
// [--previous FILE] [--cert-days N]
int run_check(std::span<const std::string> args);

// kwpack manifest CLIENT_DIR --base-url URL --version V [--xz] [--no-hash] [--key NAME.key] [--out
// FILE]
int run_manifest(std::span<const std::string> args);
// kwpack patch OLD_MANIFEST CLIENT_DIR --base-url URL --version V [--xz] [--no-hash] [--key
// NAME.key] [--out FILE]
int run_patch(std::span<const std::string> args);
// kwpack sign-manifest FILE --key NAME.key
int run_sign_manifest(std::span<const std::string> args);
// kwpack keygen --out NAME
int run_keygen(std::span<const std::string> args);
// kwpack sign EXE --key NAME.key --version V [--url URL] [--out FILE]
int run_sign(std::span<const std::string> args);

}  // namespace kw::kwpack
