// Manifests: reading rules (objects and positional arrays), path keys, entry addresses, transfer
// forms, and the mapping of listed paths into the client folder.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "support/test_server.hpp"
#include "updater/http.hpp"
#include "updater/manifest.hpp"

namespace kw {
namespace {

namespace fs = std::filesystem;

// An absent value prints as - without quotes and a present one in single quotes, so an empty
// string stays apart from a missing one: "version": "" gives v='' while "base_url": null gives
// b=-.
std::string describe(const std::optional<std::string>& text) {
  return text ? "'" + *text + "'" : "-";
}
// Numbers stand bare, so a size of 0 prints as 0 and a missing size as -.
std::string describe(const std::optional<std::uint64_t>& n) { return n ? std::to_string(*n) : "-"; }

// "v=… b=… [path size url download_size xz_url xz_size; …]" or "fault <text>".
std::string read(std::string_view text) {
  const Result<Manifest> manifest = parse_manifest(text);
  // A fault replaces the whole text, so a case that expects a fault also shows that no partial
  // manifest came back.
  if (!manifest) return "fault " + manifest.error();
  std::string out =
      "v=" + describe(manifest->version) + " b=" + describe(manifest->base_url) + " [";
  // The path is a plain string, so it is quoted here and not by describe, and an empty path shows
  // as ''. The hash flag and the digests are left out; read_hashes further down prints those.
  for (const FileEntry& e : manifest->files) {
    out += "'" + e.path + "' " + describe(e.size) + " " + describe(e.url) + " " +
           describe(e.download_size) + " " + describe(e.xz_url) + " " + describe(e.xz_size) + ";";
  }
  return out + "]";
}

// The JSON text goes in as it stands, and expected is the full string read() returns for it, fault
// position included. Changing the format in read() therefore means changing the expected strings
// of the tests that use it.
struct Case {
  std::string text;
  std::string expected;
};

// EXPECT_EQ lets the loop go on after a mismatch, so one run reports every failing case, each with
// its input.
void expect_cases(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(read(c.text), c.expected) << "input: " << c.text;
}

// A missing key and a null both leave the field absent. Names match by exact case, so "Size": -1
// is an unknown key that is skipped and the entry keeps size 0. The "sha256" there is skipped too,
// because the document has no top-level "hash". An empty path is accepted when reading; refusing
// it is left to resolve_client_path. In the raw strings "system\\l2.exe" is a JSON escape for one
// backslash, which is the same single backslash the expected literal spells.
TEST(Manifest, ObjectsAndTheirDefaults) {
  expect_cases({
      {"{}", "v=- b=- []"},
      {R"({"files": []})", "v=- b=- []"},
      {R"({"version": "", "base_url": null})", "v='' b=- []"},
      {R"({"version": "1.2", "base_url": "https://cdn/c/", "files": [
          {"path": "system\\l2.exe", "size": 5, "url": "u", "download_size": 3, "xz_url": "x",
           "xz_size": 2},
          {"path": "a.txt", "size": null, "url": null, "download_size": null, "xz_url": null,
           "xz_size": null},
          {"path": "", "size": 0, "sha256": "ab12", "Size": -1, "extra": [[{"x": null}]]}]})",
       "v='1.2' b='https://cdn/c/' ['system\\l2.exe' 5 'u' 3 'x' 2;'a.txt' - - - - -;'' 0 - - - "
       "-;]"},
  });
}

