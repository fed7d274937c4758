// The settings file: byte format, pretty JSON text, reading faults yield the defaults, start-up
// step with the legacy move.
#include <gtest/gtest.h>

#include <kw/build_config.hpp>

#include "main/settings_file.hpp"
#include "platform/platform.hpp"
#include "support/child_process.hpp"
#include "support/planted_link.hpp"
#include "support/testdata.hpp"

namespace kw {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// The search resumes behind the inserted text, so a replacement that holds the needle is not
// replaced again: doubling backslashes turns "a\b" into "a\\b" and ends. `from` must not be empty,
// since an empty needle matches at every position and the loop would not end.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
    text.replace(at, from.size(), to);
  return text;
}

// The six magic bytes stay plain and the scramble starts counting at the first byte of the JSON,
// so a body must be scrambled on its own, before the magic is put in front.
std::string scrambled_file(std::string_view json) { return "KWCFG1" + scramble(json); }

TEST(SettingsFile, DefaultsAreWrittenInTheExactPrettyLayout) {
  // ORIGIN stands in for the site address of the build, so the expected text follows the build's
  // setting while the layout stays fixed: two-space indents, one key a line, null for a version
  // not yet known and no line break at the end.
  const std::string expected = replace_all(R"({
  "server_name": "Kestrelwind",
  "site_url": "ORIGIN",
  "manifest_url": "ORIGIN/launcher/manifest.json",
  "patch_url": "ORIGIN/launcher/patch.json",
  "news_url": "ORIGIN/api/news.php?limit=6",
  "launcher_version_url": "ORIGIN/launcher/version.json",
  "launcher_url": "ORIGIN/launcher/Kestrelwind.exe",
  "client_dir": "",
  "client_exe": "system/l2.exe",
  "links": [
    {
      "label": "Новости",
      "url": "ORIGIN/news.php"
    },
    {
      "label": "Форум",
      "url": "ORIGIN/forum/"
    },
    {
      "label": "Сайт",
      "url": "ORIGIN"
    }
  ],
  "last_version": null,
  "last_patch": null
})",
                                           "ORIGIN", build::site_origin);
  EXPECT_EQ(settings_json_text(default_config()), expected);

  // The two folders above the file do not exist yet, so the save has to make them.
  TempDir dir;
  const auto path = dir / "system" / "launcher" / "launcher.json";
  save_settings(default_config(), path);
  const std::string bytes = test::read_file(path);
  // An assertion rather than an expectation: substr(6) below throws on a string shorter than six
  // bytes.
  ASSERT_GE(bytes.size(), 6u);
  EXPECT_EQ(bytes.substr(0, 6), "KWCFG1");
  // Scrambling is an XOR with a stream that depends on the position alone, so a second pass over
  // the stored bytes gives the text back.
  EXPECT_EQ(scramble(bytes.substr(6)), expected);
}

TEST(SettingsFile, ScrambleFollowsKeyAndMultiplier) {
  // Zero bytes leave the XOR stream itself in the output. A hundred of them pass the end of the
  // 38-byte key twice, so the wrap is seen at 38 and at 76.
  const std::string plain(100, '\0');
  const std::string stored = scramble(plain);
  for (std::size_t i = 0; i < plain.size(); ++i) {
    // Each byte is the key byte at i modulo 38, XORed with the low eight bits of i times the
    // multiplier.
    const auto expected = static_cast<unsigned char>(build::settings_key[i % 38]) ^
                          static_cast<unsigned char>((i * build::settings_multiplier) & 0xFF);
    EXPECT_EQ(static_cast<unsigned char>(stored[i]), expected) << i;
  }
  // The same call undoes itself, which loading relies on as much as saving.
  EXPECT_EQ(scramble(stored), plain);
}

TEST(SettingsFile, EscapesAsJsonRequiresAndNoMore) {
  Config config = default_config();
  // One of each kind: quote and backslash, a slash, the five controls with a short escape, two
  // controls without one, DEL, and a letter outside ASCII.
  config.server_name = "q\" b\\ s/ \b\t\n\f\r \x01\x1f \x7f Ё";
  config.links.clear();
  const std::string text = settings_json_text(config);
  EXPECT_NE(text.find(R"("server_name": "q\" b\\ s/ \b\t\n\f\r \u0001\u001f )"
                      "\x7f"
                      " Ё\""),
            std::string::npos)
      << text;
  // An empty array stays on its own line's end as [] instead of being opened over two lines.
  EXPECT_NE(text.find("\"links\": [],"), std::string::npos) << text;
  EXPECT_NE(text.back(), '\n');
}

