// The error log: folders, appending, the time stamp, silent failure, concurrent writers.
#include "updater/error_log.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "support/planted_link.hpp"
#include "support/testdata.hpp"

namespace kw {
namespace {

namespace fs = std::filesystem;

// Group 1 is the message after the stamp. It is used with regex_match, so a line with anything
// before its stamp is rejected.
const std::regex line_pattern(R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] (.*))");

// Splits at each '\n' and drops it. "a\nb\n" and "a\nb" both give two lines, and empty text gives
// none, so a missing final newline does not show here.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ErrorLog, PathLiesInTheClientFolder) {
  EXPECT_EQ(error_log_path(platform::path_from_utf8("C")),
            platform::path_from_utf8("C") / "system" / "launcher" / "launcher-errors.log");
}

TEST(ErrorLog, TimestampFormat) {
  EXPECT_EQ(format_log_timestamp({2025, 3, 7, 9, 5, 1}), "2025-03-07 09:05:01");
  // A three-digit year is padded to four, which keeps the stamp at the 19 characters that the
  // patterns below count on.
  EXPECT_EQ(format_log_timestamp({999, 12, 31, 23, 59, 59}), "0999-12-31 23:59:59");
  // The real clock gives a value that cannot be known beforehand, so only its shape is checked.
  EXPECT_TRUE(
      std::regex_match(log_timestamp(), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
}

TEST(ErrorLog, FirstLineCreatesTheFolders) {
  test::TempDir client;
  const fs::path log = error_log_path(client.path());
  // The temporary folder starts without system/launcher, so this call has to make both levels
  // before it can write.
  append_error_log(log, "data/a.pak: HTTP 503 (попытка 2/6)");
  const std::string text = test::read_file(log);
  std::smatch match;
  // The pattern must cover the whole file and '.' does not match a newline, so this also proves
  // that exactly one line was written.
  ASSERT_TRUE(std::regex_match(text, match, std::regex(R"(\[[-0-9: ]{19}\] (.*)\n)"))) << text;
  EXPECT_EQ(match[1], "data/a.pak: HTTP 503 (попытка 2/6)");
}

TEST(ErrorLog, AppendsAfterTheLastByte) {
  test::TempDir client;
  const fs::path log = error_log_path(client.path());
  // The last line has no newline, and the append is expected to add none: the stamp's '[' follows
  // "unterminated" directly.
  test::write_file(log, "old line\nunterminated");
  append_error_log(log, "next");
  const std::string text = test::read_file(log);
  ASSERT_TRUE(text.starts_with("old line\nunterminated[")) << text;
  EXPECT_TRUE(text.ends_with("] next\n")) << text;
  EXPECT_EQ(text.find('\r'), std::string::npos);
}

TEST(ErrorLog, ControlCharactersCannotStartALine) {
  test::TempDir client;
  const fs::path log = error_log_path(client.path());
  // These are real control bytes, while the expected text is a raw string of visible escapes: byte
  // 0x1b becomes the four characters \x1B, in upper-case hex. The UTF-8 bytes of the Cyrillic word
  // must come through unchanged.
  append_error_log(log,
                   "data/a\n[2025-03-07 09:05:01] forged.pak: x\r\t\x01\x1b[2J\x7f (попытка 1/6)");
  EXPECT_EQ(lines_of(test::read_file(log)).size(), 1u);
  std::smatch match;
  const std::string text = test::read_file(log);
  ASSERT_TRUE(std::regex_match(text, match, std::regex(R"(\[[-0-9: ]{19}\] (.*)\n)"))) << text;
  EXPECT_EQ(match[1],
            R"(data/a\n[2025-03-07 09:05:01] forged.pak: x\r\t\x01\x1B[2J\x7F (попытка 1/6))");
}

TEST(ErrorLog, ALogOfOneMebibyteIsRotated) {
  struct Case {
    const char* what;
    std::size_t length;  // of the log before the line
    bool rotated;
  };
  const Case cases[] = {
      {"a byte short of the limit: appended", error_log_limit - 1, false},
      {"at the limit: rotated, the older copy replaced", error_log_limit, true},
  };
  // The size that counts is the one before the append. At one byte under the limit the new line
  // still goes into the same file, which then ends up larger than the limit.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir client;
    const fs::path log = error_log_path(client.path());
    const fs::path older = log.parent_path() / "launcher-errors.log.1";
    const std::string before(c.length, 'o');
    test::write_file(log, before);
    test::write_file(older, "the copy before\n");
    append_error_log(log, "next");
    const std::string text = test::read_file(log);
    if (c.rotated) {
      // Compared inside EXPECT_TRUE so that a failure does not print the whole log.
      EXPECT_TRUE(test::read_file(older) == before);
      EXPECT_TRUE(std::regex_match(text, std::regex(R"(\[[-0-9: ]{19}\] next\n)"))) << text.size();
    } else {
      EXPECT_EQ(test::read_file(older), "the copy before\n");
      EXPECT_TRUE(text.starts_with(before) && text.ends_with("] next\n")) << text.size();
    }
  }
}

TEST(ErrorLog, UnopenableLogFailsSilently) {
  test::TempDir client;
  const fs::path log = error_log_path(client.path());
  // A folder where the file should be: opening it for appending fails.
  ASSERT_TRUE(platform::create_directories(log));
  append_error_log(log, "lost");
  EXPECT_TRUE(fs::is_directory(log));
  EXPECT_TRUE(fs::is_empty(log));

  // A file where the folder should be: the folder cannot be created.
  test::TempDir other;
  // The file takes the name of the first folder on the log's path, so nothing below it can be
  // made.
  test::write_file(other / "system", "not a folder");
  append_error_log(error_log_path(other.path()), "lost");
  EXPECT_EQ(test::read_file(other / "system"), "not a folder");
}

TEST(ErrorLog, ReadOnlyLogFailsSilently) {
  test::TempDir client;
  const fs::path log = error_log_path(client.path());
  test::write_file(log, "kept\n");
  fs::permissions(log, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  // Some users, such as root, are not bound by the permission bits. The test would prove nothing
  // for them, so opening is tried first.
  if (platform::File::open(log, platform::File::Mode::append)) {
    fs::permissions(log, fs::perms::owner_all);
    GTEST_SKIP() << "this user may write read-only files";
  }
  append_error_log(log, "lost");
  fs::permissions(log, fs::perms::owner_all);
  EXPECT_EQ(test::read_file(log), "kept\n");
}

TEST(ErrorLog, ConcurrentWritersKeepLinesWhole) {
  if (platform::running_under_wine())
    GTEST_SKIP() << "Wine does not make appends from several handles atomic";
  test::TempDir client;
  const fs::path log = error_log_path(client.path());
  constexpr int writers = 4, lines_each = 200;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w)
    threads.emplace_back([&log, w] {
      for (int i = 0; i < lines_each; ++i)
        append_error_log(log, "writer " + std::to_string(w) + " line " + std::to_string(i) + " " +
                                  std::string(100, static_cast<char>('a' + w)));
    });
  // The threads use log by reference, and the file is complete only once all of them have ended.
  for (auto& t : threads) t.join();

  std::set<std::string> seen;
  for (const std::string& line : lines_of(test::read_file(log))) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, line_pattern)) << line;
    const std::string message = match[1];
    // "writer " is seven characters, so index 7 is the writer's digit. This holds for up to ten
    // writers. Writer 2 must end in a hundred 'c', which a cut or mixed line would not.
    const auto w = message[7] - '0';
    ASSERT_TRUE(message.ends_with(" " + std::string(100, static_cast<char>('a' + w)))) << line;
    EXPECT_TRUE(seen.insert(message).second) << "twice: " << line;
  }
  // With duplicates ruled out above, 4 * 200 = 800 distinct messages mean that none was lost.
  EXPECT_EQ(seen.size(), std::size_t{writers * lines_each});
}

// A log or a log folder that is a link planted in the client folder is never written through.
TEST(ErrorLog, PlantedLinkIsNotWrittenThrough) {
  using Leads = test::PlantedLink::Leads;
  for (const Leads leads : {Leads::to_file, Leads::to_folder}) {
    SCOPED_TRACE(leads == Leads::to_folder ? "system/launcher is a link" : "the log is a link");
    test::TempDir client, outside;
    test::write_file(outside / "victim", "outside");
    const fs::path log = error_log_path(client.path());
    const test::PlantedLink planted(outside.path(),
                                    leads == Leads::to_folder ? log.parent_path() : log, leads);
    if (planted.failed()) GTEST_SKIP() << "symbolic links cannot be made here";
    append_error_log(log, "lost");
    EXPECT_EQ(test::read_file(outside / "victim"), "outside");
    // The victim may be intact while a new file appeared beside it, so the entries are counted as
    // well.
    EXPECT_EQ(std::distance(fs::directory_iterator(planted.watched()), fs::directory_iterator()),
              1);
  }
}

}  // namespace
}  // namespace kw