// By position a document is version, base URL, files, and an entry is path, size, url, download
// size, xz url, xz size. Trailing elements may be left off, and null skips one in the middle:
// ["r", null, null, null, "x"] sets the path and the xz url. The files array may mix both entry
// forms. A missing path is reported at the entry's opening bracket, column 12 in {"files": [[]]},
// while an element too many is reported where it stands: the seventh element, 4, is at column 37.
TEST(Manifest, ArraysByPosition) {
  expect_cases({
      {"[]", "v=- b=- []"},
      {R"(["7", "b", [["p", 1, "u", 2, "x", 3], ["q"], ["r", null, null, null, "x"], {"path": "s"}]])",
       "v='7' b='b' ['p' 1 'u' 2 'x' 3;'q' - - - - -;'r' - - - 'x' -;'s' - - - - -;]"},
      {R"(["7"])", "v='7' b=- []"},
      {R"([null, null, [["p"]]])", "v=- b=- ['p' - - - - -;]"},
      {R"({"files": [[]]})", R"(fault missing "path" at line 1, column 12)"},
      {R"({"files": [[null]]})", R"(fault "path": expected a string at line 1, column 13)"},
      {R"({"files": [["p", 1, "u", 2, "x", 3, 4]]})",
       "fault file entry: more than 6 elements at line 1, column 37"},
      {R"(["7", "b", [], 1])", "fault document: more than 3 elements at line 1, column 16"},
      {R"([1])", R"(fault "version": expected a string or null at line 1, column 2)"},
      {R"(["7", "b", null])", R"(fault "files": expected an array at line 1, column 12)"},
      {R"([null, null, [["p", "1"]]])",
       R"(fault "size": expected an unsigned integer at line 1, column 21)"},
  });
}

// One bad value anywhere fails the whole parse; no entry is dropped quietly to save the rest. Null
// is fine for "version" or "xz_url" but not for "files" or "path", without which there is nothing
// to work on. Sizes must be whole, unquoted and within 64 bits: 18446744073709551616 is 2^64, one
// more than std::uint64_t can hold.
TEST(Manifest, WrongTypesAndMissingPathsRejectTheWholeDocument) {
  // A wrong value is reported at its first character, a repeated key at its second appearance: in
  // {"version": "1", "version": "2"} that is column 18. "PATH" beside "path" is no repeat, as
  // names differ by case. The check for repeats also reaches into values that are otherwise
  // skipped, such as "k" inside the unknown "x". Text after the document is a fault too, even if
  // it is valid JSON by itself.
  expect_cases({
      {R"({"files": null})", R"(fault "files": expected an array at line 1, column 11)"},
      {R"({"files": {}})", R"(fault "files": expected an array at line 1, column 11)"},
      {R"({"files": ["a.txt"]})",
       "fault file entry: expected an object or an array at line 1, column 12"},
      {R"({"files": [{"size": 1}]})", R"(fault missing "path" at line 1, column 12)"},
      {R"({"files": [{"path": null}]})", R"(fault "path": expected a string at line 1, column 21)"},
      {R"({"files": [{"path": 5}]})", R"(fault "path": expected a string at line 1, column 21)"},
      {R"({"files": [{"path": "a", "size": -1}]})",
       R"(fault "size": expected an unsigned integer at line 1, column 34)"},
      {R"({"files": [{"path": "a", "size": 1.5}]})",
       R"(fault "size": expected an unsigned integer at line 1, column 34)"},
      {R"({"files": [{"path": "a", "size": "1"}]})",
       R"(fault "size": expected an unsigned integer at line 1, column 34)"},
      {R"({"files": [{"path": "a", "xz_size": 18446744073709551616}]})",
       R"(fault "xz_size": expected an unsigned integer at line 1, column 37)"},
      {R"({"files": [{"path": "a", "xz_url": 1}]})",
       R"(fault "xz_url": expected a string or null at line 1, column 36)"},
      {R"({"version": 2})", R"(fault "version": expected a string or null at line 1, column 13)"},
      {R"({"version": "1", "version": "2"})",
       R"(fault "version" given twice at line 1, column 18)"},
      {R"({"files": [{"path": "a", "PATH": "b", "path": "c"}]})",
       R"(fault "path" given twice at line 1, column 39)"},
      {R"({"x": {"k": 1, "k": 2}, "files": []})", R"(fault "k" given twice at line 1, column 16)"},
      {R"("manifest")", "fault document: expected an object or an array at line 1, column 1"},
      {R"({} [])", "fault unexpected '['; expected end of input at line 1, column 4"},
  });
  // The example a server operator would see: the fault and where it is.
  EXPECT_EQ(read("{\n  \"files\": [\n    {\"path\": \"a\", \"size\": \"12\"}\n  ]\n}"),
            "fault \"size\": expected an unsigned integer at line 3, column 27");
}