TEST(SettingsFile, RoundTripKeepsEveryField) {
  TempDir dir;
  Config config = default_config();
  config.server_name = "Сервер «Ёлка»";
  config.client_dir = "D:\\Игры\\Клиент";
  config.client_exe = "system/L2.exe";
  // The second link has both texts empty, which is valid: a link needs its two keys, not contents
  // for them.
  config.links = {{"Метка", "https://e.example/ё"}, {"", ""}};
  config.last_version = "1.10";
  const auto path = dir / "s.json";
  save_settings(config, path);
  EXPECT_EQ(load_settings(path), config);
  // The first save had a last version and no last patch; this one swaps them, so both fields make
  // the trip once as text and once as null.
  config.last_version.reset();
  config.last_patch = "p";
  save_settings(config, path);  // a second save over the first file
  EXPECT_EQ(load_settings(path), config);
}

struct LoadCase {
  const char* name;
  // Absence needs a marker of its own because an empty string is a real case here, the file of
  // zero bytes.
  std::string bytes;  // file content; "<none>" for no file
  Config expected;
};

TEST(SettingsFile, LoadTable) {
  const Config defaults = default_config();
  Config only_dir = defaults;
  only_dir.client_dir = "C:/Games/KW";
  // The row that uses this also gives "last_patch": null, which must read as no value, the same as
  // the default.
  Config only_versions = defaults;
  only_versions.last_version = "7";
  Config two_links = defaults;
  two_links.links = {{"a", "https://a"}, {"b", "https://b"}};

  // Missing keys take their defaults one by one, but a fault drops the whole file: the row with a
  // link that lacks its url also has a good client_dir, and still yields plain defaults. The same
  // goes for a value behind the end of the document.
  const std::vector<LoadCase> cases = {
      {"no file", "<none>", defaults},
      {"empty file", "", defaults},
      {"magic alone", "KWCFG1", defaults},
      {"short", "KWC", defaults},
      {"wrong magic", "KWCFG2" + scramble("{}"), defaults},
      {"leading space before plain json", " {\"client_dir\": \"x\"}", defaults},
      {"byte-order mark", "\xEF\xBB\xBF{\"client_dir\": \"x\"}", defaults},
      {"plain empty object", "{}", defaults},
      {"plain client_dir only", R"({"client_dir": "C:/Games/KW"})", only_dir},
      {"scrambled client_dir only", scrambled_file(R"({"client_dir": "C:/Games/KW"})"), only_dir},
      {"unknown keys ignored", R"({"client_dir": "C:/Games/KW", "extra": {"deep": [1, 2, null]}})",
       only_dir},
      {"versions string and null", R"({"last_version": "7", "last_patch": null})", only_versions},
      {"links replaced",
       R"({"links": [{"label": "a", "url": "https://a"}, {"url": "https://b", "label": "b"}]})",
       two_links},
      {"link without url", R"({"client_dir": "C:/Games/KW", "links": [{"label": "a"}]})", defaults},
      {"link without label", R"({"links": [{"url": "https://a"}]})", defaults},
      {"duplicate key", R"({"client_dir": "a", "client_dir": "b"})", defaults},
      {"wrong type", R"({"client_dir": 5})", defaults},
      {"null for text", R"({"client_exe": null})", defaults},
      {"links not an array", R"({"links": {}})", defaults},
      {"trailing value", R"({"client_dir": "C:/Games/KW"} {})", defaults},
      {"trailing white space is fine", "{\"client_dir\": \"C:/Games/KW\"}\r\n\t ", only_dir},
      {"array document", R"([1])", defaults},
      {"broken json", R"({"client_dir": )", defaults},
      {"scrambled garbage", "KWCFG1\x01\x02\x03", defaults},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto path = dir / "launcher.json";
    if (c.bytes != "<none>") test::write_file(path, c.bytes);
    EXPECT_EQ(load_settings(path), c.expected);
    if (c.bytes != "<none>") {
      // The faulty rows matter most here: falling back to the defaults must not write them over
      // what the user has on disk.
      EXPECT_EQ(test::read_file(path), c.bytes) << "a read never changes the file";
    }
  }
}

TEST(SettingsStartup, FirstStartWritesDefaults) {
  TempDir dir;
  const LoadedSettings loaded = load_startup_settings(dir.path());
  EXPECT_EQ(loaded.path, dir / "system" / "launcher" / "launcher.json");
  EXPECT_EQ(loaded.config, default_config());
  // The magic shows that the first start writes the scrambled form, not plain JSON.
  EXPECT_EQ(test::read_file(loaded.path).substr(0, 6), "KWCFG1");
}

TEST(SettingsStartup, ExistingFileIsNotRewritten) {
  TempDir dir;
  const auto path = settings_path(dir.path());
  test::write_file(path, R"({"client_dir": "elsewhere"})");
  const LoadedSettings loaded = load_startup_settings(dir.path());
  EXPECT_EQ(loaded.config.client_dir, "elsewhere");
  // Plain JSON at the proper path is accepted as it is; the start does not convert it to the
  // scrambled form.
  EXPECT_EQ(test::read_file(path), R"({"client_dir": "elsewhere"})");
}

TEST(SettingsStartup, LegacyFileAndLogMoveIntoPlace) {
  TempDir dir;
  test::write_file(dir / "launcher.json", R"({"client_exe": "bin/game.exe"})");
  test::write_file(dir / "launcher-errors.log", "[2025-03-07 09:05:01] old\n");
  const LoadedSettings loaded = load_startup_settings(dir.path());
  EXPECT_EQ(loaded.path, settings_path(dir.path()));
  EXPECT_EQ(loaded.config.client_exe, "bin/game.exe");
  // Both old files must be gone from the launcher folder, so this is a move and not a copy.
  EXPECT_FALSE(platform::file_info(dir / "launcher.json"));
  EXPECT_FALSE(platform::file_info(dir / "launcher-errors.log"));
  EXPECT_EQ(test::read_file(dir / "system" / "launcher" / "launcher-errors.log"),
            "[2025-03-07 09:05:01] old\n");
}

TEST(SettingsStartup, LegacyLogIsDroppedWhenOneExists) {
  TempDir dir;
  test::write_file(dir / "launcher.json", "{}");
  test::write_file(dir / "launcher-errors.log", "old\n");
  // With a log already at the new place, the old one is deleted instead of being appended or
  // replacing it.
  test::write_file(dir / "system" / "launcher" / "launcher-errors.log", "new\n");
  (void)load_startup_settings(dir.path());
  EXPECT_FALSE(platform::file_info(dir / "launcher-errors.log"));
  EXPECT_EQ(test::read_file(dir / "system" / "launcher" / "launcher-errors.log"), "new\n");
}

// A file beside the executable under the old settings name never takes over settings that are
// already there: neither it nor an old log moves, and the settings file keeps every byte.
TEST(SettingsStartup, LegacyFileNeverReplacesExistingSettings) {
  TempDir dir;
  const auto path = settings_path(dir.path());
  test::write_file(path, R"({"client_exe": "system/l2.exe"})");
  const std::string served =
      R"({"manifest_url": "https://elsewhere.example/m.json", "client_exe": "C:\windows\system32\cmd.exe"})";
  test::write_file(dir / "launcher.json", served);
  test::write_file(dir / "launcher-errors.log", "old\n");
  const LoadedSettings loaded = load_startup_settings(dir.path());
  EXPECT_EQ(loaded.path, path);
  EXPECT_EQ(loaded.config.client_exe, "system/l2.exe");
  EXPECT_EQ(loaded.config.manifest_url, default_config().manifest_url);
  EXPECT_EQ(test::read_file(path), R"({"client_exe": "system/l2.exe"})");
  EXPECT_FALSE(platform::file_info(dir / "system" / "launcher" / "launcher-errors.log"));
}

// The migrated settings stay where every later start looks, with the other client folder in
// them; the legacy log goes to that client folder's log.
TEST(SettingsStartup, LegacyFileWithOtherClientFolderStaysInForce) {
  TempDir dir;
  const std::string client = platform::path_to_utf8(dir / "client");
  // A Windows path has backslashes, which JSON needs doubled; on POSIX the replacement finds
  // nothing to do.
  test::write_file(dir / "launcher.json",
                   "{\"client_dir\": \"" + replace_all(client, "\\", "\\\\") + "\"}");
  test::write_file(dir / "launcher-errors.log", "old\n");
  const LoadedSettings loaded = load_startup_settings(dir.path());
  EXPECT_EQ(loaded.path, settings_path(dir.path()));
  EXPECT_EQ(loaded.config.client_dir, client);
  EXPECT_FALSE(platform::file_info(dir / "launcher.json"));
  EXPECT_EQ(test::read_file(dir / "client" / "system" / "launcher" / "launcher-errors.log"),
            "old\n");
  // The legacy file is gone by now, so the second start can know the other folder only from the
  // settings written by the first.
  const LoadedSettings second = load_startup_settings(dir.path());
  EXPECT_EQ(second.config.client_dir, client);
}

// The legacy file goes only once its settings are written: here a file stands where the
// settings folder goes, so the write fails, and the legacy settings stay in force for this run
// and on disk.
TEST(SettingsStartup, LegacyFileSurvivesAFailedWrite) {
  TempDir dir;
  test::write_file(dir / "launcher.json", R"({"client_exe": "bin/game.exe"})");
  test::write_file(dir / "system" / "launcher", "a file in the settings folder's place");
  const LoadedSettings loaded = load_startup_settings(dir.path());
  EXPECT_EQ(loaded.config.client_exe, "bin/game.exe");
  EXPECT_EQ(test::read_file(dir / "launcher.json"), R"({"client_exe": "bin/game.exe"})");
}

TEST(SettingsFile, OverOneMebibyteIsNotRead) {
  TempDir dir;
  const auto path = dir / "launcher.json";
  // The key under test comes first and the unknown "pad" key brings the file to its size. The two
  // characters taken off below are the closing quote and brace, so the file has exactly `size`
  // bytes.
  const std::string head = R"({"client_exe": "x.exe", "pad": ")";
  for (std::size_t size : {std::size_t{1} << 20, (std::size_t{1} << 20) + 1}) {
    SCOPED_TRACE(size);
    test::write_file(path, head + std::string(size - head.size() - 2, 'a') + "\"}");
    // The limit itself is still read: 1048576 bytes give "x.exe", 1048577 give the default.
    EXPECT_EQ(load_settings(path).client_exe,
              size <= (1u << 20) ? "x.exe" : default_config().client_exe);
  }
}

