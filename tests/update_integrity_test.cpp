// Integrity end to end through the update run against the in-process server: the repair check
// finds a file damaged on disk with its length kept, a server that changes a byte gets no file
// written, and with a manifest key only documents signed for their own name and version count.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/entries.hpp"
#include "support/error_log_lines.hpp"
#include "support/fixtures.hpp"
#include "support/signing.hpp"
#include "support/test_server.hpp"
#include "support/testdata.hpp"
#include "updater/error_log.hpp"
#include "updater/freshness.hpp"
#include "updater/manifest.hpp"
#include "updater/update_run.hpp"

namespace kw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A served client of three files and its hashed manifest.
struct Served {
  // Each test, and each case of a table, makes its own Served, so the folder starts empty and the
  // request counts start at zero.
  test::TestServer server;
  test::TempDir dir;
  // The tests address these by index: files[1] is data/a.pak and files[2] is data/b.pak, so the
  // order has to stay. The three lengths differ from one another.
  std::vector<std::pair<std::string, std::string>> files = {
      {"system/l2.exe", test::patterned_bytes(70000, 1)},
      {"data/a.pak", test::patterned_bytes(5000, 2)},
      {"data/b.pak", test::patterned_bytes(3000, 3)},
  };

  // With `hashed` false only the manifest's flag changes; the entries are still made by
  // hashed_entry. The result is dereferenced unchecked, so the files listed above must form a
  // manifest that can be written as text.
  std::string manifest_text_of(std::string version, bool hashed = true) const {
    Manifest manifest;
    manifest.version = std::move(version);
    manifest.base_url = server.url("/files");
    manifest.hashed = hashed;
    for (const auto& [path, bytes] : files)
      manifest.files.push_back(test::hashed_entry(path, bytes));
    return *kw::manifest_text(manifest);
  }

  // Serves the file bodies only. A test has to put up /manifest.json itself, with server.reply or
  // publish, before it calls run.
  Served() {
    for (const auto& [path, bytes] : files) server.serve_bytes("/files/" + path, bytes);
  }

  // Runs one whole update against the server and returns the summary of its Done event. A failure
  // ends up in failed_text and failed_shown instead, so a test reads those after the call.
  UpdateSummary run(CheckDepth depth, const std::string& key = "") {
    UpdateRunOptions options;
    options.tick_interval = 5ms;
    options.retry_wait_unit = 1ms;
    options.depth = depth;
    options.manifest_key = key;
    // Reads the member at the moment of the call, so a test moves the clock by changing `now`
    // between runs.
    options.now = [this] { return now; };
    // Reset for every run, otherwise the failure of an earlier run on the same Served would still
    // be there after a successful one.
    failed_text.clear();
    failed_shown = false;
    auto [tx, rx] = make_channel<UpdateEvent>();
    run_update(server.url("/manifest.json"), server.url("/patch.json"), dir.path(), tx,
               RepaintHandle(), options);
    UpdateSummary summary;
    // A marker no real run can reach with three files. It survives when no Done event arrives, so
    // a check for `failed == 0` also proves that the run finished.
    summary.failed = 999;
    // The events are drained only after run_update has returned, so an empty channel means there
    // are no more to come.
    while (auto event = rx.try_receive()) {
      if (auto* done = std::get_if<update_event::Done>(&*event)) summary = done->summary;
      if (auto* failed = std::get_if<update_event::Failed>(&*event)) {
        failed_text = failed->text;
        failed_shown = failed->shown;
      }
    }
    return summary;
  }

  // Counts requests under /files only, over the whole life of the server; downloads from /patched
  // are not included. Tests that run several updates compare it with a value taken before.
  std::size_t file_requests() const {
    std::size_t count = 0;
    for (const auto& [path, bytes] : files) count += server.request_count("/files/" + path);
    return count;
  }

  // Serves a document at "/{name}" and its signature by `key`, made at `timestamp`, as kwpack
  // publishes them.
  void publish(const std::string& name, const std::string& text, const std::string& version,
               const test::SigningKey& key, std::int64_t timestamp,
               std::optional<std::int64_t> expires = std::nullopt) {
    // Builds the signed comment from tab-separated fields. Publishing manifest.json as version "2"
    // at 200 gives timestamp:200, file:manifest.json, version:2 and hashed, with expires:N after
    // the timestamp when one is given. `version` is passed apart from `text`, so the caller has to
    // keep the two equal.
    std::string comment = "timestamp:" + std::to_string(timestamp);
    if (expires) comment += "\texpires:" + std::to_string(*expires);
    comment += "\tfile:" + name + "\tversion:" + version + "\thashed";
    server.reply("/" + name, {200, {}, text});
    server.reply("/" + name + ".minisig", {200, {}, test::sign_text(key, text, true, comment)});
  }