// fetch_manifest can fail in the transport, by HTTP status or in the JSON. The last kind gets a
// prefix naming the manifest, so its line and column are not taken for a network matter; the other
// two keep the text of the HTTP layer.
TEST(Manifest, FetchKeepsHttpFailuresAndPrefixesJsonFaults) {
  test::TestServer server;
  server.reply("/ok.json", {200, {}, R"({"version": "3", "files": [["a", 1]]})"});
  server.reply("/bad.json", {200, {}, "{\n  \"files\": [{\"path\": 1}]\n}"});
  // The body {} would parse as a valid empty manifest, so this case passes only if the status is
  // looked at before the body.
  server.reply("/gone.json", {404, {}, "{}"});

  const Result<Manifest> ok = fetch_manifest(server.url("/ok.json"));
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->version, "3");
  ASSERT_EQ(ok->files.size(), 1u);
  EXPECT_EQ(ok->files[0].size, 1u);

  const Result<Manifest> bad = fetch_manifest(server.url("/bad.json"));
  ASSERT_FALSE(bad);
  // The position counts within the served body: on its second line the value 1 stands after two
  // spaces, "files": [{ and "path": , at column 22.
  EXPECT_EQ(bad.error(), "манифест: \"path\": expected a string at line 2, column 22");

  const Result<Manifest> gone = fetch_manifest(server.url("/gone.json"));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "HTTP 404");

  // Neither address can be fetched over HTTP: one has no scheme or host, the other a foreign
  // scheme. Comparing with http_get_text pins that the error passes through unchanged without
  // fixing its wording beyond the prefix.
  for (const char* url : {"/launcher/manifest.json", "ftp://x/m.json"}) {
    const Result<Manifest> failed = fetch_manifest(url);
    const Result<std::string> direct = http_get_text(url);
    ASSERT_FALSE(failed) << url;
    ASSERT_FALSE(direct) << url;
    EXPECT_EQ(failed.error(), direct.error()) << url;
    EXPECT_TRUE(failed.error().starts_with("сеть: ")) << url << ": " << failed.error();
  }
}

// The count is the largest the parser accepts, see AtMost100000Entries. The time is printed but
// not asserted, so a slow or busy machine does not fail the test.
TEST(Manifest, ManyEntriesReadQuickly) {
  constexpr std::size_t count = 100000;
  std::string text = R"({"version": "1", "base_url": "https://cdn.example/client", "files": [)";
  for (std::size_t i = 0; i < count; ++i) {
    // JSON allows no comma after the last element, so the separator goes in front of each entry
    // except the first.
    if (i != 0) text += ",\n";
    text += R"({"path": "system\\data\\file)" + std::to_string(i) + R"(.dat", "size": )" +
            std::to_string(i * 1000) + R"(, "xz_url": "https://cdn.example/x/)" +
            std::to_string(i) + R"(.xz", "xz_size": )" + std::to_string(i + 1) +
            R"(, "md5": "0123456789abcdef"})";
  }
  text += "]}";
  // The clock starts after the text is built, so the figure covers parsing alone. steady_clock
  // does not jump when the system time is set.
  const auto start = std::chrono::steady_clock::now();
  const Result<Manifest> manifest = parse_manifest(text);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  std::printf("100000-entry manifest (%zu bytes) read in %lld ms\n", text.size(),
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
  ASSERT_TRUE(manifest) << manifest.error();
  ASSERT_EQ(manifest->files.size(), count);
  // The last entry has i = 99999, which gives size 99999 * 1000 = 99999000 and xz_size 99999 + 1 =
  // 100000. Checking it shows that values still land in the right entry at the far end of the
  // list. It has no "url" key, so that field must be absent.
  const FileEntry& last = manifest->files.back();
  EXPECT_EQ(last.path, "system\\data\\file99999.dat");
  EXPECT_EQ(last.size, 99999000u);
  EXPECT_EQ(last.xz_url, "https://cdn.example/x/99999.xz");
  EXPECT_EQ(last.xz_size, 100000u);
  EXPECT_FALSE(last.url);
}

