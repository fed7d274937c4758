// File verification over a temporary client folder: which entries become jobs, what the jobs
// carry, the total, and the messages.
#include "updater/verify.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "support/counting_repaint.hpp"
#include "support/entries.hpp"
#include "support/fixtures.hpp"
#include "support/testdata.hpp"
#include "updater/channel.hpp"

namespace kw {
namespace {

// Each test fills a temporary folder and a manifest, runs the check, and compares the jobs, their
// total and the sent events with fixed expectations. The check has returned before the receiver is
// drained on the same thread, so the drained list is the whole sequence in sending order. Draining
// stops at the first empty try_receive and does not wait for the channel to close. Jobs are
// expected in manifest order, which lets the tests compare them by index.
std::vector<UpdateEvent> drain(Receiver<UpdateEvent>& received) {
  std::vector<UpdateEvent> events;
  while (auto event = received.try_receive()) events.push_back(std::move(*event));
  return events;
}

struct Verified {
  Verification result;
  std::vector<UpdateEvent> events;
  int repaints = 0;
};

// Runs the check with its default depth and gathers everything observable. The sender is still
// alive during the drain, so this works only because try_receive returns nothing on an empty
// queue. The shared target outlives the temporary RepaintHandle, so its count can be read
// afterwards.
Verified verify(const Manifest& manifest, const test::TempDir& dir,
                const std::unordered_set<std::string>& skip = {}, float progress_after = 1.0f) {
  auto [tx, rx] = make_channel<UpdateEvent>();
  auto target = std::make_shared<test::CountingRepaint>();
  Verified run;
  run.result = verify_files(manifest, dir.path(), skip, progress_after, tx, RepaintHandle(target));
  run.events = drain(rx);
  run.repaints = target->total;
  return run;
}

TEST(VerifyFiles, WhichEntriesAreJobs) {
  test::TempDir dir;
  test::write_file(dir / "same.dat", "12345");
  test::write_file(dir / "short.dat", "1234");
  test::write_file(dir / "unsized.dat", "any length");
  test::write_file(dir / "empty.dat", "");
  test::write_file(dir / "nonempty.dat", "x");
  test::write_file(dir / "sub" / "deep.dat", "123");
  struct Case {
    FileEntry entry;
    bool job;
  };
  FileEntry unsized_present, unsized_missing;
  unsized_present.path = "unsized.dat";
  unsized_missing.path = "missing.dat";
  const Case cases[] = {
      {test::sized_entry("same.dat", 5), false},
      {test::sized_entry("short.dat", 5), true},
      {test::sized_entry("missing.dat", 5), true},
      {unsized_present, false},
      {unsized_missing, true},
      {test::sized_entry("empty.dat", 0), false},
      {test::sized_entry("nonempty.dat", 0), true},
      {test::sized_entry("sub\\deep.dat", 3), false},
      {test::sized_entry("./sub//deep.dat", 3), false},
      {test::sized_entry("../same.dat", 1), false},  // not acceptable: passed over without a trace
      {test::sized_entry("C:/same.dat", 1), false},
  };
  for (const Case& c : cases) {
    Manifest manifest;
    manifest.files.push_back(c.entry);
    const Verified run = verify(manifest, dir);
    EXPECT_EQ(run.result.jobs.size(), c.job ? 1u : 0u) << c.entry.path;
  }
}

TEST(VerifyFiles, JobFields) {
  test::TempDir dir;
  Manifest manifest;
  manifest.base_url = "http://files.example/client//";
  FileEntry plain = test::sized_entry("data/a.pak", 100);
  FileEntry with_url = test::sized_entry("b.pak", 100);
  with_url.url = "http://mirror.example/b";
  with_url.download_size = 40;
  FileEntry xz = test::sized_entry("c.pak", 100);
  xz.xz_url = "http://files.example/c.pak.xz";
  xz.xz_size = 30;
  FileEntry xz_without_size = test::sized_entry("d.pak", 100);
  xz_without_size.xz_url = "http://files.example/d.pak.xz";
  xz_without_size.xz_size = 0;
  FileEntry unsized;
  unsized.path = "e.pak";
  manifest.files = {plain, with_url, xz, xz_without_size, unsized};

  const Verified run = verify(manifest, dir);
  struct Expected {
    const char* path;
    const char* url;
    std::optional<std::string> xz_url;
    std::uint64_t size, transfer_size;
  };
  const Expected expected[] = {
      {"data/a.pak", "http://files.example/client/data/a.pak", std::nullopt, 100, 100},
      {"b.pak", "http://mirror.example/b", std::nullopt, 100, 40},
      {"c.pak", "http://files.example/client/c.pak", "http://files.example/c.pak.xz", 100, 30},
      {"d.pak", "http://files.example/client/d.pak", std::nullopt, 100, 100},
      {"e.pak", "http://files.example/client/e.pak", std::nullopt, 0, 0},
  };
  ASSERT_EQ(run.result.jobs.size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const DownloadJob& job = run.result.jobs[i];
    const Expected& e = expected[i];
    EXPECT_EQ(job.path, e.path) << i;
    EXPECT_EQ(job.url, e.url) << e.path;
    EXPECT_EQ(job.xz_url, e.xz_url) << e.path;
    EXPECT_EQ(job.size, e.size) << e.path;
    EXPECT_EQ(job.transfer_size, e.transfer_size) << e.path;
    EXPECT_EQ(job.credited.load(), 0u) << e.path;
  }
  EXPECT_EQ(run.result.total, 100u + 40 + 30 + 100 + 0);
}

TEST(VerifyFiles, DuplicateEntriesGiveTwoJobs) {
  test::TempDir dir;
  test::write_file(dir / "a.dat", "wrong");
  Manifest manifest;
  manifest.files = {test::sized_entry("a.dat", 9), test::sized_entry("A.DAT", 9),
                    test::sized_entry("a.dat", 9)};
  const Verified run = verify(manifest, dir);
  // A.DAT is its own file on a case-sensitive file system, and missing there too.
  EXPECT_EQ(run.result.jobs.size(), 3u);
  EXPECT_EQ(run.result.total, 27u);
}

TEST(VerifyFiles, TotalSaturates) {
  test::TempDir dir;
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  Manifest manifest;
  manifest.files = {test::sized_entry("a", max - 1), test::sized_entry("b", 5),
                    test::sized_entry("c", 7)};
  EXPECT_EQ(verify(manifest, dir).result.total, max);
}

TEST(VerifyFiles, SkipKeysPassEntriesOverButTheyStillCount) {
  test::TempDir dir;
  Manifest manifest;
  manifest.files = {test::sized_entry("system\\l2.exe", 5), test::sized_entry("data/x.pak", 5),
                    test::sized_entry("../bad", 5)};
  const Verified run = verify(manifest, dir, {"system/l2.exe"}, 0.5f);
  ASSERT_EQ(run.result.jobs.size(), 1u);  // ../bad is not acceptable: passed over as well
  EXPECT_EQ(run.result.jobs[0].path, "data/x.pak");
  EXPECT_EQ(run.result.total, 5u);
  const std::vector<UpdateEvent> expected = {update_event::Status{"Проверка файлов… 3/3"},
                                             update_event::Progress{0.5f}};
  EXPECT_EQ(run.events, expected);
  EXPECT_EQ(run.repaints, 1);
}

TEST(VerifyFiles, EmptyManifestSendsOnlyProgress) {
  test::TempDir dir;
  const Verified run = verify(Manifest{}, dir, {}, 1.0f);
  EXPECT_TRUE(run.result.jobs.empty());
  // With no files there is no "0/0" status, but the progress value still has to arrive, followed
  // by its repaint.
  const std::vector<UpdateEvent> expected = {update_event::Progress{1.0f}};
  EXPECT_EQ(run.events, expected);
  EXPECT_EQ(run.repaints, 1);
}

std::vector<std::string> job_paths(const Verification& verification) {
  std::vector<std::string> paths;
  for (const DownloadJob& job : verification.jobs) paths.push_back(job.path);
  return paths;
}

TEST(VerifyFiles, FullCheckReadsThePresentFilesOfAHashedManifest) {
  test::TempDir dir;
  test::write_file(dir / "intact.dat", "12345");
  test::write_file(dir / "flipped.dat", "12346");  // the right length, one byte changed
  test::write_file(dir / "short.dat", "1234");
  test::write_file(dir / "unsized.dat", "other");
  Manifest manifest;
  manifest.hashed = true;
  for (const char* path : {"intact.dat", "flipped.dat", "short.dat", "missing.dat"}) {
    manifest.files.push_back(test::sized_entry(path, 5));
    manifest.files.back().sha256 = test::sha256_of("12345");
  }
  FileEntry unsized;
  unsized.path = "unsized.dat";
  unsized.sha256 = test::sha256_of("12345");
  manifest.files.push_back(unsized);

  const struct {
    const char* what;
    bool hashed;
    CheckDepth depth;
    std::vector<std::string> jobs;
  } cases[] = {
      {"full check",
       true,
       CheckDepth::full,
       {"flipped.dat", "short.dat", "missing.dat", "unsized.dat"}},
      {"the normal run: lengths only", true, CheckDepth::length, {"short.dat", "missing.dat"}},
      {"full check without digests: lengths only",
       false,
       CheckDepth::full,
       {"short.dat", "missing.dat"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Manifest m = manifest;
    m.hashed = c.hashed;
    auto [tx, rx] = make_channel<UpdateEvent>();
    const Verification found = verify_files(m, dir.path(), {}, 1.0f, tx, RepaintHandle(), c.depth,
                                            {2, std::chrono::milliseconds(1)});
    EXPECT_EQ(job_paths(found), c.jobs);
    // Jobs carry the digest, so that the download checks it too.
    for (const DownloadJob& job : found.jobs) EXPECT_EQ(job.sha256, test::sha256_of("12345"));
    const std::vector<UpdateEvent> events = drain(rx);
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2], UpdateEvent(update_event::Status{"Проверка файлов… 5/5"}));
    for (std::size_t i = 0; i + 2 < events.size(); ++i) {
      const auto* status = std::get_if<update_event::Status>(&events[i]);
      ASSERT_NE(status, nullptr);
      EXPECT_TRUE(status->text.starts_with("Проверка файлов… ")) << status->text;
    }
  }
}

}  // namespace
}  // namespace kw
