// Integrity end to end through the update run against the in-process server: the repair check
// finds a file damaged on disk with its length kept, a server that changes a byte gets no file
// written, and with a manifest key only documents signed for their own name and version count.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/error_log_lines.hpp"
#include "support/fixtures.hpp"
#include "support/signing.hpp"
#include "support/test_server.hpp"
#include "support/testdata.hpp"
#include "updater/error_log.hpp"
#include "updater/manifest.hpp"
#include "updater/update_run.hpp"

namespace kw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A served client of three files and its hashed manifest.
struct Served {
  test::TestServer server;
  test::TempDir dir;
  // The constructor body serves these bytes, so they must be initialised before it runs. Index 1,
  // data/a.pak, is the file the tests damage or serve changed.
  std::vector<std::pair<std::string, std::string>> files = {
      {"system/l2.exe", test::patterned_bytes(70000, 1)},
      {"data/a.pak", test::patterned_bytes(5000, 2)},
      {"data/b.pak", test::patterned_bytes(3000, 3)},
  };

  // Sizes and digests come from the bytes in memory, so the manifest describes the undamaged files
  // whatever the disk or the server holds. With hashed false only the flag differs.
  std::string manifest_text_of(std::string version, bool hashed = true) const {
    Manifest manifest;
    manifest.version = std::move(version);
    manifest.base_url = server.url("/files");
    manifest.hashed = hashed;
    for (const auto& [path, bytes] : files) {
      FileEntry& entry = manifest.files.emplace_back();
      entry.path = path;
      entry.size = bytes.size();
      entry.sha256 = test::sha256_of(bytes);
    }
    return *kw::manifest_text(manifest);
  }

  Served() {
    for (const auto& [path, bytes] : files) server.serve_bytes("/files/" + path, bytes);
  }

  // The run happens on the calling thread and its events wait in the channel until it returns. The
  // short tick and retry unit keep a file that fails six times from slowing the test.
  UpdateSummary run(CheckDepth depth, const std::string& key = "") {
    UpdateRunOptions options;
    options.tick_interval = 5ms;
    options.retry_wait_unit = 1ms;
    options.depth = depth;
    options.manifest_key = key;
    auto [tx, rx] = make_channel<UpdateEvent>();
    run_update(server.url("/manifest.json"), server.url("/patch.json"), dir.path(), tx,
               RepaintHandle(), options);
    UpdateSummary summary;
    // Three files cannot give 999 failures, so a run that ended without Done does not pass for one
    // with failed equal to 0.
    summary.failed = 999;
    while (auto event = rx.try_receive()) {
      if (auto* done = std::get_if<update_event::Done>(&*event)) summary = done->summary;
      if (auto* failed = std::get_if<update_event::Failed>(&*event)) failed_text = failed->text;
    }
    return summary;
  }

  // Counts requests, not files, and adds up over all runs of one fixture: a retried file counts
  // once per attempt.
  std::size_t file_requests() const {
    std::size_t count = 0;
    for (const auto& [path, bytes] : files) count += server.request_count("/files/" + path);
    return count;
  }

  std::string failed_text;
};

TEST(UpdateIntegrity, RepairCheckFetchesExactlyTheDamagedFile) {
  Served s;
  s.server.reply("/manifest.json", {200, {}, s.manifest_text_of("1")});
  for (const auto& [path, bytes] : s.files)
    test::write_file(s.dir / platform::path_from_utf8(path), bytes);
  std::string damaged = s.files[1].second;
  // Flips one bit in the middle of the 5000 bytes. The length stays 5000, so a comparison of
  // lengths cannot notice it.
  damaged[2500] ^= 0x20;
  test::write_file(s.dir / "data" / "a.pak", damaged);

  // The normal run compares lengths only.
  EXPECT_EQ(s.run(CheckDepth::length).updated, 0u);
  EXPECT_EQ(s.file_requests(), 0u);
  const UpdateSummary repaired = s.run(CheckDepth::full);
  EXPECT_EQ(repaired.updated, 1u);
  EXPECT_EQ(repaired.failed, 0u);
  EXPECT_EQ(s.server.request_count("/files/data/a.pak"), 1u);
  EXPECT_EQ(s.file_requests(), 1u);
  EXPECT_TRUE(test::read_file(s.dir / "data" / "a.pak") == s.files[1].second);

  // Without digests the repair check is the normal run.
  s.server.reply("/manifest.json", {200, {}, s.manifest_text_of("1", false)});
  test::write_file(s.dir / "data" / "a.pak", damaged);
  EXPECT_EQ(s.run(CheckDepth::full).updated, 0u);
  // Still the single request of the earlier repair: this run asked for no file, though the damage
  // is back on disk.
  EXPECT_EQ(s.file_requests(), 1u);
}