// The limit is inclusive: 100000 entries pass and 100001 fail.
TEST(Manifest, AtMost100000Entries) {
  for (const std::size_t count : {std::size_t{100000}, std::size_t{100001}}) {
    std::string text = R"({"files": [)";
    for (std::size_t i = 0; i < count; ++i) text += i == 0 ? R"(["a"])" : R"(,["a"])";
    text += "]}";
    const Result<Manifest> manifest = parse_manifest(text);
    if (count == 100000) {
      ASSERT_TRUE(manifest) << manifest.error();
      EXPECT_EQ(manifest->files.size(), count);
    } else {
      ASSERT_FALSE(manifest);
      // Column 11 is the opening bracket of the files array, not the entry that went over the
      // limit.
      EXPECT_EQ(manifest.error(), "more than 100000 files at line 1, column 11");
    }
  }
}

// A key is for comparing paths, not for opening them. Backslashes become slashes and A to Z become
// lower case; the rest stays, so "./A//B/" keeps its dot and double slash, and the capitals in
// "Папка" and "Ä" survive. Two spellings that resolve_client_path maps to one file, such as
// "./a//b/" and "a/b", therefore have different keys.
TEST(Manifest, PathKeyFoldsOnlyAsciiCaseAndSeparators) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"System\\L2.EXE", "system/l2.exe"},
      {"system/l2.exe", "system/l2.exe"},
      {"./A//B/", "./a//b/"},
      {"Папка\\Ä.TXT", "Папка/Ä.txt"},
      {"", ""},
  };
  for (const auto& [path, key] : cases) EXPECT_EQ(path_key(path), key) << "path: " << path;
  EXPECT_EQ(path_key("system\\l2.exe"), path_key("System/L2.EXE"));
}

TEST(Manifest, EntryUrl) {
  struct UrlCase {
    std::optional<std::string> url;
    std::string path;
    std::string base;
    std::string expected;
  };
  const std::vector<UrlCase> cases = {
      {"https://other/f", "a.txt", "https://cdn/c", "https://other/f"},
      {"", "a.txt", "https://cdn/c", ""},
      {std::nullopt, "https://cdn/direct.bin", "https://base", "https://cdn/direct.bin"},
      {std::nullopt, "http://cdn/direct.bin", "", "http://cdn/direct.bin"},
      {std::nullopt, "HTTPS://cdn/f", "https://b", "https://b/HTTPS://cdn/f"},
      {std::nullopt, "system\\l2.exe", "https://cdn/c", "https://cdn/c/system\\l2.exe"},
      {std::nullopt, "///a b.txt", "https://cdn/c///", "https://cdn/c/a b.txt"},
      {std::nullopt, "a.txt", "", "/a.txt"},
      {std::nullopt, "/a.txt", "/", "/a.txt"},
      {std::nullopt, "", "https://cdn/c", "https://cdn/c/"},
  };
  for (const UrlCase& c : cases) {
    FileEntry entry;
    entry.path = c.path;
    entry.url = c.url;
    EXPECT_EQ(entry_url(entry, c.base), c.expected)
        << "url: " << describe(c.url) << " path: " << c.path << " base: " << c.base;
  }
}

// The xz form is chosen when the entry has an xz url and an xz size above 0; the url counts by
// being present, so "" with size 5 is still taken. Otherwise the size falls back to download_size
// if that is above 0, then to size, then to 0. For example, size 100 and download_size 40 with an
// xz size of 0 give no xz url and 40, while a download_size of 0 gives 100.
TEST(Manifest, TransferForm) {
  struct FormCase {
    std::optional<std::uint64_t> size, download_size;
    std::optional<std::string> xz_url;
    std::optional<std::uint64_t> xz_size;
    std::optional<std::string> expected_xz_url;
    std::uint64_t expected_size;
  };
  const std::vector<FormCase> cases = {
      {100, 40, "x.xz", 30, "x.xz", 30},
      {100, 40, "x.xz", 0, std::nullopt, 40},
      {100, 40, "x.xz", std::nullopt, std::nullopt, 40},
      {100, std::nullopt, std::nullopt, 30, std::nullopt, 100},
      {100, 0, std::nullopt, std::nullopt, std::nullopt, 100},
      {std::nullopt, 0, std::nullopt, std::nullopt, std::nullopt, 0},
      {std::nullopt, std::nullopt, "", 5, "", 5},
  };
  // Both results are checked for each case, as a url from one form with the size of the other
  // would be a mismatch.
  for (const FormCase& c : cases) {
    FileEntry entry;
    entry.path = "f";
    entry.size = c.size;
    entry.download_size = c.download_size;
    entry.xz_url = c.xz_url;
    entry.xz_size = c.xz_size;
    const TransferForm form = transfer_form(entry);
    EXPECT_EQ(form.xz_url, c.expected_xz_url)
        << "size " << describe(c.size) << " download_size " << describe(c.download_size)
        << " xz_url " << describe(c.xz_url) << " xz_size " << describe(c.xz_size);
    EXPECT_EQ(form.size, c.expected_size)
        << "size " << describe(c.size) << " download_size " << describe(c.download_size)
        << " xz_url " << describe(c.xz_url) << " xz_size " << describe(c.xz_size);
  }
}