  // A patch that replaces data/a.pak with patched_bytes, served from /patched.
  std::string patch_text_of(std::string version) {
    // Making the text also puts the patched bytes on the server, which is why this method is not
    // const. They live under /patched, so fetching them leaves file_requests unchanged.
    server.serve_bytes("/patched/data/a.pak", patched_bytes);
    Manifest manifest;
    manifest.version = std::move(version);
    manifest.base_url = server.url("/patched");
    manifest.hashed = true;
    FileEntry& entry = manifest.files.emplace_back();
    entry.path = "data/a.pak";
    entry.size = patched_bytes.size();
    entry.sha256 = test::sha256_of(patched_bytes);
    return *kw::manifest_text(manifest);
  }

  std::string failed_text;
  bool failed_shown = false;
  std::int64_t now = 1798804800;  // 01.01.2027 12:00 UTC: the same date in every time zone
  // 4000 bytes against the 5000 of the client's own data/a.pak, so even a check of lengths tells
  // the patched file from the unpatched one.
  std::string patched_bytes = test::patterned_bytes(4000, 9);
};

TEST(UpdateIntegrity, RepairCheckFetchesExactlyTheDamagedFile) {
  Served s;
  s.server.reply("/manifest.json", {200, {}, s.manifest_text_of("1")});
  for (const auto& [path, bytes] : s.files)
    test::write_file(s.dir / platform::path_from_utf8(path), bytes);
  // Flipping one bit in the middle keeps the length at 5000, so only a comparison of digests can
  // notice the damage.
  std::string damaged = s.files[1].second;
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
  // The repair above restored the file, so it is damaged again. The request count then stays at
  // the 1 left by that repair.
  test::write_file(s.dir / "data" / "a.pak", damaged);
  EXPECT_EQ(s.run(CheckDepth::full).updated, 0u);
  EXPECT_EQ(s.file_requests(), 1u);
}

TEST(UpdateIntegrity, ServerThatChangesAByteGetsNothingWritten) {
  Served s;
  s.server.reply("/manifest.json", {200, {}, s.manifest_text_of("1")});
  std::string changed = s.files[1].second;
  // One bit differs and the length is the same, so the download looks complete and only its digest
  // gives it away.
  changed[10] ^= 1;
  s.server.serve_bytes("/files/data/a.pak", changed);
  const UpdateSummary summary = s.run(CheckDepth::length);
  EXPECT_EQ(summary.updated, 2u);
  EXPECT_EQ(summary.failed, 1u);
  EXPECT_FALSE(platform::file_info(s.dir / "data" / "a.pak"));
  // The partial download must be gone too, not just the file under its final name.
  EXPECT_FALSE(platform::file_info(s.dir / "data" / "a.pak.kwpart"));
  // The fixture serves no patch, which the log does not name: every line is this file's.
  const auto log = test::error_log_messages(error_log_path(s.dir.path()));
  for (const std::string& message : log)
    EXPECT_TRUE(message.starts_with("data/a.pak: контрольная сумма не совпала (попытка "))
        << message;
  // The loop above passes on an empty log, so the count is what proves that the attempts were
  // logged: six lines for this one file.
  EXPECT_EQ(log.size(), 6u);
}

TEST(UpdateIntegrity, WithAManifestKeyOnlyDocumentsSignedForTheirNameAndVersionCount) {
  const test::SigningKey key = test::make_signing_key();
  const std::string public_key = test::public_key_line(key);
  // The timestamp of 1 does no harm here: each case starts with an empty folder, which remembers
  // no later time to compare it with.
  const auto comment = [](std::string_view file, std::string_view version) {
    return "timestamp:1\tfile:" + std::string(file) + "\tversion:" + std::string(version) +
           "\thashed";
  };
  // A row states only what differs from the defaults, and `accepted` defaults to false, so a row
  // that leaves it out expects a refusal.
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
    Served s;
    std::string text = s.manifest_text_of("1");
    // Signed before the tampering below, so in that case the signature belongs to the text with
    // version "1" while the server sends "2".
    const std::string signature = test::sign_text(c.other_key ? test::make_signing_key() : key,
                                                  text, true, comment(c.file, c.signed_version));
    if (c.tamper) text.replace(text.find("\"1\""), 3, "\"2\"");
    s.server.reply("/manifest.json", {200, {}, text});
    if (!c.unsigned_) s.server.reply("/manifest.json.minisig", {200, {}, signature});
    // An unsigned patch counts as no patch.
    s.server.reply("/patch.json", {200, {}, R"({"version": "p", "files": []})"});
    const UpdateSummary summary = s.run(CheckDepth::length, public_key);
    if (c.accepted) {
      EXPECT_EQ(summary.updated, 3u);
      EXPECT_EQ(summary.patch, std::nullopt);
    } else {
      EXPECT_EQ(s.failed_text, "манифест: подпись не прошла проверку");
      // The refusal has to come before any file is fetched, not after the download.
      EXPECT_EQ(s.file_requests(), 0u);
    }
  }
}

