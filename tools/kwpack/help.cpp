// The texts of kwpack's --help.
#include "help.hpp"

#include <algorithm>
#include <cstdio>

namespace kw::kwpack {

namespace {

// Holds the texts behind --help as constant tables and prints one of them on request. Each
// subcommand has an array of argument rows; a CommandHelp joins that array with a usage line and a
// description, and print_help lays them out on stdout. Nothing here parses arguments, so a new
// option needs its row and its place in the usage line as well as the code that reads it. The
// views and spans point at literals and arrays that live as long as the program, so nothing is
// owned or copied.
constexpr ArgumentHelp sync_arguments[] = {
    {"--manifest URL", "the client manifest, as the launcher reads it"},
    {"--patch URL", "the patch manifest; a patch that cannot be fetched or read fails the check"},
    {"--ca FILE",
     "also trust the certificates in FILE (PEM), for a server with a self-made certificate"},
    {"--verify",
     "also read every file a hashed manifest lists and fetch again each one whose SHA-256 differs"},
    {"DIR", "the folder to bring up to date; an empty one checks everything that was published"},
};
// Rows are printed in this order, which is independent of the usage line: --launcher is third
// there and seventh here. The 14 days in the last row are plain text, so they must be kept equal
// to the default that the command applies.
constexpr ArgumentHelp check_arguments[] = {
    {"--manifest URL", "the client manifest, as the launcher reads it"},
    {"--patch URL", "the patch manifest"},
    {"--pub FILE",
     "check the signatures with this public key (NAME.pub) in place of the build's key"},
    {"--ca FILE",
     "also trust the certificates in FILE (PEM), for a server with a self-made certificate"},
    {"--sample N", "read only N of the files, spread over the list, for a quick look"},
    {"--previous FILE",
     "the patch published last: a patch whose content changed keeps no old version"},
    {"--launcher URL",
     "also the launcher version record (version.json) and the build it names: its size, and its "
     "signature by the build's update key (or --pub)"},
    {"--cert-days N", "warn of a server certificate that ends within N days (14; 0: no warning)"},
};
// Shared by manifest and patch. patch_arguments picks these rows by index, so a row added at the
// end shows up in the help of patch only once its index is added there too. The 1 MiB is written
// out by hand, while write_delta_indexes goes by delta_min_file_size: a change to that constant
// needs a change here.
constexpr ArgumentHelp pack_arguments[] = {
    {"CLIENT_DIR", "the client folder, exactly as players should have it"},
    {"--base-url URL",
     "where CLIENT_DIR is served (https://…, no \"?\" or \"#\"); each path goes after it"},
    {"--version V",
     "the release's version: players are offered a release whose version they have not got"},
    {"--xz", "also write an xz copy of each file that shrinks, into the folder xz beside --out"},
    {"--no-hash", "leave out the SHA-256 of each file (written by default, hashed on every core)"},
    {"--no-delta",
     "leave out the block index of each file of 1 MiB or more (written by default with --out into "
     "the folder delta beside it; players then fetch only a changed file's changed blocks)"},
    {"--key NAME.key",
     "also write the signature FILE.minisig beside --out, for a launcher built with "
     "KW_SIGNED_MANIFESTS"},
    {"--out FILE", "where to write the manifest (stdout when not given; --xz and --key need it)"},
    {"--expires-in DURATION",
     "with --key: the signature stops counting after DURATION (30d, 12h); players then get "
     "nothing from it until you sign again"},
    {"--mirror URL",
     "another server with the same folder as --base-url (repeatable, at most 16; https when "
     "--base-url is); launchers spread downloads over all and check every file"},
};
// The old manifest comes first, as on the command line, then all ten shared rows. An array cannot
// be spliced into another initializer, hence the list of single elements.
constexpr ArgumentHelp patch_arguments[] = {
    {"OLD_MANIFEST", "the client manifest that is online; the patch lists what changed since"},
    pack_arguments[0],
    pack_arguments[1],
    pack_arguments[2],
    pack_arguments[3],
    pack_arguments[4],
    pack_arguments[5],
    pack_arguments[6],
    pack_arguments[7],
    pack_arguments[8],
    pack_arguments[9],
};
// The key is required here, so unlike the shared row, the one for --expires-in does not begin with
// "with --key".
constexpr ArgumentHelp sign_manifest_arguments[] = {
    {"FILE", "a client or patch manifest, exactly as it is published"},
    {"--key NAME.key", "the secret key of kwpack keygen (or of minisign -G -W)"},
    {"--expires-in DURATION",
     "the signature stops counting after DURATION (30d, 12h); players then get nothing from the "
     "manifest until you sign again"},
};
constexpr ArgumentHelp keygen_arguments[] = {
    {"--out NAME",
     "write NAME.pub (public) and NAME.key (secret, no password); never replaces a key"},
};
// The version resource and the marker are the two places executable_version reads. Leaving out
// --url gives a record without an address, which check_launcher_release reports as a note and not
// as a problem.
constexpr ArgumentHelp sign_arguments[] = {
    {"EXE", "the launcher executable to publish"},
    {"--key NAME.key", "the secret key of kwpack keygen (or of minisign -G -W)"},
    {"--version V",
     "the version EXE carries (its version resource, or the marker of a Linux build); another one "
     "is refused"},
    {"--url URL",
     "where players download EXE (https://); without it the launcher uses its launcher_url"},
    {"--out FILE", "where to write the version record (stdout when not given)"},
};

}  // namespace

// A const object at namespace scope is private to its source file unless declared extern first;
// the declarations in help.hpp are what let other files link to these.
const CommandHelp check_help = {
    "check --manifest URL [--patch URL] [--launcher URL] [--pub FILE] [--ca FILE] [--sample N] "
    "[--previous FILE] [--cert-days N]",
    "read what is online as players' launchers will, and name every problem; writes nothing",
    check_arguments};
const CommandHelp sync_help = {
    "sync --manifest URL [--patch URL] [--ca FILE] [--verify] DIR",
    "bring DIR up to date exactly as the launcher does: a check of what you published",
    sync_arguments};
// Adjacent literals are joined with nothing between them, so each piece but the last must end with
// its own space. The dots after --mirror mark it as repeatable.
const CommandHelp manifest_help = {
    "manifest CLIENT_DIR --base-url URL --version V [--mirror URL]... [--xz] [--no-hash] "
    "[--no-delta] [--key NAME.key] [--expires-in DURATION] [--out FILE]",
    "the client manifest of a client folder", pack_arguments};
const CommandHelp patch_help = {
    "patch OLD_MANIFEST CLIENT_DIR --base-url URL --version V [--mirror URL]... [--xz] "
    "[--no-hash] [--no-delta] [--key NAME.key] [--expires-in DURATION] [--out FILE]",
    "a patch manifest: the files new or changed since OLD_MANIFEST", patch_arguments};
const CommandHelp sign_manifest_help = {
    "sign-manifest FILE --key NAME.key [--expires-in DURATION]",
    "FILE.minisig: the signature of a manifest, for a launcher built with "
    "KW_SIGNED_MANIFESTS",
    sign_manifest_arguments};
const CommandHelp keygen_help = {
    "keygen --out NAME", "the key pair that launcher updates are signed with", keygen_arguments};
const CommandHelp sign_help = {"sign EXE --key NAME.key --version V [--url URL] [--out FILE]",
                               "the signed launcher version record (version.json) of EXE",
                               sign_arguments};

void print_help(const CommandHelp& help) {
  // A string_view need not end in a NUL, so each text is printed with its length as the precision.
  // printf expects that precision as an int, hence the casts from size_t.
  std::printf("usage: kwpack %.*s\n%.*s\n\n", static_cast<int>(help.usage.size()),
              help.usage.data(), static_cast<int>(help.description.size()),
              help.description.data());
  // The widest name sets the column. For sign-manifest that is "--expires-in DURATION" with 21
  // characters, so every text starts after 2 + 21 + 2 = 25 characters. Widths count bytes, so
  // names must stay ASCII to line up; the texts come last, unpadded, and may hold other
  // characters.
  std::size_t width = 0;
  for (const ArgumentHelp& argument : help.arguments) width = std::max(width, argument.name.size());
  for (const ArgumentHelp& argument : help.arguments)
    std::printf("  %-*.*s  %.*s\n", static_cast<int>(width), static_cast<int>(argument.name.size()),
                argument.name.data(), static_cast<int>(argument.text.size()), argument.text.data());
}

}  // namespace kw::kwpack