// Lexically inside: the folder's parts, then at least one more.
bool starts_with_folder(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  // Comparing part by part, not as text, keeps a sibling such as "game2" from counting as inside
  // "game". The end test comes first because p may run out before the folder does, and an end
  // iterator must not be read.
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p)
    if (p == path.end() || *p != *f) return false;
  // With the folder's parts used up, p at the end means path is the folder itself, which does not
  // count as inside.
  return p != path.end();
}

TEST(Manifest, ResolveClientPathStaysInsideTheClientFolder) {
  const fs::path client = fs::temp_directory_path() / platform::path_from_utf8("Клиент игры");
  auto under = [&](std::initializer_list<std::string_view> parts) {
    fs::path path = client;
    for (std::string_view part : parts) path /= platform::path_from_utf8(part);
    return path;
  };
  const std::vector<std::pair<std::string, std::optional<fs::path>>> cases = {
      {"./a//b/", under({"a", "b"})},
      {"system\\l2.exe", under({"system", "l2.exe"})},
      {"System/L2.EXE", under({"System", "L2.EXE"})},
      {"a/./b\\\\c", under({"a", "b", "c"})},
      {"Папка/файл.txt", under({"Папка", "файл.txt"})},
      {"..a/b..c", under({"..a", "b..c"})},
      {".hidden/x", under({".hidden", "x"})},
      {"console.txt/com10/lpt/nul_x", under({"console.txt", "com10", "lpt", "nul_x"})},
      {"a b/ c", under({"a b", " c"})},
      // rooted, network, device and drive paths
      {"/x", std::nullopt},
      {"\\x", std::nullopt},
      {"//host/share/x", std::nullopt},
      {"\\\\host\\share\\x", std::nullopt},
      {"\\\\?\\C:\\x", std::nullopt},
      {"\\\\.\\COM1", std::nullopt},
      {"C:/x", std::nullopt},
      {"C:x", std::nullopt},
      {"c:", std::nullopt},
      {"a/C:/x", std::nullopt},
      {"a/C:x", std::nullopt},
      // climbing out
      {"../x", std::nullopt},
      {"..\\x", std::nullopt},
      {"a/../b", std::nullopt},
      {"a\\..\\b", std::nullopt},
      {"x/..", std::nullopt},
      {"a/.. ", std::nullopt},
      {"a/...", std::nullopt},
      {"a/. /b", std::nullopt},
      {"a/ ", std::nullopt},
      // names Windows stores without their trailing dots and spaces: another file there
      {"..a/b..", std::nullopt},
      {"version.dll.", std::nullopt},
      {"winmm.dll ", std::nullopt},
      {"Kestrelwind.new.", std::nullopt},
      {"Kestrelwind.old.exe ", std::nullopt},
      {"data. /x", std::nullopt},
      {"data /x", std::nullopt},
      // streams and devices
      {"a:stream", std::nullopt},
      {"a/b.txt:$DATA", std::nullopt},
      {"con", std::nullopt},
      {"CON.txt", std::nullopt},
      {"a/nul", std::nullopt},
      {"a/Nul .log", std::nullopt},
      {"Lpt1.log", std::nullopt},
      {"COM9", std::nullopt},
      {"com\xC2\xB9", std::nullopt},
      {"CONOUT$", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      // the folder itself
      {"", std::nullopt},
      {".", std::nullopt},
      {"./", std::nullopt},
      {".//./", std::nullopt},
      {"\\", std::nullopt},
  };
  for (const auto& [path, expected] : cases) {
    const std::optional<fs::path> resolved = resolve_client_path(client, path);
    EXPECT_EQ(resolved, expected) << "path: " << path;
    if (resolved) {
      EXPECT_TRUE(starts_with_folder(*resolved, client)) << "path: " << path;
    }
  }
}

}  // namespace
}  // namespace kw

