// kwpack manifest, patch and sign, run in-process, as a new operator would get them wrong: each
// mistake is refused with its one line and exit status 2 before anything is written, or warned
// about while the outputs are still written; and xz copies never outlive the content they were
// made from.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "kwpack/build_settings.hpp"
#include "kwpack/client_tree.hpp"
#include "kwpack/commands.hpp"
#include "main/self_update.hpp"
#include "platform/platform.hpp"
#include "support/fixtures.hpp"
#include "support/test_server.hpp"
#include "support/testdata.hpp"
#include "updater/block_index.hpp"
#include "updater/decoders.hpp"
#include "updater/manifest.hpp"
#if KW_TEST_TLS
#include "support/https_server.hpp"
#endif

namespace kw {
namespace {

namespace fs = std::filesystem;
using Command = int (*)(std::span<const std::string>);

// Turns a path into the UTF-8 text that kwpack takes as an argument and prints in its messages, so
// expected lines can be built from the same bytes.
std::string utf8(const fs::path& path) { return platform::path_to_utf8(path); }

// What one in-process run leaves behind. `status` starts at -1, a value that none of the tests
// expects of a command.
struct Outcome {
  int status = -1;
  std::string errors;  // what the command wrote to stderr
};

// Calls the command function directly, with no shell and no child process, so the arguments need
// no quoting. googletest allows one stderr capture at a time: each capture must be fetched before
// the next begins, and a nested `run` would abort.
Outcome run(Command command, const std::vector<std::string>& args) {
  testing::internal::CaptureStderr();
  Outcome outcome;
  outcome.status = command(args);
  outcome.errors = testing::internal::GetCapturedStderr();
  return outcome;
}

// Works in place, from left to right. `from` must not be empty: `find` would then succeed at each
// position while the text grows, and the loop would never end.
void replace_all(std::string& text, const std::string& from, const std::string& to) {
  // The search goes on after the inserted text, so a replacement that itself holds `from` is not
  // expanded again.
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
}

// Collects what a decoder produces. The decoder writes into the one buffer that `space` lends, and
// `commit` appends the part it filled to `bytes`; since the buffer is lent again, its content must
// be committed before the next write.
class StringOutput : public DecodeOutput {
 public:
  std::string bytes;
  std::span<char> space() override { return buffer_; }
  // `size` counts from the start of the buffer and must not exceed its 4096 bytes, as the append
  // reads straight from it.
  Result<void> commit(std::size_t size) override {
    bytes.append(buffer_.data(), size);
    return {};
  }

 private:
  std::array<char, 4096> buffer_{};
};

// Unpacks a whole xz file in one `feed`, then `finish`; both must succeed. A failure comes back as
// a text that no expected content equals, so the caller's comparison fails without error handling
// of its own.
std::string decode_xz(const fs::path& file) {
  const std::string packed = test::read_file(file);
  XzDecoder decoder;
  StringOutput out;
  if (!decoder.feed(packed.data(), packed.size(), out) || !decoder.finish(out))
    return "<not an xz stream>";
  return out.bytes;
}

// Numbers as text: compresses well, so that it gets an xz copy; `digit` changes one byte.
std::string numbers(char digit = '0') {
  // The lines "0" to "19999" with their line feeds make 20 + 270 + 3600 + 45000 + 60000 = 108890
  // bytes. `digit` overwrites the single character of the first line, so `numbers('9')` starts
  // "9", "1", "2" and has the same length as `numbers()`: a check of the size alone cannot tell
  // them apart.
  std::string text;
  for (int i = 0; i < 20000; ++i) text += std::to_string(i) + "\n";
  text[0] = digit;
  return text;
}

// A client folder and a place for kwpack's outputs (`pack`).
struct Operator {
  // `dir` must stay the first member: `client` and `pack` are built from it, and members are
  // initialised in the order of their declaration. The folder and all in it belong to this object,
  // so paths taken from it are of use only while it lives.
  test::TempDir dir;
  fs::path client = dir / "client";
  fs::path pack = dir / "pack";