// Freshness: signed times against what the client folder remembers.
TEST(UpdateIntegrity, AnOlderSignedPairAfterANewerOneDownloadsNothing) {
  const test::SigningKey key = test::make_signing_key();
  const std::string public_key = test::public_key_line(key);
  Served s;
  s.publish("manifest.json", s.manifest_text_of("2"), "2", key, 200);
  s.publish("patch.json", s.patch_text_of("p2"), "p2", key, 210);
  ASSERT_EQ(s.run(CheckDepth::length, public_key).updated, 3u);
  const fs::path state = freshness_state_path(s.dir.path());
  // The manifest's time 200, the patch's time 210 and the manifest's time once more. The later
  // state of 100, 110, 100 follows the same pattern.
  const FreshnessState accepted{200, 210, 200};
  EXPECT_EQ(load_freshness_state(s.dir.path(), s.now), accepted);

  // Yesterday's validly signed pair, served again: a missing file would be fetched if it counted.
  s.publish("manifest.json", s.manifest_text_of("1"), "1", key, 100);
  s.publish("patch.json", s.patch_text_of("p1"), "p1", key, 110);
  fs::remove(s.dir / "data" / "b.pak");
  const std::size_t requests = s.file_requests();
  EXPECT_EQ(s.run(CheckDepth::length, public_key).failed, 999u) << "no Done";
  EXPECT_EQ(s.failed_text, "манифест: подпись старше уже принятой");
  EXPECT_TRUE(s.failed_shown);
  EXPECT_EQ(s.file_requests(), requests);
  EXPECT_FALSE(platform::file_info(s.dir / "data" / "b.pak"));
  // A refused pair must not change what the folder remembers, or the next run would accept it.
  EXPECT_EQ(load_freshness_state(s.dir.path(), s.now), accepted);

  // A state more than a day ahead of the clock is ignored, and so is a missing one; each is
  // rewritten with what was accepted.
  for (const char* memory : {"future", "missing"}) {
    SCOPED_TRACE(memory);
    // Two days ahead of the clock is past the one-day limit, so the stored time is ignored and the
    // pair signed at 100 and 110 is accepted.
    if (std::string_view(memory) == "future")
      ASSERT_TRUE(save_freshness_state(s.dir.path(), {s.now + 2 * 86400, {}, {}}).ok());
    else
      fs::remove(state);
    const UpdateSummary summary = s.run(CheckDepth::length, public_key);
    EXPECT_EQ(summary.failed, 0u) << s.failed_text;
    EXPECT_EQ(summary.version, "1");
    EXPECT_EQ(load_freshness_state(s.dir.path(), s.now), (FreshnessState{100, 110, 100}));
  }
  EXPECT_TRUE(test::read_file(s.dir / "data" / "b.pak") == s.files[2].second);
}