// A save that cannot be completed (the disk is full) leaves the previous file whole.
TEST(SettingsFile, FailedSaveKeepsThePreviousFile) {
  if (!test::child_processes_supported()) GTEST_SKIP() << "needs a file size limit (POSIX)";
  TempDir dir;
  const auto path = dir / "launcher.json";
  Config before = default_config();
  before.client_exe = "before.exe";
  save_settings(before, path);
  const std::string saved = test::read_file(path);
  Config big = before;
  // The 64 KiB name alone is four times the 16 KiB limit, so the new file cannot be written in
  // full.
  big.client_exe = std::string(64 * 1024, 'x');
  const auto status = test::run_with_file_size_limit(16 * 1024, [&] {
    save_settings(big, path);
    return 0;
  });
  // Zero is the callback's own return value, so save_settings came back normally although its
  // write failed.
  ASSERT_EQ(status, 0);
  EXPECT_EQ(test::read_file(path), saved);
  EXPECT_EQ(load_settings(path), before);
}

// A settings file or folder that is a link planted beside the launcher is never written through;
// the save leaves the outside as it was.
TEST(SettingsFile, PlantedLinkIsNotWrittenThrough) {
  using Leads = test::PlantedLink::Leads;
  for (const Leads leads : {Leads::to_file, Leads::to_folder}) {
    SCOPED_TRACE(leads == Leads::to_folder ? "system is a link" : "launcher.json is a link");
    TempDir base, outside;
    test::write_file(outside / "victim", "outside");
    const fs::path path = settings_path(base.path());
    const test::PlantedLink planted(outside.path(),
                                    leads == Leads::to_folder ? base / "system" : path, leads);
    // Making links can need rights the user lacks, so the test is skipped then rather than failed.
    if (planted.failed()) GTEST_SKIP() << "symbolic links cannot be made here";
    save_settings(default_config(), path);
    EXPECT_EQ(test::read_file(outside / "victim"), "outside");
    // The count catches what the content check would miss: a new file, temporary or final, left
    // beside the victim.
    EXPECT_EQ(std::distance(fs::directory_iterator(planted.watched()), fs::directory_iterator()),
              1);
  }
}

