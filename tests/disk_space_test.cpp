// Room on the disk for an update run: what the run's files need against what the volume has,
// checked before the first request; and a disk that fills up during the downloads, which stops
// the run's other jobs at once instead of failing each of them six times.
#include "updater/disk_space.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "support/child_process.hpp"
#include "support/counting_repaint.hpp"
#include "support/fast_agent.hpp"
#include "support/test_server.hpp"
#include "support/testdata.hpp"
#include "updater/download.hpp"
#include "updater/update_run.hpp"

namespace kw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::uint64_t mib = 1024 * 1024;

UpdateRunOptions test_options(std::optional<std::uint64_t> free) {
  UpdateRunOptions options;
  options.tick_interval = 20ms;
  options.retry_wait_unit = 1ms;
  options.agent = test::fast_agent();
  options.free_space = [free](const fs::path&) { return free; };
  return options;
}

// The manifest of `count` files of `size` bytes each, served at /f0, /f1, ….
std::string manifest_of(test::TestServer& server, std::size_t count, std::size_t size) {
  std::string files;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string name = "/f" + std::to_string(i);
    server.serve_bytes(name, std::string(size, static_cast<char>('a' + i % 26)));
    files += std::string(i == 0 ? "" : ",") + R"({"path":"data/f)" + std::to_string(i) +
             R"(.pak","size":)" + std::to_string(size) + R"(,"url":")" + server.url(name) + "\"}";
  }
  return R"({"version":"2","files":[)" + files + "]}";
}

std::size_t file_requests(const test::TestServer& server, std::size_t count) {
  std::size_t requests = 0;
  for (std::size_t i = 0; i < count; ++i)
    requests += server.request_count("/f" + std::to_string(i));
  return requests;
}

UpdateEvent last_event(const std::string& manifest_url, const fs::path& client_dir,
                       const UpdateRunOptions& options) {
  auto [tx, rx] = make_channel<UpdateEvent>();
  run_update(manifest_url, std::nullopt, client_dir, tx,
             RepaintHandle(std::make_shared<test::CountingRepaint>()), options);
  std::optional<UpdateEvent> last;
  while (auto event = rx.try_receive()) last = std::move(*event);
  return *last;
}

TEST(DiskSpace, TextInTheProgressLinesUnits) {
  EXPECT_EQ(disk_space_text(3 * mib, 1536),
            "Недостаточно места на диске: нужно 3 МБ, свободно 2 КБ");
  EXPECT_EQ(disk_space_text(100000ull * 1000000000000ull, 5ull * 1024 * mib),
            "Недостаточно места на диске: нужно 93132257.5 ГБ, свободно 5.0 ГБ");
}