TEST(UpdateIntegrity, AStrippedPatchLeavesThePatchedFilesAsTheyAre) {
  const test::SigningKey key = test::make_signing_key();
  const std::string public_key = test::public_key_line(key);
  // Each case takes away or replaces the patch after it was applied. The older patch is signed at
  // 105: later than the manifest's 100 but earlier than the 110 already accepted, so it is the
  // remembered patch time that refuses it.
  const struct {
    const char* what;
    std::function<void(Served&)> strip;
    std::string failed_text;
    bool shown;
  } cases[] = {
      {"patch.json answers 404",
       [](Served& s) {
         s.server.reply("/patch.json", {404, {}, ""});
       },
       "HTTP 404", false},
      {"its signature gone",
       [](Served& s) {
         s.server.reply("/patch.json.minisig", {404, {}, ""});
       },
       "манифест: подпись не прошла проверку", false},
      {"signed by another key",
       [&](Served& s) {
         s.publish("patch.json", s.patch_text_of("p2"), "p2", test::make_signing_key(), 210);
       },
       "манифест: подпись не прошла проверку", false},
      {"an older patch",
       [&](Served& s) { s.publish("patch.json", s.patch_text_of("p0"), "p0", key, 105); },
       "манифест: подпись старше уже принятой", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Served s;
    s.publish("manifest.json", s.manifest_text_of("1"), "1", key, 100);
    s.publish("patch.json", s.patch_text_of("p1"), "p1", key, 110);
    // The first run has to apply the patch, so that there are patched bytes on disk that the
    // second run could wrongly put back.
    ASSERT_EQ(s.run(CheckDepth::length, public_key).patch, "p1");
    ASSERT_TRUE(test::read_file(s.dir / "data" / "a.pak") == s.patched_bytes);

    c.strip(s);
    const std::size_t requests = s.file_requests();
    s.run(CheckDepth::length, public_key);
    EXPECT_EQ(s.failed_text, c.failed_text);
    EXPECT_EQ(s.failed_shown, c.shown);
    // Going back to the unpatched file would request /files/data/a.pak, so an unchanged count
    // shows that no such download was tried.
    EXPECT_EQ(s.file_requests(), requests);
    EXPECT_TRUE(test::read_file(s.dir / "data" / "a.pak") == s.patched_bytes);

    // A new client manifest without a patch is the operator's own choice.
    s.publish("manifest.json", s.manifest_text_of("2"), "2", key, 120);
    const UpdateSummary summary = s.run(CheckDepth::length, public_key);
    // Only data/a.pak changes, from the 4000 patched bytes back to the client's 5000; the other
    // two files already match. The patch is still stripped at this point, and the newer manifest
    // is accepted without it.
    EXPECT_EQ(summary.updated, 1u) << s.failed_text;
    EXPECT_EQ(summary.patch, std::nullopt);
    EXPECT_TRUE(test::read_file(s.dir / "data" / "a.pak") == s.files[1].second);
  }
}

TEST(UpdateIntegrity, AnExpiredDocumentDownloadsNothing) {
  const test::SigningKey key = test::make_signing_key();
  const std::string public_key = test::public_key_line(key);
  Served s;
  // Expires exactly at the current time, which already counts as expired.
  s.publish("manifest.json", s.manifest_text_of("1"), "1", key, 100, s.now);
  s.server.reply("/patch.json", {404, {}, ""});
  s.run(CheckDepth::length, public_key);
  EXPECT_EQ(s.failed_text, "манифест: срок подписи истёк 01.01.2027");
  EXPECT_TRUE(s.failed_shown);
  EXPECT_EQ(s.file_requests(), 0u);
  // A refused document leaves no state behind, so the folder remembers nothing of it.
  EXPECT_FALSE(platform::file_info(freshness_state_path(s.dir.path())));

  // One second before its expiry it counts; an expired patch beside it is no patch.
  s.now -= 1;
  // The patch expired an hour before the clock while the manifest has one second left, so the run
  // goes on with the manifest alone.
  s.publish("patch.json", s.patch_text_of("p1"), "p1", key, 110, s.now - 3600);
  const UpdateSummary summary = s.run(CheckDepth::length, public_key);
  EXPECT_EQ(summary.updated, 3u) << s.failed_text;
  EXPECT_EQ(summary.patch, std::nullopt);
  EXPECT_EQ(s.server.request_count("/patched/data/a.pak"), 0u);
}

TEST(UpdateIntegrity, AnyKeyOfTheBuildCountsAndNoOther) {
  const test::SigningKey old_key = test::make_signing_key(), new_key = test::make_signing_key();
  // Several keys are given as one comma-separated string. The newer one stands first, so the
  // second case shows that the search does not stop at the first key.
  const std::string keys = test::public_key_line(new_key) + "," + test::public_key_line(old_key);
  const struct {
    const char* what;
    test::SigningKey key;
    bool hashed = true;
    bool accepted;
  } cases[] = {
      {"the first key", new_key, true, true},
      {"the second key", old_key, true, true},
      {"a third, unknown key", test::make_signing_key(), true, false},
      {"a document without digests", new_key, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Served s;
    // publish writes "hashed" into the signed comment in every case, so in the last one only the
    // manifest itself says that it has no digests. It is refused although its key is known.
    s.publish("manifest.json", s.manifest_text_of("1", c.hashed), "1", c.key, 100);
    const UpdateSummary summary = s.run(CheckDepth::length, keys);
    if (c.accepted) {
      EXPECT_EQ(summary.updated, 3u) << s.failed_text;
    } else {
      EXPECT_EQ(s.failed_text, "манифест: подпись не прошла проверку");
      EXPECT_EQ(s.file_requests(), 0u);
    }
  }
}

}  // namespace
}  // namespace kw