TEST(UpdateIntegrity, ServerThatChangesAByteGetsNothingWritten) {
  Served s;
  s.server.reply("/manifest.json", {200, {}, s.manifest_text_of("1")});
  std::string changed = s.files[1].second;
  changed[10] ^= 1;
  // Takes the place of the answer set up by the constructor, while the manifest keeps the digest
  // of the original bytes. The length is unchanged, so the digest alone tells the two apart.
  s.server.serve_bytes("/files/data/a.pak", changed);
  const UpdateSummary summary = s.run(CheckDepth::length);
  EXPECT_EQ(summary.updated, 2u);
  EXPECT_EQ(summary.failed, 1u);
  EXPECT_FALSE(platform::file_info(s.dir / "data" / "a.pak"));
  // Neither the destination nor the part file may remain once the file is given up.
  EXPECT_FALSE(platform::file_info(s.dir / "data" / "a.pak.kwpart"));
  // The fixture serves no patch, which the log names too; every other line is this file's.
  int attempts = 0;
  for (const std::string& message : test::error_log_messages(error_log_path(s.dir.path()))) {
    if (message.starts_with("патч-манифест ")) continue;
    ++attempts;
    EXPECT_TRUE(message.starts_with("data/a.pak: контрольная сумма не совпала (попытка "))
        << message;
  }
  // Six attempts at the one changed file, a line for each. The two good files add no line, or the
  // prefix check above would fail.
  EXPECT_EQ(attempts, 6);
}

TEST(UpdateIntegrity, WithAManifestKeyOnlyDocumentsSignedForTheirNameAndVersionCount) {
  const test::SigningKey key = test::make_signing_key();
  const std::string public_key = test::public_key_line(key);
  // The signed comment carries the file name and version that the run compares with the document
  // it asked for; the cases vary just these two fields.
  const auto comment = [](std::string_view file, std::string_view version) {
    return "timestamp:1\tfile:" + std::string(file) + "\tversion:" + std::string(version) +
           "\thashed";
  };
  // Fields a row leaves out keep the defaults here, so each refused row differs from the accepted
  // one in one respect, and accepted must be set explicitly.
  const struct {
    const char* what;
    bool tamper = false, unsigned_ = false, other_key = false;
    std::string file = "manifest.json", signed_version = "1";
    bool accepted = false;
  } cases[] = {
      {"signed for its name and version", false, false, false, "manifest.json", "1", true},
      {"a byte changed after signing", true},
      {"no signature beside it", false, true},
      {"signed with another key", false, false, true},
      {"a patch served as the client manifest", false, false, false, "patch.json"},
      {"an older document's signature", false, false, false, "manifest.json", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new server and client folder per case, so that request counts and failed_text start
    // afresh.
    Served s;
    std::string text = s.manifest_text_of("1");
    // Signed before any tampering. For the older document the text itself is the current one; the
    // signed comment says version 0 while the manifest says 1.
    const std::string signature = test::sign_text(c.other_key ? test::make_signing_key() : key,
                                                  text, true, comment(c.file, c.signed_version));
    // Turns the version value "1" into "2", which leaves valid JSON of the same length: the
    // signature is what must refuse it.
    if (c.tamper) text.replace(text.find("\"1\""), 3, "\"2\"");
    s.server.reply("/manifest.json", {200, {}, text});
    if (!c.unsigned_) s.server.reply("/manifest.json.minisig", {200, {}, signature});
    // An unsigned patch counts as no patch.
    s.server.reply("/patch.json", {200, {}, R"({"version": "p", "files": []})"});
    const UpdateSummary summary = s.run(CheckDepth::length, public_key);
    if (c.accepted) {
      EXPECT_EQ(summary.updated, 3u);
      // The patch was served and is well formed, but has no signature beside it, so the summary
      // names none and the run still succeeds.
      EXPECT_EQ(summary.patch, std::nullopt);
    } else {
      // All five refused cases end with the same text and before the first file request.
      EXPECT_EQ(s.failed_text, "манифест: подпись не прошла проверку");
      EXPECT_EQ(s.file_requests(), 0u);
    }
  }
}

}  // namespace
}  // namespace kw