// Three files of 1 MiB: a run whose files do not fit starts nothing, not one request, not one
// part file, and says what it needs; the bytes of part files already on the disk count as
// written.
TEST(DiskSpace, FilesThatDoNotFitStartNothing) {
  struct Case {
    const char* what;
    std::optional<std::uint64_t> free;
    std::size_t part_before;  // bytes of f0 already in its part file
    const char* failed;       // the Failed text; none: the run downloads and ends with Done
  };
  const Case cases[] = {
      {"one byte short", 3 * mib - 1, 0, "Недостаточно места на диске: нужно 3 МБ, свободно 3 МБ"},
      {"far too little", 1536, 0, "Недостаточно места на диске: нужно 3 МБ, свободно 2 КБ"},
      {"exactly enough", 3 * mib, 0, nullptr},
      {"enough with the part file's bytes", 2 * mib + 1, mib - 1, nullptr},
      {"not known", std::nullopt, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TestServer server;
    test::TempDir dir;
    server.reply("/manifest.json", {200, {}, manifest_of(server, 3, mib)});
    if (c.part_before > 0)
      test::write_file(dir / "data" / "f0.pak.kwpart", std::string(c.part_before, 'a'));
    const UpdateEvent last =
        last_event(server.url("/manifest.json"), dir.path(), test_options(c.free));
    if (c.failed) {
      const auto* failed = std::get_if<update_event::Failed>(&last);
      ASSERT_TRUE(failed);
      EXPECT_EQ(failed->text, c.failed);
      EXPECT_TRUE(failed->shown);
      EXPECT_EQ(file_requests(server, 3), 0u);
      EXPECT_FALSE(platform::file_info(dir / "data" / "f1.pak.kwpart"));
    } else {
      const auto* done = std::get_if<update_event::Done>(&last);
      ASSERT_TRUE(done);
      EXPECT_EQ(done->summary.updated, 3u);
    }
  }
}

// A full disk met by one worker: the job that met it is not tried again, and the jobs after it
// are given up without a request. Ten files of 600 KiB on a disk of 1 MiB, one worker: the first
// fits, the second fills the disk. Needs a disk of its own (a tmpfs, root only).
TEST(DiskSpace, FullDiskGivesUpTheJobsLeft) {
  test::TestServer server;
  test::TempDir dir;
  const fs::path client = dir / "client";
  fs::create_directories(client);
  DownloadShared shared;
  shared.client_dir = client;
  shared.agent = make_http_agent(test::fast_agent());
  shared.error_log_path = dir / "errors.log";  // beside the small disk, so that lines are kept
  shared.retry_wait_unit = 1ms;
  for (std::size_t i = 0; i < 10; ++i) {
    const std::string name = "/f" + std::to_string(i);
    server.serve_bytes(name, std::string(600 * 1024, 'x'));
    DownloadJob& job = shared.jobs.emplace_back();
    job.path = "f" + std::to_string(i) + ".pak";
    job.url = server.url(name);
    job.size = job.transfer_size = 600 * 1024;
  }
  constexpr int no_small_disk = 200;
  const auto status = test::run_in_child_for(20, [&] {
    if (!test::mount_small_disk(client, mib)) return no_small_disk;
    run_download_worker(shared);
    return static_cast<int>(shared.files_done * 16 + shared.files_failed);
  });
  if (!test::child_processes_supported() || status == no_small_disk) {
    GTEST_SKIP() << "no disk of its own can be mounted here";
  }
  ASSERT_TRUE(status) << "the downloads hung";
  EXPECT_EQ(*status / 16, 1);
  EXPECT_EQ(*status % 16, 9);
  EXPECT_EQ(file_requests(server, 10), 2u);
  const std::string log = test::read_file(dir / "errors.log");
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("f1.pak: No space left on device"), std::string::npos) << log;
}

// Free space that another program takes while the run downloads (the check saw enough): the
// first write that finds the disk full stops every job not yet done. Ten files of 600 KiB on a
// disk of 1 MiB: the jobs running when it fills end, the others are never asked for, and no
// file is tried again. Needs a disk of its own (a tmpfs, root only).
TEST(DiskSpace, FullDiskStopsTheOtherJobs) {
  test::TestServer server;
  test::TempDir dir;
  server.reply("/manifest.json", {200, {}, manifest_of(server, 10, 600 * 1024)});
  const fs::path client = dir / "client";
  fs::create_directories(client);
  if (!test::threads_in_child_supported()) {
    GTEST_SKIP() << "the run's threads cannot be started in a forked copy here";
  }
  constexpr int no_small_disk = 200;
  const auto status = test::run_in_child_for(20, [&] {
    if (!test::mount_small_disk(client, mib)) return no_small_disk;
    const UpdateEvent last =
        last_event(server.url("/manifest.json"), client, test_options(100 * mib));
    const auto* failed = std::get_if<update_event::Failed>(&last);
    return failed && failed->shown &&
                   failed->text.starts_with("Недостаточно места на диске: нужно ")
               ? 0
               : 1;
  });
  if (!test::child_processes_supported() || status == no_small_disk) {
    GTEST_SKIP() << "no disk of its own can be mounted here";
  }
  ASSERT_TRUE(status) << "the run hung";
  EXPECT_EQ(*status, 0) << "the run did not end by saying the disk is full";
  // The one file that fits, and one request for each worker until the disk is full.
  EXPECT_LE(file_requests(server, 10), max_download_workers + 1);
}

}  // namespace
}  // namespace kw