  // Fills the client folder but leaves `pack` uncreated; a test that looks into `pack` before
  // kwpack has run must create it first.
  Operator() {
    test::write_file(client / "system" / "l2.exe", "MZ client");
    test::write_file(client / "data" / "numbers.txt", numbers());
  }
  // "{client}", "{pack}" and "{dir}" in a text, as the paths of this operator.
  std::string fill(std::string text) const {
    // The placeholders exist because the temporary folder's name is known only once the object is
    // made, while the tables of arguments and messages are written before that.
    replace_all(text, "{client}", utf8(client));
    replace_all(text, "{pack}", utf8(pack));
    replace_all(text, "{dir}", utf8(dir.path()));
    return text;
  }
  // `name` is UTF-8 with forward slashes, which become folders below the client. A name that
  // exists already is overwritten, which is how tests change a file in place.
  void add(const std::string& name, const std::string& bytes = "x") {
    test::write_file(client / platform::path_from_utf8(name), bytes);
  }
};

// Publishes the client as version 1, with the xz copies in `pack/xz` beside the manifest. A failed
// ASSERT here leaves this function alone, not the test that called it, so callers wrap the call in
// ASSERT_NO_FATAL_FAILURE.
void manifest_with_xz(Operator& o) {
  const Outcome made = run(kwpack::run_manifest,
                           {utf8(o.client), "--base-url", "https://play.example/c", "--version",
                            "1", "--xz", "--out", utf8(o.pack / "manifest.json")});
  ASSERT_EQ(made.status, 0) << made.errors;
}

// An old release of version 1 that lists no files. A patch given `--version 1` therefore collides
// with it, while `--version 2` gets past that check and on to the next ones.
void old_manifest(Operator& o) {
  test::write_file(o.dir / "old.json", R"({"version": "1", "files": []})");
}

// keygen takes a name without extension: `release` yields `release.key`, which signs, and
// `release.pub`, which the launcher's side checks with.
void key_pair(Operator& o) {
  const Outcome made = run(kwpack::run_keygen, {"--out", utf8(o.dir / "release")});
  ASSERT_EQ(made.status, 0) << made.errors;
}

// The key pair and a launcher build that carries version 0.2.0 (a Linux one, by its marker).
void key_pair_and_build(Operator& o) {
  key_pair(o);
  // The literal is split after `\x7F` because E is a hexadecimal digit too and would be read as
  // part of the escape. The marker's version is ended by a zero byte, which has to be appended as
  // a string of its own since a literal passed by pointer stops there.
  test::write_file(o.dir / "kestrelwind", std::string("\x7F"
                                                      "ELF",
                                                      4) +
                                              "kestrelwind-launcher-version=0.2.0" +
                                              std::string(1, '\0'));
}

// Arguments of `kwpack manifest` for the operator's client with `extra` after them.
std::vector<std::string> manifest_args(std::vector<std::string> extra) {
  // The result still holds placeholders and must go through `Operator::fill` before it is run.
  std::vector<std::string> args = {"{client}", "--out", "{pack}/manifest.json"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}
// The options a correct call needs, so that a row built on them is refused for its own mistake and
// not for a missing address or version.
const std::vector<std::string> good = {"--base-url", "https://play.example/c", "--version", "2"};
std::vector<std::string> with_good(std::vector<std::string> extra) {
  // `extra` is a copy, so inserting into it leaves the caller's list alone. For `{"--no-hash"}`
  // the final order is the client, `--out` and its file, the good options, then `--no-hash`.
  extra.insert(extra.begin(), good.begin(), good.end());
  return manifest_args(extra);
}

// Copies of kwpack's usage texts, compared byte for byte in the rows of status 2. An option added
// to a command has to be added here as well, or those rows fail.
constexpr std::string_view manifest_usage =
    "manifest CLIENT_DIR --base-url URL --version V [--mirror URL]... [--xz] [--no-hash] "
    "[--no-delta] [--key NAME.key] [--expires-in DURATION] [--out FILE]";
constexpr std::string_view patch_usage =
    "patch OLD_MANIFEST CLIENT_DIR --base-url URL --version V [--mirror URL]... [--xz] "
    "[--no-hash] [--no-delta] [--key NAME.key] [--expires-in DURATION] [--out FILE]";
constexpr std::string_view sign_usage =
    "sign EXE --key NAME.key --version V [--url URL] [--out FILE]";

// For "--version is required" and the manifest usage this gives "kwpack: --version is required
// (usage: kwpack manifest CLIENT_DIR ...)" and a line feed.
std::string usage_line(const std::string& text, std::string_view usage) {
  return "kwpack: " + text + " (usage: kwpack " + std::string(usage) + ")\n";
}
// `shown` is the path as kwpack prints it, not as it is on disk: a tab in `data/a<tab>b` appears
// as the four characters `\x09`, so that a file name cannot break up the message.
std::string name_refused(const std::string& shown, const std::string& why) {
  return "kwpack: " + shown + ": " + why + "\n";
}
// Ends the messages about characters. Names that end in a dot or a space get another wording,
// because Windows drops those endings instead of refusing them.
const std::string not_allowed = ", which Windows does not allow";

// One loop runs a table of mistakes. Each row prepares a fresh operator, runs one command with its
// filled-in arguments, and compares the exit status and stderr; a row may then look at the files
// that were written. A new rule in kwpack usually needs just a new row.
TEST(Kwpack, EveryMistakeIsCaughtWithItsLineAndExitStatus) {
  struct Row {
    const char* name;
    // An empty function means that the plain client folder is enough for the row.
    std::function<void(Operator&)> setup;
    Command command;
    // Kept as text with placeholders, since each row gets its own temporary folder only when the
    // loop reaches it.
    std::vector<std::string> args;  // with {client}, {pack}, {dir}
    int status;
    // Status 2: the whole of stderr, and nothing may have been written. Otherwise one of its lines.
    std::string message;
    // Looks at the outputs after the status and message have been compared. It runs whatever those
    // comparisons said, so it must cope with a file that is missing or cannot be read.
    std::function<void(Operator&)> check = {};
    // Rows are filled by position, so a row that sets this must first give `check`, if only as
    // `{}`.
    bool posix_only = false;  // names that Windows itself cannot create for the test
  };
  // Written without a slash at its end. The row that passes this address plus "/" as a mirror
  // shows that the two forms count as the same server.
  const std::string https_base = "https://play.example/c";
  const std::vector<Row> rows = {
      // ---- releases that players could never be offered ----
      {"manifest without --version",
       {},
       kwpack::run_manifest,
       manifest_args({"--base-url", https_base}),
       2,
       usage_line("--version is required", manifest_usage)},
      {"manifest with an empty --version",
       {},
       kwpack::run_manifest,
       manifest_args({"--base-url", https_base, "--version", ""}),
       2,
       "kwpack: --version must not be empty: players are offered a release by its version\n"},
      {"patch without --version",
       old_manifest,
       kwpack::run_patch,
       {"{dir}/old.json", "{client}", "--base-url", https_base, "--out", "{pack}/patch.json"},
       2,
       usage_line("--version is required", patch_usage)},
      {"patch with the version of its manifest",
       old_manifest,
       kwpack::run_patch,
       {"{dir}/old.json", "{client}", "--base-url", https_base, "--version", "1", "--out",
        "{pack}/patch.json"},
       2,
       "kwpack: --version 1 is the version of {dir}/old.json: players who have that release would "
       "never be offered "
       "this patch\n"},
      // ---- base addresses the paths cannot follow ----
      {"--base-url with a query",
       {},
       kwpack::run_manifest,
       manifest_args({"--base-url", "https://play.example/get?file=", "--version", "2"}),
       2,
       "kwpack: --base-url must not hold a query (\"?\") or a fragment (\"#\"): the file paths go "
       "after it\n"},
      {"--base-url with a fragment",
       {},
       kwpack::run_manifest,
       manifest_args({"--base-url", "https://play.example/c#files", "--version", "2"}),
       2,
       "kwpack: --base-url must not hold a query (\"?\") or a fragment (\"#\"): the file paths go "
       "after it\n"},
      {"--base-url that is not a web address",
       {},
       kwpack::run_manifest,
       manifest_args({"--base-url", "ftp://play.example/c", "--version", "2"}),
       2,
       "kwpack: --base-url must be an http:// or https:// address\n"},
      {"--base-url over plain http is written, with a warning",
       {},
       kwpack::run_manifest,
       manifest_args({"--base-url", "http://play.example/c", "--version", "2"}),
       0,
       "kwpack: warning: --base-url is plain http: anyone on the way can change what players "
       "download; use https\n"},
      // ---- mirrors ----
      {"--mirror, twice, written in order", [](Operator& o) { o.add("a.txt"); },
       kwpack::run_manifest,
       with_good({"--mirror", "https://m1.example/c/", "--mirror", "https://m2.example/c"}), 0,
       "kwpack: {pack}/manifest.json: ",
       [](Operator& o) {
         // The first mirror was given with a slash at its end and is expected without it. The list
         // is compared as a whole because its order is part of the promise.
         auto manifest = parse_manifest(test::read_file(o.pack / "manifest.json"));
         ASSERT_TRUE(manifest.ok()) << manifest.error();
         EXPECT_EQ(manifest->mirrors,
                   (std::vector<std::string>{"https://m1.example/c", "https://m2.example/c"}));
       }},
      {"--mirror with --no-hash",
       {},
       kwpack::run_manifest,
       with_good({"--no-hash", "--mirror", "https://m1.example/c"}),
       2,
       "kwpack: --mirror with --no-hash: a copy from a mirror could not be checked\n"},
      {"--mirror over http beside an https --base-url",
       {},
       kwpack::run_manifest,
       with_good({"--mirror", "http://m1.example/c"}),
       2,
       "kwpack: --mirror http://m1.example/c: http under an https base_url\n"},
      {"--mirror that is --base-url",
       old_manifest,
       kwpack::run_patch,
       {"{dir}/old.json", "{client}", "--base-url", https_base, "--version", "2", "--mirror",
        https_base + "/", "--out", "{pack}/patch.json"},
       2,
       "kwpack: --mirror https://play.example/c given twice (or as --base-url)\n"},
      // ---- names the Windows launcher could not create ----
      {"a question mark",
       [](Operator& o) { o.add("data/what?.txt"); },
       kwpack::run_manifest,
       with_good({}),
       2,
       name_refused("data/what?.txt", "the name holds a '?'" + not_allowed),
       {},
       true},
      {"an asterisk",
       [](Operator& o) { o.add("a*b"); },
       kwpack::run_manifest,
       with_good({}),
       2,
       name_refused("a*b", "the name holds a '*'" + not_allowed),
       {},
       true},
      {"angle brackets",
       [](Operator& o) { o.add("<b>"); },
       kwpack::run_manifest,
       with_good({}),
       2,
       name_refused("<b>", "the name holds a '<'" + not_allowed),
       {},
       true},
      {"a greater-than sign",
       [](Operator& o) { o.add("a>b"); },
       kwpack::run_manifest,
       with_good({}),
       2,
       name_refused("a>b", "the name holds a '>'" + not_allowed),
       {},
       true},
      {"a bar",
       [](Operator& o) { o.add("a|b"); },
       kwpack::run_manifest,
       with_good({}),
       2,
       name_refused("a|b", "the name holds a '|'" + not_allowed),
       {},
       true},
      {"a double quote",
       [](Operator& o) { o.add("say \"hi\""); },
       kwpack::run_manifest,
       with_good({}),
       2,
       name_refused("say \"hi\"", "the name holds a '\"'" + not_allowed),
       {},
       true},
      {"a tab, shown escaped",
       [](Operator& o) { o.add("data/a\tb"); },
       kwpack::run_manifest,
       with_good({}),
       2,
       name_refused("data/a\\x09b", "the name holds the control character U+0009" + not_allowed),
       {},
       true},
      {"a line feed, shown escaped",
       [](Operator& o) { o.add("a\nb"); },
       kwpack::run_manifest,
       with_good({}),
       2,
       name_refused("a\\x0Ab", "the name holds the control character U+000A" + not_allowed),
       {},
       true},
      {"a trailing dot",
       [](Operator& o) { o.add("data/readme."); },
       kwpack::run_manifest,
       with_good({}),
       2,
       name_refused("data/readme.", "the name ends with a dot or a space, which Windows drops"),
       {},
       true},
      {"a trailing space in a folder",
       [](Operator& o) { o.add("maps /x.dat"); },
       kwpack::run_manifest,
       with_good({}),
       2,
       name_refused("maps /x.dat", "the name ends with a dot or a space, which Windows drops"),
       {},
       true},
      {"a path too long for Windows is written, with a warning",
       [](Operator& o) { o.add(std::string(200, 'a') + "/" + std::string(40, 'b')); },
       kwpack::run_manifest,
       with_good({}),
       0,
       "kwpack: warning: " + std::string(200, 'a') + "/" + std::string(40, 'b') +
           ": 264 characters as C:\\Games\\" + "client\\" + std::string(200, 'a') + "\\" +
           std::string(40, 'b') +
           ".kwpart (its part file while it downloads), over Windows' limit of 260: players' "
           "launchers then depend "
           "on long-path support\n",
       {},
       true},
      // ---- a stale xz copy ----
      {"a file changed in place gets into the patch with a new xz copy",
       [](Operator& o) {
         // The order matters: the manifest and the copy have to be made from the old content
         // first. Were the file changed before that, the manifest would already describe the new
         // bytes and the patch would have nothing to list.
         manifest_with_xz(o);
         o.add("data/numbers.txt", numbers('9'));  // the same size
       },
       kwpack::run_patch,
       {"{pack}/manifest.json", "{client}", "--base-url", https_base, "--version", "2", "--xz",
        "--out", "{pack}/patch.json"},
       0,
       "kwpack: data/numbers.txt: not the content its xz copy " +
           utf8(fs::path("{pack}") / "xz" / "data" / "numbers.txt.xz") + " was made from; listed\n",
       [](Operator& o) {
         // Just one file may be listed, since `system/l2.exe` did not change. The copy is unpacked
         // too: a patch that listed the file but pointed to the old copy would hand players the
         // wrong bytes.
         auto patch = parse_manifest(test::read_file(o.pack / "patch.json"));
         ASSERT_TRUE(patch.ok()) << patch.error();
         ASSERT_EQ(patch->files.size(), 1u);
         EXPECT_EQ(patch->files[0].path, "data/numbers.txt");
         EXPECT_TRUE(patch->files[0].xz_url.has_value());
         // Compared inside EXPECT_TRUE so that a failure does not print two texts of 108890 bytes
         // each.
         EXPECT_TRUE(decode_xz(o.pack / "xz" / "data" / "numbers.txt.xz") == numbers('9'));
       }},
      // ---- launcher update records ----
      {"sign with a plain http --url",
       key_pair,
       kwpack::run_sign,
       {"{dir}/release.pub", "--key", "{dir}/release.key", "--version", "0.2.0", "--url",
        "http://play.example/Kestrelwind.exe", "--out", "{pack}/version.json"},
       2,
       usage_line(
           "--url must be an https:// address: the launcher downloads its update only over https",
           sign_usage)},
      {"sign without --url leaves the address to the launcher",
       key_pair_and_build,
       kwpack::run_sign,
       {"{dir}/kestrelwind", "--key", "{dir}/release.key", "--version", "0.2.0", "--out",
        "{pack}/version.json"},
       0,
       "kwpack: wrote {pack}/version.json for {dir}/kestrelwind, version 0.2.0\n",
       [](Operator& o) {
         // `read_info` gives an empty `url` here, which alone would not tell a missing field from
         // one written empty. The search for the quoted key in the raw text proves that the field
         // was left out.
         auto info = read_info(test::read_file(o.pack / "version.json"));
         ASSERT_TRUE(info.ok()) << info.error();
         EXPECT_EQ(info->url, "");
         EXPECT_EQ(test::read_file(o.pack / "version.json").find("\"url\""), std::string::npos);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Windows could not create these names, so the setup itself would fail there before kwpack was
    // run.
    if (row.posix_only && platform::is_windows) continue;
    Operator o;
    // Created up front because `fs::is_empty` throws for a path that does not exist.
    fs::create_directories(o.pack);
    if (row.setup) {
      // The setups use ASSERT inside functions of their own, which ends only those functions. This
      // wrapper stops the test, so that no command runs on a half-made folder.
      ASSERT_NO_FATAL_FAILURE(row.setup(o));
    }
    // Taken after the setup, which may fill `pack` itself as `manifest_with_xz` does. For such a
    // row an empty folder could not be expected afterwards.
    const bool pack_was_empty = fs::is_empty(o.pack);
    std::vector<std::string> args;
    for (const std::string& arg : row.args) args.push_back(o.fill(arg));
    const Outcome outcome = run(row.command, args);
    EXPECT_EQ(outcome.status, row.status) << outcome.errors;
    // The messages name paths as well, so they are filled from the same operator as the arguments.
    const std::string message = o.fill(row.message);
    // A refusal must be the whole of stderr: a second line, or a progress line before it, fails
    // the row.
    if (row.status == 2) {
      EXPECT_EQ(outcome.errors, message);
      if (pack_was_empty) {
        EXPECT_TRUE(fs::is_empty(o.pack)) << "something was written";
      }
    } else {
      // The line feed put before both texts ties the message to the start of a line, the first
      // line included. The end is open unless the message brings its own line feed, so "kwpack:
      // {pack}/manifest.json: " matches whatever figures follow it.
      EXPECT_NE(("\n" + outcome.errors).find("\n" + message), std::string::npos) << outcome.errors;
    }
    if (row.check) row.check(o);
  }
}

// What kwpack refuses or warns about in a path, beyond what a test can create on disk here.
TEST(Kwpack, WindowsPathRules) {
  // Four bytes in UTF-8 and one character, but a surrogate pair in UTF-16, the form in which
  // Windows counts the length of a name.
  const std::string clef = "\xF0\x9D\x84\x9E";  // U+1D11E: two UTF-16 units
  std::string clefs;
  // 128 of them are 512 bytes, 128 code points and 256 units, one above the limit of 255. Counting
  // code points would let this name pass.
  for (int i = 0; i < 128; ++i) clefs += clef;
  // 255 letters are 510 bytes but 255 units, just within the limit. Counting bytes would refuse
  // this name, so the two names together leave UTF-16 units as the measure.
  const std::string cyrillic_255 = [] {
    std::string name;
    for (int i = 0; i < 255; ++i) name += "\xD1\x8F";  // я: one unit
    return name;
  }();
  struct Row {
    const char* name;
    std::string path;
    std::string problem;  // empty: accepted
  };
  // Literals with `\x7F` and `\x1F` are split before the "b", which is a hexadecimal digit and
  // would join the escape. The bytes C0 AF are an overlong form of "/", which strict UTF-8
  // forbids. The rules are called on plain strings, so these names are tested on systems that
  // could not store them.
  const std::vector<Row> rows = {
      {"plain", "system/l2.exe", ""},
      {"Cyrillic, spaces inside, a leading dot", "docs/Прочти меня/.hidden file.txt", ""},
      {"255 units", "data/" + cyrillic_255, ""},
      {"256 units from 128 four-byte characters", "data/" + clefs,
       "a name of 256 characters; Windows allows at most 255"},
      {"a colon", "a:b",
       "the launcher refuses this path (a \":\", a device name such as CON or NUL, or a name made "
       "only of dots and spaces)"},
      {"a device name", "sound/aux.wav",
       "the launcher refuses this path (a \":\", a device name such as CON or NUL, "
       "or a name made only of dots and spaces)"},
      {"a backslash", "a\\b", "the name holds a '\\'"},
      {"DEL is allowed",
       "a\x7F"
       "b",
       ""},
      {"unit separator",
       "a\x1F"
       "b",
       "the name holds the control character U+001F, which Windows does not allow"},
      {"invalid UTF-8", "a\xC0\xAF", "the name is not valid UTF-8"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The whole text is compared, and an accepted path must give an empty one, so a path refused
    // for the wrong reason fails as well.
    EXPECT_EQ(kwpack::path_problem(row.path), row.problem);
  }
  // C:\Games\Kestrelwind\ is 21 characters, the part file's suffix 7: 231 of path fit in 259.
  EXPECT_FALSE(kwpack::long_path_warning("Kestrelwind", std::string(231, 'a')));
  // One character more gives 21 + 232 + 7 = 260, which is already too long. The same sum explains
  // the 264 in the warning of the mistakes table: 16 for `C:\Games\client\`, 200 + 1 + 40 for the
  // path, and 7 for the suffix.
  EXPECT_TRUE(kwpack::long_path_warning("Kestrelwind", std::string(232, 'a')));
  // The separator counts like a letter: 115 + 1 + 115 = 231 still fits.
  EXPECT_FALSE(kwpack::long_path_warning("Kestrelwind",
                                         std::string(115, 'a') + "/" + std::string(115, 'b')));
  // 116 + 1 + 115 = 232 does not fit, although neither name is long by itself: the limit is on the
  // whole path.
  EXPECT_TRUE(kwpack::long_path_warning("Kestrelwind",
                                        std::string(116, 'a') + "/" + std::string(115, 'b')));
}

// Copies are kept while the file is the one they were made from, and made again otherwise.
TEST(Kwpack, XzCopiesFollowTheFilesContent) {
  // Runs the same manifest command three times over one folder: on new files, on unchanged ones
  // and on a changed one. It then takes away the copy's record to see what a patch does without
  // it.
  Operator o;
  ASSERT_NO_FATAL_FAILURE(manifest_with_xz(o));
  const fs::path copy = o.pack / "xz" / "data" / "numbers.txt.xz";
  ASSERT_TRUE(decode_xz(copy) == numbers());
  // The copy is dated back by a day so that writing it again is sure to show in its time. Without
  // this, two quick runs could leave times that a coarse file system clock cannot tell apart.
  const auto long_ago = fs::last_write_time(copy) - std::chrono::hours(24);
  fs::last_write_time(copy, long_ago);

  ASSERT_NO_FATAL_FAILURE(manifest_with_xz(o));
  EXPECT_EQ(fs::last_write_time(copy), long_ago) << "an unchanged file's copy was made again";

  // The length stays at 108890 bytes and one byte differs, so the change has to be found by the
  // content.
  o.add("data/numbers.txt", numbers('7'));
  // This run also brings the manifest up to date. From here on the manifest and the client agree,
  // so a changed file cannot be the reason why the patch below lists it.
  ASSERT_NO_FATAL_FAILURE(manifest_with_xz(o));
  EXPECT_TRUE(decode_xz(copy) == numbers('7')) << "the copy still holds the old content";

  // A copy without its record (an older kwpack made it) may be stale: the patch lists the file.
  fs::path record = copy;
  // `+=` appends to the file name and gives `numbers.txt.xz.source`; `/=` would name something
  // inside the copy.
  record += ".source";
  ASSERT_TRUE(platform::remove_file(record).ok());
  const Outcome patched =
      run(kwpack::run_patch,
          {utf8(o.pack / "manifest.json"), utf8(o.client), "--base-url", "https://play.example/c",
           "--version", "2", "--out", utf8(o.dir / "patch.json")});
  ASSERT_EQ(patched.status, 0) << patched.errors;
  auto patch = parse_manifest(test::read_file(o.dir / "patch.json"));
  ASSERT_TRUE(patch.ok()) << patch.error();
  // The file is listed even though its bytes match the manifest, because without the record
  // nothing shows what the copy was made from. The unchanged `system/l2.exe` stays out.
  ASSERT_EQ(patch->files.size(), 1u);
  EXPECT_EQ(patch->files[0].path, "data/numbers.txt");
}

// A patch says what it costs a returning player and what it saves against the whole client.
TEST(Kwpack, PatchSaysWhatItCosts) {
  // Uses round sizes and no xz copies at first, so that the summary can be checked as fixed text.
  // The second half switches to `--xz`, where the expected figure has to be worked out from the
  // patch itself.
  test::TempDir dir;
  const fs::path client = dir / "client";
  test::write_file(client / "big.bin", std::string(50000, 'b'));
  test::write_file(client / "changed.bin", std::string(2000, 'c'));
  const std::vector<std::string> base = {"--base-url", "https://play.example/c", "--out"};
  // `base` ends with `--out`, so the file name has to be the last thing added: it is that option's
  // value.
  const auto with = [&](std::vector<std::string> head, const std::string& out) {
    head.insert(head.end(), base.begin(), base.end());
    head.push_back(out);
    return head;
  };
  const Outcome made = run(kwpack::run_manifest,
                           with({utf8(client), "--version", "1"}, utf8(dir / "manifest.json")));
  ASSERT_EQ(made.status, 0) << made.errors;
  // Both changes come after the manifest of version 1. `big.bin` is left alone and is what the
  // patch saves.
  test::write_file(client / "changed.bin", std::string(3000, 'c'));
  test::write_file(client / "new.bin", std::string(1000, 'n'));

  const Outcome patched =
      run(kwpack::run_patch, with({utf8(dir / "manifest.json"), utf8(client), "--version", "2"},
                                  utf8(dir / "patch.json")));
  ASSERT_EQ(patched.status, 0) << patched.errors;
  // A kB is 1000 bytes here. The patch costs 3000 + 1000 = 4.0 kB, the whole client 50000 + 3000 +
  // 1000 = 54.0 kB, and the difference is 50.0 kB. That is 92.59 percent, and 92 is expected: the
  // fraction is cut off, not rounded.
  EXPECT_TRUE(
      patched.errors.ends_with("kwpack:   changed.bin: 3.0 kB\n"
                               "kwpack:   new.bin: 1.0 kB\n"
                               "kwpack: a returning player downloads 4.0 kB of 2 files, a new "
                               "player 54.0 kB: the patch saves 50.0 kB (92 %)\n"))
      << patched.errors;

  // With xz copies a returning player downloads the copy.
  test::write_file(client / "changed.bin", numbers());
  const Outcome packed = run(
      kwpack::run_patch, with({utf8(dir / "manifest.json"), utf8(client), "--version", "2", "--xz"},
                              utf8(dir / "patch.json")));
  ASSERT_EQ(packed.status, 0) << packed.errors;
  auto patch = parse_manifest(test::read_file(dir / "patch.json"));
  ASSERT_TRUE(patch.ok()) << patch.error();
  // Summed from the patch instead of written as a number, because the size of an xz copy depends
  // on the compressor.
  std::uint64_t downloaded = 0;
  // `transfer_form` picks the form in which an entry is downloaded, so the sum uses the copy's
  // size where there is one and the plain size otherwise.
  for (const FileEntry& entry : patch->files) downloaded += transfer_form(entry).size;
  char expected[64];
  // Must use the same unit and single decimal as kwpack's line, or equal sizes would still differ
  // as text.
  std::snprintf(expected, sizeof expected, "a returning player downloads %.1f kB of 2 files,",
                static_cast<double>(downloaded) / 1e3);
  EXPECT_NE(packed.errors.find(expected), std::string::npos) << packed.errors;
  // Guards against both sides counting plain sizes, which would agree with each other: that sum
  // would be 108890 + 1000 bytes, above this bound.
  EXPECT_LT(downloaded, numbers().size());
}

// A large file changed in a few blocks costs a returning player those blocks and the index:
// kwpack compares the patch's block index with the old manifest's, beside each document.
TEST(Kwpack, PatchSaysWhatTheChangedBlocksCost) {
  test::TempDir dir;
  const fs::path client = dir / "client";
  // 2 << 20 is 2 MiB, or 2097152 bytes, large enough for the file to get a block index.
  const std::string old_bytes = test::patterned_bytes(2 << 20, 3);
  test::write_file(client / "big.pak", old_bytes);
  const std::vector<std::string> base = {"--base-url", "https://play.example/c", "--out"};
  const Outcome made = run(kwpack::run_manifest, {utf8(client), "--version", "1", base[0], base[1],
                                                  base[2], utf8(dir / "manifest.json")});
  ASSERT_EQ(made.status, 0) << made.errors;
  // Two blocks rewritten and one block's worth appended.
  std::string new_bytes = old_bytes + std::string(delta_block_size, 'x');
  // Offset 5 lies in block 0, and 3 * delta_block_size is the first byte of block 3. Flipping one
  // bit in each is enough to make the whole block a download.
  new_bytes[5] ^= 1;
  new_bytes[3 * delta_block_size] ^= 1;
  test::write_file(client / "big.pak", new_bytes);
  const Outcome patched =
      run(kwpack::run_patch, {utf8(dir / "manifest.json"), utf8(client), "--version", "2", base[0],
                              base[1], base[2], utf8(dir / "patch.json")});
  ASSERT_EQ(patched.status, 0) << patched.errors;
  auto patch = parse_manifest(test::read_file(dir / "patch.json"));
  ASSERT_TRUE(patch.ok()) << patch.error();
  // The index is optional in an entry, so its presence has to be settled before its size is read
  // below.
  ASSERT_TRUE(patch->files.at(0).delta);
  // Blocks 0 and 3 and the appended one, plus the index itself, which the player must fetch to
  // learn which blocks differ.
  const std::uint64_t cost = 3 * delta_block_size + patch->files[0].delta->size;
  char expected[96];
  // The text stops after "(changed blocks", so the rest of the sentence can be reworded without
  // touching this test.
  std::snprintf(expected, sizeof expected, "a returning player at most %.1f kB (changed blocks",
                static_cast<double>(cost) / 1e3);
  EXPECT_NE(patched.errors.find(expected), std::string::npos) << patched.errors;
  // Both indexes stay, each under its own name.
  std::size_t indexes = 0;
  // Both documents are written to `dir`, so they share the folder `delta`. Only the number of
  // entries matters, hence the unused loop variable.
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(dir / "delta")) ++indexes;
  // One index is for the old bytes and one for the new. Had the patch written its index under the
  // old one's name, a single file would be left and the manifest of version 1 would lose the index
  // it refers to.
  EXPECT_EQ(indexes, 2u);
}

// kwpack sync as an operator's check: every failed attempt on a line of its own, the summary
// last, exit status 1 whenever something the operator published failed.
TEST(Kwpack, SyncReportsEveryFailure) {
  // Each row sets up its own server, and what the server does not publish is answered with 404.
  struct Row {
    const char* name;
    // Empty for the row in which nothing is published, so that even the manifest is missing.
    std::function<void(test::TestServer&)> setup;
    std::vector<std::string> args;  // with {server} (the server's origin) and {dir}
    int status;
    // Lines that must come in this order, the last one last; "…" at the end matches any rest.
    std::vector<std::string> lines;
  };
  // "/files" stands in for the real base address, which contains the server's origin and is known
  // only once a row's server is running.
  const std::string manifest = R"({"version": "1", "base_url": "/files",
      "files": [{"path": "a.txt", "size": 5}, {"path": "gone.txt", "size": 3}]})";
  // Publishes a release that downloads without errors; rows about failures call it first and then
  // spoil one thing.
  const auto publish = [manifest](test::TestServer& server) {
    std::string text = manifest;
    // The quotes are part of the search, so just the whole value "/files" is replaced, not a
    // longer address that contains it. The bodies served below have the 5 and 3 bytes that the
    // manifest states.
    replace_all(text, "\"/files\"", "\"" + server.url("/files") + "\"");
    server.reply("/manifest.json", {200, {}, text});
    server.serve_bytes("/files/a.txt", "hello");
    server.serve_bytes("/files/gone.txt", "abc");
  };
  const std::string sync_usage = "sync --manifest URL [--patch URL] [--ca FILE] [--verify] DIR";
  const std::string error_log =
      utf8(fs::path("{dir}") / "system" / "launcher" / "launcher-errors.log");
  // Expected lines may leave gaps: what sync prints between them is not compared. The first and
  // the last one are held to their places by the checks at the end of the loop.
  const std::vector<Row> rows = {
      {"everything published",
       publish,
       {"--manifest", "{server}/manifest.json", "{dir}"},
       0,
       {"Проверка обновлений…", "updated 2, failed 0 (version 1, patch none)"}},
      {"a file that is not there",
       [&](test::TestServer& server) {
         publish(server);
         // Has to come after `publish`, whose good answer for the same path it replaces.
         server.reply("/files/gone.txt", {404, {}, ""});
       },
       {"--manifest", "{server}/manifest.json", "{dir}"},
       1,
       {"Проверка обновлений…",
        "download gone.txt from {server}/files/gone.txt: HTTP 404 (попытка 1/6)",
        "updated 1, failed 1 (version 1, patch none); the failed attempts are in " + error_log}},
      {"a file that fails once, then arrives",
       [&](test::TestServer& server) {
         publish(server);
         // The counter is shared with the handler, which is still called after this setup has
         // returned. It is atomic because the server may answer on a thread other than the test's.
         auto served = std::make_shared<std::atomic<int>>(0);
         server.handle("/files/gone.txt", [served](const test::Request&) {
           // `fetch_add` returns the value before the addition: 0 at the first request, which gets
           // 503, then 1, which gets the file. One failed attempt is therefore reported, yet the
           // run ends with status 0.
           return served->fetch_add(1) == 0 ? test::Reply{503, {}, ""}
                                            : test::Reply{200, {}, "abc"};
         });
       },
       {"--manifest", "{server}/manifest.json", "{dir}"},
       0,
       {"Проверка обновлений…",
        "download gone.txt from {server}/files/gone.txt: HTTP 503 (попытка 1/6)",
        "updated 2, failed 0 (version 1, patch none); the failed attempts are in " + error_log}},
      {"a patch manifest that is not there",
       publish,
       {"--manifest", "{server}/manifest.json", "--patch", "{server}/patch.json", "{dir}"},
       1,
       {"Проверка обновлений…", "patch manifest {server}/patch.json: HTTP 404",
        "updated 2, failed 0 (version 1, patch none)"}},
      {"a patch manifest that cannot be read",
       [&](test::TestServer& server) {
         publish(server);
         // Well-formed JSON that is no manifest. The client's own files still arrive, so the
         // summary counts no failure, but the status is 1 because a document the operator
         // published is unusable.
         server.reply("/patch.json", {200, {}, R"({"version": "2", "files": null})"});
       },
       {"--manifest", "{server}/manifest.json", "--patch", "{server}/patch.json", "{dir}"},
       1,
       {"Проверка обновлений…", "patch manifest {server}/patch.json: манифест: …",
        "updated 2, failed 0 (version 1, patch none)"}},
      {"a client manifest that is not there",
       {},
       {"--manifest", "{server}/manifest.json", "{dir}"},
       2,
       {"Проверка обновлений…", "sync failed: HTTP 404"}},
      {"--ca that cannot be read",
       publish,
       {"--manifest", "{server}/manifest.json", "--ca", "{dir}/missing.pem", "{dir}"},
       2,
       {"kwpack: --ca {dir}/missing.pem: …"}},
      {"no --manifest", publish, {"{dir}"}, 2, {usage_line("--manifest is required", sync_usage)}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    test::TestServer server;
    test::TempDir dir;
    if (row.setup) row.setup(server);
    // Used for the arguments and the expected lines alike, so that addresses and paths in both
    // come from this row's server and folder.
    const auto fill = [&](std::string text) {
      replace_all(text, "{server}", server.url(""));
      replace_all(text, "{dir}", utf8(dir.path()));
      return text;
    };
    std::vector<std::string> args;
    for (const std::string& arg : row.args) args.push_back(fill(arg));
    const Outcome outcome = run(kwpack::run_sync, args);
    EXPECT_EQ(outcome.status, row.status) << outcome.errors;

    std::vector<std::string> lines;
    // Splits stderr into lines without their line feeds. A last line with no line feed is kept:
    // `end` is then npos, `substr` takes the rest, and `start` moves to the end. A final line feed
    // adds no empty line.
    for (std::size_t start = 0; start < outcome.errors.size();) {
      const std::size_t end = outcome.errors.find('\n', start);
      lines.push_back(outcome.errors.substr(start, end - start));
      start = end == std::string::npos ? outcome.errors.size() : end + 1;
    }
    // One line feed at the end is dropped first, since `usage_line` supplies one and the split
    // lines have none. The ellipsis is three bytes in UTF-8, so its length is taken from the text
    // and not counted as 1. "Проверка обновлений…" ends with one as well and is therefore also
    // compared as a beginning.
    const auto matches = [](const std::string& line, std::string expected) {
      if (expected.ends_with("\n")) expected.pop_back();
      if (!expected.ends_with("…")) return line == expected;
      return line.starts_with(expected.substr(0, expected.size() - std::string_view("…").size()));
    };
    // `at` moves forward only, so an expected line that appears earlier than its predecessor is
    // not found. Once a line is missing, `at` stands at the end and the remaining ones are
    // reported too.
    std::size_t at = 0;
    for (const std::string& expected : row.lines) {
      while (at < lines.size() && !matches(lines[at], fill(expected))) ++at;
      EXPECT_LT(at, lines.size()) << "no line " << fill(expected) << " in order in:\n"
                                  << outcome.errors;
    }
    // A run says first which launchers it stands for.
    const std::string settings =
        "kwpack sync: as launchers built with " + kwpack::build_settings_text();
    // Tested for being present before it is compared, because a run refused over its arguments
    // prints no such line.
    const bool said = !lines.empty() && lines.front() == settings;
    // Rows whose first expected line starts with "kwpack: " are refused before the run begins, and
    // the announcement must then be absent. In the other rows it must be there.
    EXPECT_EQ(said, !row.lines.front().starts_with("kwpack: ")) << outcome.errors;
    // Taken out so that `front` below is the first line the row itself describes.
    if (said) lines.erase(lines.begin());
    // `front` and `back` of an empty vector are undefined, so the test has to stop here if nothing
    // is left.
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(matches(lines.front(), fill(row.lines.front()))) << "a line before the first:\n"
                                                                 << outcome.errors;
    EXPECT_TRUE(matches(lines.back(), fill(row.lines.back()))) << "the summary is not last:\n"
                                                               << outcome.errors;
  }
}

// With mirrors, sync names each server and what it served; a server that lied is named as such.
TEST(Kwpack, SyncSaysWhatEachServerServed) {
  // The three servers offer the same paths; the third answers with wrong bytes. The run as a whole
  // must succeed while the report tells the three apart.
  test::TestServer base, mirror, liar;
  Manifest manifest;
  manifest.version = "1";
  manifest.base_url = base.url("/c");
  // Digests are what makes mirrors usable: without them a wrong copy of the right size could not
  // be noticed.
  manifest.hashed = true;
  manifest.mirrors = {mirror.url("/c"), liar.url("/c")};
  for (int i = 0; i < 6; ++i) {
    const std::string path = "f" + std::to_string(i) + ".txt";
    // Lengths from 1000 to 1005 and a letter of its own for each file, so no two files share a
    // content or a digest.
    const std::string bytes(1000 + i, static_cast<char>('a' + i));
    FileEntry& entry = manifest.files.emplace_back();
    entry.path = path;
    entry.size = bytes.size();
    entry.sha256 = test::sha256_of(bytes);
    base.serve_bytes("/c/" + path, bytes);
    mirror.serve_bytes("/c/" + path, bytes);
    // The same length as the real file, so the size gives nothing away and just the digest can
    // expose it.
    liar.serve_bytes("/c/" + path, std::string(bytes.size(), '?'));
  }
  base.reply("/manifest.json", {200, {}, *manifest_text(manifest)});
  test::TempDir dir;
  const Outcome outcome =
      run(kwpack::run_sync, {"--manifest", base.url("/manifest.json"), utf8(dir.path())});
  // Wrong answers from one mirror are no failure of the run, as the other two servers hold the
  // right files.
  EXPECT_EQ(outcome.status, 0) << outcome.errors;
  for (const test::TestServer* server : {&base, &mirror, &liar}) {
    const std::string named = "\nserver " + server->url("/c") + ": ";
    // `named` begins with a line feed and the text searched has one put before it, so a match is
    // found on the first line too. The two shifts cancel out: the position found is that of the
    // "s" of "server" in `outcome.errors` itself, and `substr` can use it as it is.
    const std::size_t at = ("\n" + outcome.errors).find(named);
    ASSERT_NE(at, std::string::npos) << outcome.errors;
    const std::string line = outcome.errors.substr(at, outcome.errors.find('\n', at) - at);
    // Which server gets which file is not fixed, so the lying one may never have been asked. It
    // then has no failed attempt and need not be marked.
    const bool failed = line.find(" 0 failed attempts") == std::string::npos;
    // For the two honest servers the right side is false, so their lines must not end that way.
    // For the third the mark is expected exactly when it had failed attempts.
    EXPECT_EQ(line.ends_with("not used again"), server == &liar && failed) << line;
  }
  EXPECT_NE(outcome.errors.find("\nupdated 6, failed 0 (version 1, patch none)"), std::string::npos)
      << outcome.errors;
}

#if KW_TEST_TLS
// A staging server with a self-made certificate: refused, then checked once its certificate is
// given with --ca.
TEST(Kwpack, SyncTrustsTheCertificateGivenWithCa) {
  // Two runs against the same address that differ in `--ca` and nothing else, so the certificate
  // given is what decides between them.
  test::HttpsServer server;
  ASSERT_TRUE(server.ready());
  test::TempDir dir;
  // A release without files: success then means that the manifest itself arrived over the
  // connection.
  server.reply("/manifest.json", {200, {}, R"({"version": "1", "files": []})"});
  test::write_file(dir / "ca.pem", server.certificate_pem());

  const Outcome untrusted =
      run(kwpack::run_sync, {"--manifest", server.url("/manifest.json"), utf8(dir / "client")});
  // Status 2 and not 1, because without the client manifest there is nothing to bring up to date.
  EXPECT_EQ(untrusted.status, 2);
  // Stops after the prefix for network errors, so the reason given after it is not tied to one
  // wording.
  EXPECT_NE(untrusted.errors.find("\nsync failed: сеть: "), std::string::npos) << untrusted.errors;

  const Outcome trusted = run(kwpack::run_sync, {"--manifest", server.url("/manifest.json"), "--ca",
                                                 utf8(dir / "ca.pem"), utf8(dir / "client")});
  EXPECT_EQ(trusted.status, 0) << trusted.errors;
  // The summary must be the last line, and the line feed before it makes sure that it starts a
  // line of its own.
  EXPECT_TRUE(trusted.errors.ends_with("\nupdated 0, failed 0 (version 1, patch none)\n"))
      << trusted.errors;
}
#endif

}  // namespace
}  // namespace kw