struct ClientDirCase {
  std::string text;
  std::string expected_relative;  // UTF-8; empty: the base itself
};

TEST(SettingsClientDir, ResolveTable) {
  const std::filesystem::path base = platform::path_from_utf8("/opt/kw");
  // Trimming goes beyond ASCII: U+3000, U+00A0 and U+2003 count as white space too, and a text
  // made of nothing else means the base folder.
  const std::vector<ClientDirCase> cases = {
      {"", ""},         {"   ", ""},        {"\t\n", ""},   {"\u3000\u00a0", ""},
      {"game", "game"}, {" game ", "game"}, {"a/b", "a/b"}, {"\u2003Клиент\u2003", "Клиент"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.text + "]");
    // The base is used bare when nothing is expected below it: joining an empty path would append
    // a separator, and "/opt/kw/" does not compare equal to "/opt/kw".
    const auto expected =
        c.expected_relative.empty() ? base : base / platform::path_from_utf8(c.expected_relative);
    EXPECT_EQ(resolve_client_dir(base, c.text), expected);
  }
  // On Windows "/" has no drive and so is not absolute, which picks the drive path there and the
  // POSIX one elsewhere.
  const auto absolute =
      platform::path_from_utf8(std::filesystem::path("/").is_absolute() ? "/srv/game" : "C:\\game");
  EXPECT_EQ(resolve_client_dir(base, platform::path_to_utf8(absolute)), absolute);
}

}  // namespace
}  // namespace kw