namespace kw {
namespace {

// 64 hex digits ending in a letter. The letter matters: the refusal of upper case is tested by
// swapping it for "A", which a digest of digits alone could not show.
const std::string digest_a = std::string(63, '0') + "a";

// "hashed: [path sha256; …]" or "fault <text>".
std::string read_hashes(std::string_view text) {
  const Result<Manifest> manifest = parse_manifest(text);
  if (!manifest) return "fault " + manifest.error();
  // The first word comes from the manifest's own flag, not from the entries, so a hashed document
  // without files reads "hashed []".
  std::string out = manifest->hashed ? "hashed [" : "plain [";
  for (const FileEntry& e : manifest->files)
    out += e.path + " " + (e.sha256 ? sha256_hex(*e.sha256) : "-") + ";";
  return out + "]";
}

TEST(ManifestHashes, DeclaredPerDocument) {
  const std::string a = digest_a;
  const struct {
    std::string text, expected;
  } cases[] = {
      // Without the top-level key an entry's digest is skipped, whatever it holds.
      {R"({"files": [{"path": "p", "sha256": 5}, {"path": "q", "sha256": ")" + a + R"("}]})",
       "plain [p -;q -;]"},
      {R"({"hash": null, "files": [{"path": "p", "sha256": "x"}]})", "plain [p -;]"},
      // The key may stand after the entries; positional documents never carry it.
      {R"({"files": [{"path": "p", "sha256": ")" + a + R"("}], "hash": "sha256"})",
       "hashed [p " + a + ";]"},
      {R"({"hash": "sha256", "files": []})", "hashed []"},
      {R"(["1", "b", [["p", 1]]])", "plain [p -;]"},
      // Another kind of digest, or no text at all: skipped like any unknown key, with the
      // entries' digests.
      {R"({"hash": "md5", "files": [{"path": "p", "sha256": "x", "md5": "y"}]})", "plain [p -;]"},
      {R"({"hash": 1, "files": [{"path": "p"}]})", "plain [p -;]"},
      {R"({"hash": ["sha256"], "files": [["p", 1]]})", "plain [p -;]"},
      {R"({"hash": "SHA256", "files": []})", "plain []"},
      {R"({"hash": "sha256", "files": [{"path": "p"}]})",
       R"(fault missing "sha256" at line 1, column 30)"},
      {R"({"hash": "sha256", "files": [{"path": "p", "sha256": null}]})",
       R"(fault missing "sha256" at line 1, column 30)"},
      {R"({"hash": "sha256", "files": [{"path": "p", "sha256": ")" + std::string(63, '0') + "A" +
           R"("}]})",
       R"(fault "sha256": expected 64 lowercase hex digits at line 1, column 54)"},
      {R"({"hash": "sha256", "files": [{"path": "p", "sha256": ")" + a + R"(0"}]})",
       R"(fault "sha256": expected 64 lowercase hex digits at line 1, column 54)"},
      {R"({"hash": "sha256", "files": [["p", 1]]})",
       "fault file entry: a hashed manifest lists its entries as objects at line 1, column 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_hashes(c.text), c.expected);
  }
}

TEST(ManifestHashes, WrittenTextReadsBackTheSame) {
  Manifest manifest;
  manifest.version = "7";
  manifest.base_url = "https://cdn.example/c";
  manifest.hashed = true;
  // The reference stays valid as long as nothing more is added to files.
  FileEntry& entry = manifest.files.emplace_back();
  entry.path = "system/l2.exe";
  entry.size = 5;
  entry.xz_url = "https://cdn.example/c/xz/system/l2.exe.xz";
  entry.xz_size = 3;
  // The digest is taken from a small parsed manifest, so it has the form the parser itself stores.
  // It is copied out before the temporary result goes away at the end of the statement.
  entry.sha256 = parse_manifest(R"({"hash": "sha256", "files": [{"path": "p", "sha256": ")" +
                                digest_a + R"("}]})")
                     ->files[0]
                     .sha256;
  const Result<std::string> text = manifest_text(manifest);
  ASSERT_TRUE(text.ok()) << text.error();
  // The layout is pinned to the byte, with two-space indents and a final newline. The fields left
  // unset, url and download_size, are omitted and not written as null.
  EXPECT_EQ(*text, R"({
  "version": "7",
  "base_url": "https://cdn.example/c",
  "hash": "sha256",
  "files": [
    {
      "path": "system/l2.exe",
      "size": 5,
      "xz_url": "https://cdn.example/c/xz/system/l2.exe.xz",
      "xz_size": 3,
      "sha256": ")" + digest_a +
                       R"("
    }
  ]
}
)");
  EXPECT_EQ(read_hashes(*text), "hashed [system/l2.exe " + digest_a + ";]");

  // Unhashed, the same entries are written without either key.
  manifest.hashed = false;
  // The entry still holds its digest here, so the flag alone decides what is written. One search
  // covers both keys, because "sha256" is also the value of "hash".
  const Result<std::string> plain = manifest_text(manifest);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->find("sha256"), std::string::npos);
  // The byte 0xFF cannot occur in UTF-8, so this path has no JSON spelling; manifest_text must
  // fail and not write text that cannot be read back.
  manifest.files[0].path = "\xff";
  EXPECT_FALSE(manifest_text(manifest).ok());
}

// "[m1 m2]", "ignored" or "fault <text>".
std::string read_mirrors(std::string_view text) {
  const Result<Manifest> manifest = parse_manifest(text);
  if (!manifest) return "fault " + manifest.error();
  if (manifest->mirrors_ignored) return manifest->mirrors.empty() ? "ignored" : "both?";
  std::string out = "[";
  for (const std::string& mirror : manifest->mirrors) out += (out.size() > 1 ? " " : "") + mirror;
  return out + "]";
}

TEST(ManifestMirrors, OnlyAHashedDocumentHasThem) {
  const std::string hashed = R"({"hash": "sha256", "base_url": "https://a.example/c", )";
  std::string seventeen = "[";
  for (int i = 0; i < 17; ++i)
    seventeen += (i ? ", \"https://m" : "\"https://m") + std::to_string(i) + ".example\"";
  seventeen += "]";
  const struct {
    std::string text, expected;
  } cases[] = {
      {hashed + R"("mirrors": ["https://m1.example/c/", "https://m2.example"]})",
       "[https://m1.example/c/ https://m2.example]"},
      {hashed + R"("mirrors": null})", "[]"},
      {hashed + R"("mirrors": []})", "[]"},
      // Without digests a copy from elsewhere could not be checked: the key is not read at all.
      {R"({"mirrors": ["https://m1.example"]})", "ignored"},
      {R"({"mirrors": [1, {}]})", "ignored"},
      {R"({"mirrors": "x"})", "[]"},
      {R"({"hash": null, "mirrors": ["https://m1.example"]})", "ignored"},
      // A positional document has no place for them.
      {R"(["1", "https://a.example/c", []])", "[]"},
      {hashed + R"("mirrors": "https://m1.example"})",
       R"(fault "mirrors": expected an array at line 1, column 66)"},
      {hashed + R"("mirrors": [5]})", "fault mirror: expected a string at line 1, column 67"},
      {hashed + R"("mirrors": ["ftp://m1.example"]})",
       "fault mirror: not an http or https address at line 1, column 67"},
      {hashed + R"("mirrors": ["m1.example/c"]})",
       "fault mirror: not an http or https address at line 1, column 67"},
      {hashed + R"("mirrors": ["http://m1.example/c"]})",
       "fault mirror: http under an https base_url at line 1, column 67"},
      {hashed + R"("mirrors": ["https://user:pw@m1.example/c"]})",
       "fault mirror: a user, query or fragment at line 1, column 67"},
      {hashed + R"("mirrors": ["https://m1.example/c?x=1"]})",
       "fault mirror: a user, query or fragment at line 1, column 67"},
      {hashed + R"("mirrors": )" + seventeen + "}",
       "fault more than 16 mirrors at line 1, column 66"},
      // An http base may have mirrors of either scheme.
      {R"({"hash": "sha256", "base_url": "http://a.example/c", "mirrors": ["http://m1.example", "https://m2.example"]})",
       "[http://m1.example https://m2.example]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(read_mirrors(c.text), c.expected);
  }
}

TEST(ManifestMirrors, WrittenAfterTheHashAndReadBack) {
  Manifest manifest;
  manifest.base_url = "https://a.example/c";
  manifest.hashed = true;
  manifest.mirrors = {"https://m1.example/c", "https://m2.example/c"};
  const Result<std::string> text = manifest_text(manifest);
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(*text, R"({
  "base_url": "https://a.example/c",
  "hash": "sha256",
  "mirrors": [
    "https://m1.example/c",
    "https://m2.example/c"
  ],
  "files": []
}
)");
  EXPECT_EQ(read_mirrors(*text), "[https://m1.example/c https://m2.example/c]");
  manifest.hashed = false;
  EXPECT_EQ(manifest_text(manifest)->find("mirrors"), std::string::npos);
}

// The block index key: read only in hashed manifests (a document without "hash" skips it like
// any other key), its digest held to the rules of every digest, written back as read.
TEST(ManifestDelta, ReadOnlyInHashedManifestsAndWrittenBack) {
  const std::string a(64, 'a'), b(64, 'b');
  const std::string entry = R"({"path": "p", "sha256": ")" + a + R"(", "delta": )";
  const auto read = [](const std::string& text) -> std::string {
    auto manifest = parse_manifest(text);
    if (!manifest) return "fault " + manifest.error();
    const auto& delta = manifest->files.at(0).delta;
    if (!delta) return "none";
    return delta->url + " " + std::to_string(delta->size) + " " + sha256_hex(delta->sha256);
  };
  struct DeltaCase {
    std::string text, read;
  };
  const DeltaCase cases[] = {
      {R"({"hash": "sha256", "files": [)" + entry + R"({"url": "u", "size": 9, "sha256": ")" + b +
           R"("}}]})",
       "u 9 " + b},
      {R"({"files": [)" + entry + R"({"url": "u", "size": 9, "sha256": 5}}]})", "none"},
      {R"({"hash": "sha256", "files": [)" + entry + "null}]}", "none"},
      {R"({"hash": "sha256", "files": [)" + entry + R"({"url": "u", "sha256": ")" + b + R"("}}]})",
       "u 0 " + b},
      {R"({"hash": "sha256", "files": [)" + entry + R"({"url": "u", "size": 9}}]})",
       R"(fault missing "sha256" at line 1, column 131)"},
      {R"({"hash": "sha256", "files": [)" + entry + R"({"size": 9, "sha256": ")" + b + R"("}}]})",
       R"(fault missing "url" at line 1, column 131)"},
      {R"({"hash": "sha256", "files": [)" + entry + R"("u"}]})",
       R"(fault delta: expected an object at line 1, column 131)"},
  };
  for (const DeltaCase& c : cases) EXPECT_EQ(read(c.text), c.read) << c.text;

  Manifest manifest;
  manifest.hashed = true;
  FileEntry& file = manifest.files.emplace_back();
  file.path = "p";
  file.sha256 = platform::Sha256Digest{};
  file.delta = DeltaRef{"https://cdn.example/c/delta/x.kwdx", 42, platform::Sha256Digest{1}};
  const Result<std::string> text = manifest_text(manifest);
  ASSERT_TRUE(text.ok()) << text.error();
  auto back = parse_manifest(*text);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->files.at(0).delta, file.delta);
}

}  // namespace
}  // namespace kw
