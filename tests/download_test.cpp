// Downloads of single files against the in-process server: resume, refused resumes, gzip and
// xz bodies, size checks, retries and their error log lines, progress credit, part files.
#include "updater/download.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"
#include "support/error_log_lines.hpp"
#include "support/fast_agent.hpp"
#include "support/fixtures.hpp"
#include "support/planted_link.hpp"
#include "support/test_server.hpp"
#include "support/testdata.hpp"
#include "updater/error_log.hpp"
#include "updater/manifest.hpp"
#include "updater/part_record.hpp"

namespace kw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 5 000 bytes that do not repeat in small blocks, so a wrong offset shows in the content.
std::string content(std::size_t size = 5000) { return test::patterned_bytes(size, 12345); }

// Text that gzip shrinks well, so transfer and decoded byte counts differ.
std::string compressible(std::size_t size = 5000) {
  return test::compressible_text(size, "line", 1);
}

// A client folder, a server and the DownloadShared of one run, with waits of 1 ms.
class Rig {
 public:
  // Points the shared state at the temporary folder, so the error log path and the client folder
  // agree. The wait unit drops from the default 400 ms to 1 ms, which keeps a job that goes
  // through six attempts from slowing the suite.
  Rig() {
    shared.client_dir = dir.path();
    shared.agent = make_http_agent(test::fast_agent());
    shared.error_log_path = error_log_path(dir.path());
    shared.retry_wait_unit = 1ms;
  }

  // Returns the element stored in shared.jobs, not a copy: a test can still set sha256 or xz_url
  // on it before run(), and read credited from it afterwards. Tests add their jobs before a worker
  // starts.
  DownloadJob& add(std::string path, std::string url, std::uint64_t size,
                   std::uint64_t transfer_size) {
    DownloadJob& job = shared.jobs.emplace_back();
    job.path = std::move(path);
    job.url = std::move(url);
    job.size = size;
    job.transfer_size = transfer_size;
    return job;
  }
  // Uses the rig's own /f address and makes the transfer as large as the file, so a byte received
  // is worth one byte of progress.
  DownloadJob& add(std::string path, std::uint64_t size) {
    return add(std::move(path), server.url("/f"), size, size);
  }

  // Works through the jobs on the calling thread, so results can be read as soon as it returns,
  // without any synchronisation.
  void run() { run_download_worker(shared); }

  std::vector<std::string> log() const { return test::error_log_messages(shared.error_log_path); }

  // A part file left by an earlier download of `job`, with its record naming `validator`.
  void plant_part(const DownloadJob& job, const std::string& bytes, std::string validator) {
    // Resolves the job's path as a client path, so the part file lands where the worker will look
    // for it. The result is dereferenced unchecked: the job must have an acceptable path.
    const fs::path part = part_file_path(*resolve_client_path(dir.path(), job.path));
    test::write_file(part, bytes);
    // Address and size are copied from the job, so they match by construction and the outcome
    // depends on the validator and on the bytes planted. The job must therefore be filled in
    // before this is called.
    PartRecord record{.url = job.url,
                      .size = job.size,
                      .xz = false,
                      .validator = std::move(validator),
                      .complete = false};
    // A failed assertion leaves only this helper; the calling test is marked failed but carries
    // on.
    ASSERT_TRUE(write_part_record(dir.path(), part, record));
  }

  // The total in the text is fixed at 6 while `attempts` sets how many lines there are. With
  // attempts = 1 the result is the single line ending in 1/6, which is how a test says that the
  // job was given up after its first attempt.
  std::vector<std::string> attempts_log(const std::string& path, const std::string& error,
                                        int attempts) const {
    std::vector<std::string> lines;
    for (int n = 1; n <= attempts; ++n)
      lines.push_back(path + ": " + error + " (попытка " + std::to_string(n) + "/6)");
    return lines;
  }

  // Members are destroyed in reverse order: the shared state with its HTTP agent goes first, then
  // the folder, and the server last, so the agent does not outlive the server it talks to.
  test::TestServer server;
  test::TempDir dir;
  DownloadShared shared;
};

bool present(const fs::path& path) { return platform::file_info(path).has_value(); }

// Rig overrides this value, so a change of the default would go unnoticed by the tests that use
// it.
TEST(DownloadDefaults, ProductWaitUnit) { EXPECT_EQ(DownloadShared{}.retry_wait_unit, 400ms); }

TEST(DownloadPartFile, NameBesideTheDestination) {
  const fs::path folder = platform::path_from_utf8("client") / "system";
  // The suffix is added to the whole name and the extension stays: l2.exe becomes l2.exe.kwpart,
  // not l2.kwpart.
  EXPECT_EQ(part_file_path(folder / "l2.exe"), folder / "l2.exe.kwpart");
  EXPECT_EQ(part_file_path(folder / platform::path_from_utf8("данные.pak")),
            folder / platform::path_from_utf8("данные.pak.kwpart"));
  // A name that is not valid text: a stray byte on POSIX, a lone surrogate on Windows.
  fs::path::string_type bad;
  // This is not a template, so both branches are compiled on either platform; the casts keep
  // 0xD800 acceptable where value_type is a single byte.
  if constexpr (sizeof(fs::path::value_type) == 1)
    bad.push_back(static_cast<fs::path::value_type>(0xFF));
  else
    bad.push_back(static_cast<fs::path::value_type>(0xD800));
  // A name that cannot be turned into text gets a fixed part name in the same folder rather than
  // an error.
  EXPECT_EQ(part_file_path(folder / fs::path(bad)), folder / "file.kwpart");
}

// A server is credited with the bytes it delivered, never with the file's size: a complete part
// file that only takes its name costs it nothing, a resumed one only the rest, so that neither
// passes for a fast transfer when the servers are ranked; a fetched file counts its bytes.
TEST(DownloadServers, AServerIsCreditedOnlyWithTheBytesItDelivered) {
  const std::string body = content(400 * 1024);  // above the size a server's speed is taken from
  constexpr std::size_t resumed_from = 300 * 1024;
  Rig rig;
  for (const char* name : {"a.pak", "b.pak", "c.pak"})
    rig.server.serve_bytes("/c/" + std::string(name), body);
  const std::string base = rig.server.url("/c");
  rig.shared.servers = std::make_shared<ServerPool>(std::vector<ServerGroup>{{base, {}}});
  for (const char* name : {"a.pak", "b.pak", "c.pak"}) {
    DownloadJob& job = rig.add(name, base + "/" + name, body.size(), body.size());
    job.sha256 = test::sha256_of(body);
    job.server_group = 0;
  }
  rig.plant_part(rig.shared.jobs[0], body, test::etag_of(body));
  rig.plant_part(rig.shared.jobs[1], body.substr(0, resumed_from), test::etag_of(body));
  rig.run();

  EXPECT_EQ(rig.shared.files_done.load(), 3u);
  EXPECT_EQ(rig.server.request_count("/c/a.pak"), 0u);
  EXPECT_EQ(rig.server.requests("/c/b.pak").at(0).header("Range"),
            "bytes=" + std::to_string(resumed_from) + "-");
  for (const char* name : {"a.pak", "b.pak", "c.pak"})
    EXPECT_TRUE(test::read_file(rig.dir / name) == body) << name;
  const std::vector<ServerReport> report = rig.shared.servers->report();
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].files, 3u);
  EXPECT_EQ(report[0].bytes, (body.size() - resumed_from) + body.size());
}

// Two rules are checked together: credited does not pass transfer_size, and bytes_done grows by
// what was really added, not by what was asked. With a transfer of 100 and two credits of 60, the
// first adds 60 and the second only 40.
TEST(DownloadCredit, CappedAtTheTransferSize) {
  constexpr auto max = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    // `start` is the value of credited before the first call, as when earlier progress has already
    // been counted.
    std::uint64_t transfer_size, start;
    std::vector<std::uint64_t> credits;
    std::uint64_t credited;
  };
  const Case cases[] = {
      {100, 0, {60}, 60},         {100, 0, {60, 60}, 100}, {100, 0, {60, 60, 60}, 100},
      {100, 100, {5}, 100},       {100, 0, {0}, 0},        {0, 0, {10}, 0},
      {max, max - 1, {max}, max},  // the sum saturates instead of wrapping
      {100, 1, {max}, 100},
  };
  for (const Case& c : cases) {
    DownloadShared shared;
    DownloadJob job;
    job.transfer_size = c.transfer_size;
    job.credited = c.start;
    for (std::uint64_t n : c.credits) credit_progress(shared, job, n);
    EXPECT_EQ(job.credited.load(), c.credited)
        << "transfer " << c.transfer_size << " start " << c.start;
    // The shared counter starts at 0, so it must hold just the increase. For a transfer of 100
    // starting at 1 with a huge credit, that is 99.
    EXPECT_EQ(shared.bytes_done.load(), c.credited - c.start)
        << "transfer " << c.transfer_size << " start " << c.start;
  }
}

// Four threads offer 4 x 1000 = 4000 bytes against a cap of 2500, so 1500 have to be dropped.
// Checking the cap and adding in two separate steps could overshoot when two threads pass the
// check together; the exact totals would show that, and a lost update as well.
TEST(DownloadCredit, ConcurrentCreditsStayWithinTheCap) {
  DownloadShared shared;
  DownloadJob job;
  job.transfer_size = 2500;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) credit_progress(shared, job, 1);
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(job.credited.load(), 2500u);
  EXPECT_EQ(shared.bytes_done.load(), 2500u);
}

TEST(DownloadFinish, SizeCheckAndReplace) {
  struct Case {
    const char* what;
    // `written` is the count handed to finish_part_file, not the length of the file on disk. The
    // part file holds 4 bytes in every row, yet the short row passes 4990 and expects 4990 in the
    // message. An expected size of 0 means unknown and turns the check off.
    std::uint64_t expected, written;
    bool destination_present;
    const char* error;  // empty: success
  };
  const Case cases[] = {
      {"size matches", 4, 4, false, ""},
      {"size not given", 0, 4, false, ""},
      {"destination replaced", 4, 4, true, ""},
      {"ten bytes short", 5000, 4990, true, "размер 4990 вместо 5000"},
      {"too long", 3, 4, false, "размер 4 вместо 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const fs::path destination = dir / "a.pak";
    const fs::path part = dir / "a.pak.kwpart";
    test::write_file(part, "new!");
    if (c.destination_present) test::write_file(destination, "old");
    Result<void> finished = finish_part_file(dir.path(), destination, part, c.expected, c.written);
    // Success is mapped to an empty string, so one comparison covers both outcomes and prints the
    // error text when they differ.
    EXPECT_EQ(finished ? std::string() : finished.error(), c.error);
    EXPECT_FALSE(present(part));  // renamed, or deleted on a mismatch
    if (*c.error == '\0') {
      EXPECT_EQ(test::read_file(destination), "new!");
    } else {
      // A mismatch must neither create the destination nor remove one that was there.
      EXPECT_EQ(present(destination), c.destination_present);
    }
  }
}

// On Windows a read-only file cannot be deleted or renamed over until the attribute is cleared,
// while on POSIX the rights of the folder decide. The replacement has to work on both.
TEST(DownloadFinish, ReadOnlyDestinationIsReplaced) {
  test::TempDir dir;
  const fs::path destination = dir / "a.pak";
  test::write_file(destination, "old");
  fs::permissions(destination, fs::perms::owner_read);
  test::write_file(dir / "a.pak.kwpart", "new");
  ASSERT_TRUE(finish_part_file(dir.path(), destination, dir / "a.pak.kwpart", 3, 3));
  EXPECT_EQ(test::read_file(destination), "new");
}

TEST(DownloadFinish, UndeletableDestinationKeepsThePartFile) {
  test::TempDir dir;
  const fs::path destination = dir / "a.pak";
  // A folder that is not empty can be neither deleted as a file nor renamed over, which makes the
  // last step fail on any platform.
  test::write_file(destination / "inside", "a folder in the way");
  test::write_file(dir / "a.pak.kwpart", "new");
  Result<void> finished = finish_part_file(dir.path(), destination, dir / "a.pak.kwpart", 3, 3);
  ASSERT_FALSE(finished);
  // The rest of the message comes from the system and varies, so only the fixed part is looked
  // for.
  EXPECT_NE(finished.error().find("os error"), std::string::npos) << finished.error();
  // The size was right and only the rename failed, so the bytes are kept; deleting them would
  // force a second download.
  EXPECT_EQ(test::read_file(dir / "a.pak.kwpart"), "new");
}

TEST(DownloadJobs, FreshDownloadIntoNewFolders) {
  Rig rig;
  const std::string body = content();
  rig.server.serve_bytes("/f", body);
  // Neither data nor data/sub exists yet: the worker has to create both.
  rig.add("data/sub/a.pak", 5000);
  rig.run();
  EXPECT_TRUE(test::read_file(rig.dir / "data" / "sub" / "a.pak") == body);
  EXPECT_FALSE(present(rig.dir / "data" / "sub" / "a.pak.kwpart"));
  const auto requests = rig.server.requests("/f");
  ASSERT_EQ(requests.size(), 1u);
  // A fresh request offers gzip and has no Range; a resumed one is the other way round.
  EXPECT_EQ(requests[0].header("Accept-Encoding"), "gzip");
  EXPECT_EQ(requests[0].header("Range"), std::nullopt);
  EXPECT_EQ(rig.shared.files_done.load(), 1u);
  EXPECT_EQ(rig.shared.files_failed.load(), 0u);
  EXPECT_EQ(rig.shared.bytes_done.load(), 5000u);
  // The log file is created by the first error, so a run without errors leaves none behind.
  EXPECT_FALSE(present(rig.shared.error_log_path));
}

TEST(DownloadJobs, ResumeAppendsToThePartFile) {
  Rig rig;
  const std::string body = content();
  rig.server.serve_bytes("/f", body);
  // The first 1000 bytes and the server's current ETag are planted, so this resume is one the
  // server will accept.
  rig.plant_part(rig.add("data/a.pak", 5000), body.substr(0, 1000), test::etag_of(body));
  rig.run();
  EXPECT_TRUE(test::read_file(rig.dir / "data" / "a.pak") == body);
  EXPECT_FALSE(present(rig.dir / "data" / "a.pak.kwpart"));
  EXPECT_FALSE(present(rig.dir / "data" / "a.pak.kwrec"));
  const auto requests = rig.server.requests("/f");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Range"), "bytes=1000-");
  // If-Range carries the validator from the record. The server then sends the remainder only if
  // its file is still that version, and otherwise the whole file.
  EXPECT_EQ(requests[0].header("If-Range"), test::etag_of(body));
  // Byte ranges count in the encoded form when a body is compressed, so an offset of 1000 decoded
  // bytes would point at the wrong place. A resume therefore does not offer gzip.
  EXPECT_EQ(requests[0].header("Accept-Encoding"), std::nullopt);
  EXPECT_EQ(rig.shared.files_done.load(), 1u);
  // The 1000 bytes already on disk count as progress too: 1000 + 4000 = 5000.
  EXPECT_EQ(rig.shared.bytes_done.load(), 5000u);
}

TEST(DownloadJobs, ResumeCreditsTheBytesOnDiskInTransferUnits) {
  Rig rig;
  const std::string body = content();
  rig.server.serve_bytes("/f", body);
  // The transfer is announced as 20 times the file: 1000 bytes on disk are worth 20 000.
  DownloadJob& job = rig.add("a.pak", rig.server.url("/f"), 5000, 100000);
  rig.plant_part(job, body.substr(0, 1000), test::etag_of(body));
  rig.run();
  // The bytes on disk are scaled, 1000 x 100000 / 5000 = 20000, while the 4000 that arrive count
  // one for one. The sum stays at 24000: finishing the file does not top it up to the announced
  // 100000.
  EXPECT_EQ(job.credited.load(), 20000u + 4000u);
  EXPECT_EQ(rig.shared.bytes_done.load(), 24000u);
}

TEST(DownloadJobs, RefusedResumeStartsOverInTheSameAttempt) {
  const std::string body = content();
  struct Case {
    const char* what;
    test::Handler handler;
  };
  // Builds a server that gives the row's answer to a request with a Range and the whole file to
  // one without, so a job succeeds only by asking again from the start.
  const auto ranged = [body](int status, std::vector<test::Header> headers, std::string partial) {
    return [=](const test::Request& request) {
      if (request.header("Range")) return test::Reply{status, headers, partial};
      return test::Reply{200, {}, body};
    };
  };
  const Case cases[] = {
      {"200 instead of 206", ranged(200, {}, body)},
      {"206 from offset 0", ranged(206, {{"Content-Range", "bytes 0-4999/5000"}}, body)},
      {"206 from offset 999",
       ranged(206, {{"Content-Range", "bytes 999-4999/5000"}}, body.substr(999))},
      {"206 without Content-Range", ranged(206, {}, body.substr(1000))},
      {"416", ranged(416, {{"Content-Range", "bytes */5000"}}, "")},
      // A server that ignores If-Range: the answer's own ETag gives the other version away.
      {"206 of another version",
       ranged(206, {{"Content-Range", "bytes 1000-4999/5000"}, {"ETag", "\"v2\""}},
              body.substr(1000))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.server.handle("/f", c.handler);
    // The planted bytes are all 'x', so if any of them were kept the final comparison with the
    // body would fail.
    rig.plant_part(rig.add("a.pak", 5000), std::string(1000, 'x'), "\"v1\"");
    rig.run();
    EXPECT_TRUE(test::read_file(rig.dir / "a.pak") == body);
    const auto requests = rig.server.requests("/f");
    // Two requests are expected in every row, even where the 200 already carries the whole file:
    // that answer is dropped and a plain request follows.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("Range"), "bytes=1000-");
    EXPECT_EQ(requests[1].header("Range"), std::nullopt);
    EXPECT_EQ(requests[1].header("Accept-Encoding"), "gzip");
    EXPECT_EQ(rig.shared.files_done.load(), 1u);
    // An empty log shows that the refused resume was not counted as a failed attempt.
    EXPECT_EQ(rig.log(), std::vector<std::string>{});
  }
}

TEST(DownloadJobs, PartFilesThatAreNotResumed) {
  const std::string body = content();
  const std::string etag = test::etag_of(body);
  struct Case {
    const char* what;
    std::size_t part_length;
    std::uint64_t size;
    std::optional<PartRecord> record;  // none: no record beside the part file
  };
  // The validator is the server's real ETag throughout, so a row cannot be turned down for that
  // reason and has to be stopped by its length, size, address or xz flag.
  const auto record = [&](std::string url, std::uint64_t size, bool xz = false) {
    return PartRecord{
        .url = std::move(url), .size = size, .xz = xz, .validator = etag, .complete = false};
  };
  const std::string url = "http://127.0.0.1:1/f";  // replaced by the row's server address below
  const Case cases[] = {
      {"part as long as the file", 5000, 5000, record(url, 5000)},
      {"part longer than the file", 6000, 5000, record(url, 5000)},
      {"empty part", 0, 5000, record(url, 5000)},
      {"size not given", 1000, 0, record(url, 0)},
      {"no record", 1000, 5000, std::nullopt},
      {"record of another address", 1000, 5000, record("http://127.0.0.1:1/old", 5000)},
      {"record of another size", 1000, 5000, record(url, 6000)},
      {"record of an xz copy", 1000, 5000, record(url, 5000, true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.server.serve_bytes("/f", body);
    const fs::path part = rig.dir / "a.pak.kwpart";
    test::write_file(part, std::string(c.part_length, 'x'));
    if (c.record) {
      PartRecord planted = *c.record;
      // The port is known only once the rig exists, so the placeholder is swapped here. The row
      // with the /old address does not equal it and stays a mismatch.
      if (planted.url == url) planted.url = rig.server.url("/f");
      ASSERT_TRUE(write_part_record(rig.dir.path(), part, planted));
    }
    rig.add("a.pak", c.size);
    rig.run();
    // The outdated record is gone after the run, so it cannot be paired with a later part file.
    EXPECT_FALSE(present(rig.dir / "a.pak.kwrec"));
    EXPECT_TRUE(test::read_file(rig.dir / "a.pak") == body);
    const auto requests = rig.server.requests("/f");
    ASSERT_EQ(requests.size(), 1u);
    // One request without a Range shows that the decision was made from the local files, before
    // the server was asked.
    EXPECT_EQ(requests[0].header("Range"), std::nullopt);
    EXPECT_EQ(rig.shared.files_done.load(), 1u);
  }
}

// A part file left by release 1 while release 2, of the same size at the same address, is on
// the server: If-Range names release 1, so the server answers with release 2 whole.
TEST(DownloadJobs, StalePartFromAnotherReleaseIsNeverResumed) {
  // Both releases are 5000 bytes long, so size and address match and only the validator can tell
  // them apart.
  const std::string release1 = test::patterned_bytes(5000, 1),
                    release2 = test::patterned_bytes(5000, 2);
  Rig rig;
  rig.server.serve_bytes("/f", release2);
  rig.plant_part(rig.add("a.pak", 5000), release1.substr(0, 3000), test::etag_of(release1));
  rig.run();
  EXPECT_TRUE(test::read_file(rig.dir / "a.pak") == release2);
  const auto requests = rig.server.requests("/f");
  // Only the first request is pinned down; whether a second one follows is left open here.
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].header("If-Range"), test::etag_of(release1));
  EXPECT_EQ(rig.shared.files_done.load(), 1u);
}

// A part file whose record says it is complete (its rename failed in an earlier run) takes its
// name only when something vouches for its bytes: the manifest's digest, or without one the
// server, asked whether the record's version is still the file's (304). Planted or outdated
// bytes are fetched again.
TEST(DownloadJobs, CompletePartFromAnEarlierRunIsRenamedOnlyWhenVouchedFor) {
  const std::string body = content();
  const std::string other = test::patterned_bytes(5000, 7);
  struct Case {
    const char* what;
    std::string part;
    std::string validator;  // in the record
    bool digest;            // the job carries the body's SHA-256
    std::size_t requests;
    const char* conditional;  // the first request's If-None-Match; "" none
  };
  const Case cases[] = {
      {"no digest, the server still has that version", body, test::etag_of(body), false, 1, "etag"},
      {"no digest, the server has another version", other, test::etag_of(other), false, 2, "etag"},
      {"no digest, the record names no version", other, "", false, 1, ""},
      {"the digest matches", body, test::etag_of(body), true, 0, ""},
      {"the digest differs", other, test::etag_of(body), true, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.server.serve_bytes("/f", body);
    DownloadJob& job = rig.add("a.pak", 5000);
    if (c.digest) job.sha256 = test::sha256_of(body);
    const fs::path part = rig.dir / "a.pak.kwpart";
    test::write_file(part, c.part);
    ASSERT_TRUE(write_part_record(rig.dir.path(), part,
                                  PartRecord{.url = job.url,
                                             .size = 5000,
                                             .xz = false,
                                             .validator = c.validator,
                                             .complete = true}));
    rig.run();
    EXPECT_EQ(rig.shared.files_done.load(), 1u);
    EXPECT_TRUE(test::read_file(rig.dir / "a.pak") == body);
    const auto requests = rig.server.requests("/f");
    ASSERT_EQ(requests.size(), c.requests);
    if (!requests.empty()) {
      const auto sent = requests[0].header("If-None-Match");
      if (std::string_view(c.conditional).empty())
        EXPECT_EQ(sent, std::nullopt);
      else
        EXPECT_EQ(sent, c.validator);
    }
    EXPECT_FALSE(present(part));
    EXPECT_FALSE(present(rig.dir / "a.pak.kwrec"));
  }
}

// A part file that got all its bytes before the run was cut off, in the flush before the rename:
// with the manifest's digest to vouch for them, only the rename is left; bytes the digest does
// not vouch for are fetched again, whole.
TEST(DownloadJobs, PartFileWithAllItsBytesIsRenamedWhenTheDigestMatches) {
  const std::string body = content();
  struct Case {
    const char* what;
    std::string part;
    bool xz;  // the job names an xz copy, and the part file came from it
    // 0 means that the rename was enough, 1 that the planted bytes were dropped and the plain file
    // was fetched.
    std::size_t requests;
  };
  const Case cases[] = {
      {"plain, the digest matches", body, false, 0},
      {"from the xz copy, the digest matches", body, true, 0},
      {"plain, the digest differs", std::string(5000, 'x'), false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.server.serve_bytes("/f", body);
    DownloadJob& job = rig.add("a.pak", 5000);
    // The digest is that of the finished file in every row, so it also fits the part file from the
    // xz copy, which holds decoded bytes.
    job.sha256 = test::sha256_of(body);
    if (c.xz) job.xz_url = rig.server.url("/f.xz");
    const fs::path part = rig.dir / "a.pak.kwpart";
    test::write_file(part, c.part);
    // The record names the source the bytes came from, the xz address in the xz row, and is marked
    // incomplete, which leaves the digest as the only proof that the part file is whole.
    ASSERT_TRUE(write_part_record(rig.dir.path(), part,
                                  PartRecord{.url = c.xz ? *job.xz_url : job.url,
                                             .size = 5000,
                                             .xz = c.xz,
                                             .validator = "\"v\"",
                                             .complete = false}));
    rig.run();
    EXPECT_EQ(rig.shared.files_done.load(), 1u);
    EXPECT_TRUE(test::read_file(rig.dir / "a.pak") == body);
    EXPECT_EQ(rig.server.request_count(), c.requests);
    EXPECT_FALSE(present(part));
    EXPECT_FALSE(present(rig.dir / "a.pak.kwrec"));
  }
}

// A name too long for a part file name beside it still downloads, through a shorter part name.
TEST(DownloadJobs, LongNameGetsAShorterPartFile) {
  const std::string body = content();
  // The suffix takes 7 characters: 248 + 7 = 255 just fits the usual limit for a file name, while
  // 255 + 7 = 262 does not and needs the shorter form.
  for (std::size_t length : {248u, 255u}) {
    SCOPED_TRACE(length);
    Rig rig;
    rig.server.serve_bytes("/f", body);
    const std::string name(length, 'n');
    rig.add("data/" + name, 5000);
    rig.run();
    EXPECT_EQ(rig.shared.files_done.load(), 1u);
    EXPECT_TRUE(test::read_file(rig.dir / "data" / name) == body);
    const fs::path part = part_file_path(rig.dir / "data" / name);
    EXPECT_LE(part.filename().native().size(), 255u);
    // The part file stays in the destination's folder, so the final step remains a rename within
    // one file system and not a copy.
    EXPECT_EQ(part.parent_path(), rig.dir / "data");
  }
}

// Part files left by an earlier launcher are resumed only when this one names them the same.
TEST(DownloadJobs, PartFileNamesStayTheSameAcrossReleases) {
  struct Case {
    std::string name;
    std::string part;
  };
  // The switch comes at 249 units, since 249 + 7 = 256 is one too many. The expected names are
  // written out on purpose: computing them here with the same function would hide a change in how
  // they are made.
  const std::vector<Case> cases = {
      {"a.pak", "a.pak.kwpart"},
      {std::string(248, 'n'), std::string(248, 'n') + ".kwpart"},  // 255 units: still fits
      {std::string(249, 'n'), "7f1ae4fb8a120f51.kwpart"},
      {std::string(255, 'n'), "c2c977771654d7a9.kwpart"},
  };
  const fs::path folder = platform::path_from_utf8("client/data");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.size());
    EXPECT_EQ(part_file_path(folder / c.name), folder / c.part);
  }
}

TEST(DownloadJobs, InterruptedBodyIsResumedByTheNextAttempt) {
  const std::string body = content();
  // The first connection announces 5000 bytes and ends after 3000; the next one supplies the
  // remaining 2000. The replies are raw because a proper server would not break off its own body.
  test::RawServer server([&](std::size_t connection) {
    if (connection == 0) return test::RawReply::truncated_body(5000, body.substr(0, 3000));
    return test::RawReply::bytes(
        test::raw_head(206, 2000, "Content-Range: bytes 3000-4999/5000\r\n") + body.substr(3000));
  });
  Rig rig;
  // The longer form of add is needed since the address belongs to this raw server and not to the
  // rig's.
  rig.add("a.pak", server.url("/f"), 5000, 5000);
  rig.run();
  EXPECT_TRUE(test::read_file(rig.dir / "a.pak") == body);
  const auto heads = server.request_heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_NE(heads[1].find("Range: bytes=3000-\r\n"), std::string::npos) << heads[1];
  const auto log = rig.log();
  // The break is logged as attempt 1 although the job succeeds in the end, so a log line does not
  // by itself mean a failed file.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("a.pak: ") && log[0].ends_with(" (попытка 1/6)")) << log[0];
  EXPECT_EQ(rig.shared.files_done.load(), 1u);
}

// A small file's part file gets no record: the run's next attempt resumes it all the same
// (above), but the next run fetches it whole. A larger file's part file is recorded, and the next
// run resumes it.
TEST(DownloadJobs, OnlyALargerFilesPartIsLeftForTheNextRunToResume) {
  struct Case {
    const char* what;
    std::size_t size;
    bool recorded;
  };
  const Case cases[] = {{"256 KiB", 256 * 1024, false},
                        {"256 KiB and a byte", 256 * 1024 + 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string body = content(c.size);
    const std::size_t cut = c.size / 2;
    std::atomic<bool> cut_off{true};
    test::RawServer server([&](std::size_t) {
      if (cut_off) return test::RawReply::truncated_body(c.size, body.substr(0, cut));
      if (!c.recorded) return test::RawReply::bytes(test::raw_head(200, c.size) + body);
      const std::string range = "Content-Range: bytes " + std::to_string(cut) + "-" +
                                std::to_string(c.size - 1) + "/" + std::to_string(c.size) + "\r\n";
      return test::RawReply::bytes(test::raw_head(206, c.size - cut, range) + body.substr(cut));
    });
    Rig rig;
    rig.add("a.pak", server.url("/f"), c.size, c.size);
    rig.run();
    ASSERT_EQ(rig.shared.files_failed.load(), 1u);
    EXPECT_EQ(test::read_file(rig.dir / "a.pak.kwpart").size(), cut);
    EXPECT_EQ(fs::exists(rig.dir / "a.pak.kwrec"), c.recorded);

    cut_off = false;
    const std::size_t requests_before = server.request_heads().size();
    rig.shared.jobs.clear();
    rig.shared.next_job = 0;
    rig.add("a.pak", server.url("/f"), c.size, c.size);
    rig.run();
    EXPECT_TRUE(test::read_file(rig.dir / "a.pak") == body);
    const auto heads = server.request_heads();
    ASSERT_EQ(heads.size(), requests_before + 1);
    EXPECT_EQ(
        heads.back().find("Range: bytes=" + std::to_string(cut) + "-\r\n") != std::string::npos,
        c.recorded)
        << heads.back();
    EXPECT_FALSE(fs::exists(rig.dir / "a.pak.kwpart"));
    EXPECT_FALSE(fs::exists(rig.dir / "a.pak.kwrec"));
  }
}

TEST(DownloadJobs, FailedAnswers) {
  struct Case {
    const char* what;
    int status;
    int attempts;  // then given up
  };
  // 403 and 404 are taken as final, the other statuses as temporary. 204 and 206 count as
  // successes in HTTP, but without a Range in the request only the whole file will do, so they are
  // treated as failures worth retrying.
  const Case cases[] = {
      {"404 is given up at once", 404, 1}, {"403 is given up at once", 403, 1},
      {"408 is tried six times", 408, 6},  {"429 is tried six times", 429, 6},
      {"503 is tried six times", 503, 6},  {"500 is tried six times", 500, 6},
      {"204 to a fresh request", 204, 6},  {"206 to a fresh request", 206, 6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    // A 204 answer may not carry a body, so that row sends none.
    rig.server.reply("/f", {c.status, {}, c.status == 204 ? "" : "body"});
    rig.add("data/a.pak", 5000);
    rig.run();
    EXPECT_EQ(rig.log(),
              rig.attempts_log("data/a.pak", "HTTP " + std::to_string(c.status), c.attempts));
    // The requests are counted as well as the log lines, so an attempt that left no line would
    // still be noticed.
    EXPECT_EQ(rig.server.request_count("/f"), static_cast<std::size_t>(c.attempts));
    EXPECT_EQ(rig.shared.files_failed.load(), 1u);
    EXPECT_EQ(rig.shared.files_done.load(), 0u);
    EXPECT_FALSE(present(rig.dir / "data" / "a.pak"));
  }
}

TEST(DownloadJobs, TransportFailuresAreRetried) {
  Rig rig;
  // Nothing accepts the connection at this address, so an attempt fails before there is an HTTP
  // status.
  rig.add("a.pak", test::refused_url("/f"), 5000, 5000);
  rig.run();
  const auto log = rig.log();
  ASSERT_EQ(log.size(), 6u);
  for (int n = 1; n <= 6; ++n) {
    const std::string& line = log[static_cast<std::size_t>(n - 1)];
    // The text after the prefix comes from the network layer and can differ between platforms, so
    // only the start and the end are compared.
    EXPECT_TRUE(line.starts_with("a.pak: сеть: ") &&
                line.ends_with(" (попытка " + std::to_string(n) + "/6)"))
        << line;
  }
  EXPECT_EQ(rig.shared.files_failed.load(), 1u);
}

TEST(DownloadJobs, ContentEncodings) {
  const std::string text = compressible();
  const std::string gz = test::gzip_bytes(text);
  ASSERT_LT(gz.size(), 5000u);
  struct Case {
    const char* encoding;  // nullptr: no header
    std::string body;
    const char* error;  // empty: success
  };
  const Case cases[] = {
      {"gzip", gz, ""},
      {"GZIP", gz, ""},
      {"x-gzip", gz, ""},
      {"identity, gzip", gz, ""},
      {nullptr, text, ""},
      {"identity", text, ""},
      {"br", "brotli bytes", "размер 12 вместо 5000"},
      {"gzip", "not gzip at all", "invalid gzip header"},
      {"gzip", gz.substr(0, gz.size() - 4), "incomplete deflate stream"},
  };
  for (const Case& c : cases) {
    const std::string what = c.encoding ? c.encoding : "(none)";
    Rig rig;
    std::vector<test::Header> headers;
    if (c.encoding) headers.push_back({"Content-Encoding", c.encoding});
    rig.server.reply("/f", {200, headers, c.body});
    DownloadJob& job = rig.add("a.pak", 5000);
    rig.run();
    if (*c.error == '\0') {
      EXPECT_TRUE(test::read_file(rig.dir / "a.pak") == text) << what;
      // Progress counts the bytes on the wire, not the decoded ones.
      EXPECT_EQ(job.credited.load(), c.body.size()) << what;
      EXPECT_EQ(rig.log(), std::vector<std::string>{}) << what;
    } else {
      // Asked for again: the body may have been broken on its way.
      EXPECT_EQ(rig.log(), rig.attempts_log("a.pak", c.error, 6)) << what;
      EXPECT_FALSE(present(rig.dir / "a.pak")) << what;
      EXPECT_FALSE(present(rig.dir / "a.pak.kwpart")) << what;
    }
  }
}

TEST(DownloadJobs, ShortBodyIsRefusedByItsLengthBeforeAByteIsTaken) {
  Rig rig;
  rig.server.reply("/f", {200, {}, content(4990)});
  DownloadJob& job = rig.add("a.pak", 5000);
  rig.run();
  EXPECT_EQ(rig.log(), rig.attempts_log("a.pak", "размер 4990 вместо 5000", 6));
  EXPECT_FALSE(present(rig.dir / "a.pak.kwpart"));
  EXPECT_FALSE(present(rig.dir / "a.pak"));
  EXPECT_EQ(job.credited.load(), 0u);
  EXPECT_EQ(rig.shared.bytes_done.load(), 0u);
  EXPECT_EQ(rig.shared.files_failed.load(), 1u);
}

TEST(DownloadJobs, XzCopy) {
  const std::string text = compressible();
  const std::string xz = test::xz_bytes(text);
  struct Case {
    const char* what;
    std::string body;
    const char* error;  // empty: success
  };
  const Case cases[] = {
      {"whole stream", xz, ""},
      {"cut short", xz.substr(0, xz.size() / 2), "premature eof"},
      {"not xz", "plain bytes, not a stream", "stream/file format not recognized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.server.reply("/f.xz", {200, {}, c.body});
    // The plain file stands by as the fallback for the rows with a broken copy.
    rig.server.serve_bytes("/f", text);
    // A part file with data: an xz download never resumes.
    test::write_file(rig.dir / "a.pak.kwpart", std::string(1000, 'x'));
    DownloadJob& job = rig.add("a.pak", 5000);
    job.xz_url = rig.server.url("/f.xz");
    // Progress of an xz download is measured in compressed bytes, so the transfer size is that of
    // the body served and not the 5000 of the file.
    job.transfer_size = c.body.size();
    rig.run();
    const auto requests = rig.server.requests("/f.xz");
    ASSERT_EQ(requests.size(), 1u);
    // The copy is compressed already; asking for identity keeps a second encoding from being laid
    // over it.
    EXPECT_EQ(requests[0].header("Accept-Encoding"), "identity");
    EXPECT_EQ(requests[0].header("Range"), std::nullopt);
    // Holds in every row: a broken copy costs time but does not fail the job.
    EXPECT_TRUE(test::read_file(rig.dir / "a.pak") == text);
    if (*c.error == '\0') {
      EXPECT_EQ(rig.server.request_count("/f"), 0u);
      EXPECT_EQ(job.credited.load(), xz.size());
    } else {
      // A broken copy: the plain file in the same attempt.
      EXPECT_EQ(rig.server.request_count("/f"), 1u);
      // The switch to the plain file leaves one log line, marked with "xz: " and the number of the
      // attempt it happened in.
      EXPECT_EQ(rig.log(), rig.attempts_log("a.pak", std::string("xz: ") + c.error, 1));
    }
  }
}

TEST(DownloadJobs, ReadOnlyDestinationIsReplaced) {
  Rig rig;
  const std::string body = content();
  rig.server.serve_bytes("/f", body);
  test::write_file(rig.dir / "system" / "l2.exe", "old");
  fs::permissions(rig.dir / "system" / "l2.exe", fs::perms::owner_read);
  // A backslash in a manifest path separates folders on every platform, so this reaches
  // system/l2.exe on POSIX too, where it could otherwise be part of a name.
  rig.add("system\\l2.exe", 5000);
  rig.run();
  EXPECT_TRUE(test::read_file(rig.dir / "system" / "l2.exe") == body);
  EXPECT_EQ(rig.shared.files_done.load(), 1u);
}

// Verification makes no job of such a path; a job given directly fails at once, unlogged.
TEST(DownloadJobs, UnacceptablePathFailsAtOnceWithoutALogLine) {
  for (const char* path : {"../x.dll", "/x.dll", "C:x.dll", ".", ""}) {
    SCOPED_TRACE(path);
    Rig rig;
    rig.server.serve_bytes("/f", content());
    rig.add(path, 5000);
    testing::internal::CaptureStderr();
    rig.run();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "download " + std::string(path) + ": неверный путь\n");
    EXPECT_EQ(rig.shared.files_failed.load(), 1u);
    EXPECT_EQ(rig.server.request_count(), 0u);
    EXPECT_TRUE(rig.log().empty());
  }
}

// The client folder holds the launcher: an entry naming one of its files is refused like a bad
// path and leaves the file as it was.
TEST(DownloadJobs, LauncherFilesAreRefused) {
  constexpr bool windows = platform::is_windows;
  struct Case {
    const char* path;
    bool refused;
    bool rejected = false;  // a name no file can bear on every target: refused without a log line
  };
  const Case cases[] = {
      {"Kestrelwind.exe", true},
      // Windows stores these without the trailing dot or space: the launcher's own names.
      {"version.dll.", true, true},
      {"winmm.dll ", true, true},
      {"Kestrelwind.new.", true, true},
      {"Kestrelwind.old.exe ", true, true},
      {"launcher.json", true},
      {"LAUNCHER.json", windows},
      {"launcher-errors.log", true},
      {"Kestrelwind.new", true},
      {"Kestrelwind.old.exe", true},
      {"kestrelwind.EXE", windows},  // Windows names ignore case
      {"system/launcher/launcher.json", true},
      {"./system//launcher\\news.dat", true},
      {"System/LAUNCHER/launcher.json", windows},
      {"system/launcher/launcher-errors.log", true},
      // Where the search cannot be restricted to System32, Windows takes the DLLs the launcher
      // loads from its folder first; a game's own DLLs are the game's files.
      {"version.dll", windows},
      {"WINMM.DLL", windows},
      {"opengl32.dll", windows},
      {"d3d9.dll", false},
      {"game.dll", false},
      {"sub/version.dll", false},
      {"system/launcher.json", false},
      {"Kestrelwind.exe.txt", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Rig rig;
    const fs::path exe = rig.dir.path() / "Kestrelwind.exe";
    test::write_file(exe, "MZ launcher");
    test::write_file(rig.dir.path() / "system" / "launcher" / "launcher.json", "settings");
    rig.shared.reserved = ReservedPaths(exe, rig.dir.path());
    rig.server.serve_bytes("/f", content());
    rig.add(c.path, 5000);
    rig.run();
    EXPECT_EQ(test::read_file(exe), "MZ launcher");
    EXPECT_EQ(test::read_file(rig.dir.path() / "system" / "launcher" / "launcher.json"),
              "settings");
    EXPECT_EQ(rig.shared.files_failed.load(), c.refused ? 1u : 0u);
    EXPECT_EQ(rig.shared.files_done.load(), c.refused ? 0u : 1u);
    if (c.refused) {
      EXPECT_EQ(rig.server.request_count(), 0u);
      EXPECT_EQ(rig.log(), c.rejected
                               ? std::vector<std::string>{}
                               : std::vector<std::string>{std::string(c.path) + ": неверный путь"});
      EXPECT_EQ(std::distance(fs::directory_iterator(rig.dir.path()), fs::directory_iterator()), 2)
          << "something was written beside the launcher";
    }
  }
}

// The launcher in a folder of the client folder, its path given in a form that climbs back: what
// counts is the file reached, so it is refused as well.
TEST(DownloadJobs, LauncherFilesAreRefusedByWhatThePathReaches) {
  Rig rig;
  const fs::path exe = rig.dir.path() / "bin" / "Kestrelwind.exe";
  test::write_file(exe, "MZ launcher");
  // The folder must exist: on POSIX a path through sub/.. can be followed only if sub is really
  // there.
  fs::create_directories(rig.dir.path() / "sub");
  // Compared as text, this path differs from bin/Kestrelwind.exe although both lead to the same
  // file.
  rig.shared.reserved =
      ReservedPaths(rig.dir.path() / "sub" / ".." / "bin" / "Kestrelwind.exe", rig.dir.path());
  rig.server.serve_bytes("/f", content());
  rig.add("bin/Kestrelwind.exe", 5000);
  rig.run();
  EXPECT_EQ(test::read_file(exe), "MZ launcher");
  EXPECT_EQ(rig.shared.files_failed.load(), 1u);
}

// The player's link to the launcher's folder, met first on the way to a file of the game: the
// worker judges its next file in that folder by the folder the link leads to, so the launcher's
// side file is refused there too.
TEST(DownloadJobs, ALaterFileInAFolderAlreadyLookedAtIsJudgedByWhereItLeads) {
  Rig rig;
  const fs::path exe = rig.dir.path() / "launcher" / "Kestrelwind.exe";
  test::write_file(exe, "MZ launcher");
  const test::PlantedLink link(rig.dir / "launcher", rig.dir / "bin",
                               test::PlantedLink::Leads::to_folder,
                               test::PlantedLink::Maker::player);
  if (link.failed() || link.stand_in()) GTEST_SKIP() << "symbolic links cannot be made here";
  rig.shared.reserved = ReservedPaths(exe, rig.dir.path());
  rig.server.serve_bytes("/f", content());
  rig.add("bin/a.dat", 5000);
  rig.add("bin/Kestrelwind.new", 5000);
  rig.run();
  EXPECT_TRUE(fs::exists(rig.dir / "launcher" / "a.dat"));
  EXPECT_FALSE(fs::exists(rig.dir / "launcher" / "Kestrelwind.new"));
  EXPECT_EQ(rig.shared.files_done.load(), 1u);
  EXPECT_EQ(rig.log(), std::vector<std::string>{"bin/Kestrelwind.new: неверный путь"});
}

// Links planted in the client folder by someone who may write there: none is written through,
// nothing outside changes.
TEST(DownloadJobs, PlantedLinksAreNeverWrittenThrough) {
  using Leads = test::PlantedLink::Leads;
  const std::string body = content();
  struct Case {
    const char* what;
    const char* link;  // below the client folder, to the outside file or folder
    Leads leads;
    bool done;  // the file still downloads (the link itself is replaced or removed)
  };
  const Case cases[] = {
      {"part file", "data/a.pak.kwpart", Leads::to_file, true},
      {"part record", "data/a.pak.kwrec", Leads::to_file, true},
      {"destination", "data/a.pak", Leads::to_file, true},
      {"folder on the way", "data", Leads::to_folder, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    // A separate temporary folder stands for the world outside; its one file must keep its
    // content.
    test::TempDir outside;
    test::write_file(outside / "victim", "outside");
    const test::PlantedLink planted(outside.path(), rig.dir / c.link, c.leads);
    // Creating links can need a special right on Windows. The skip ends the whole test, not only
    // this row.
    if (planted.failed()) GTEST_SKIP() << "symbolic links cannot be made here";
    rig.server.serve_bytes("/f", body);
    rig.add("data/a.pak", 5000);
    rig.run();
    EXPECT_EQ(test::read_file(outside / "victim"), "outside");
    // One entry before and one after: this catches a new file made through the link, which the
    // check of the victim's content would miss.
    EXPECT_EQ(std::distance(fs::directory_iterator(planted.watched()), fs::directory_iterator()),
              1);
    EXPECT_EQ(rig.shared.files_done.load(), c.done ? 1u : 0u);
    if (c.done) {
      // is_symlink looks at the entry itself. Reading the file alone would follow a link and could
      // not show that it had been replaced.
      EXPECT_FALSE(fs::is_symlink(rig.dir / "data" / "a.pak"));
      EXPECT_TRUE(test::read_file(rig.dir / "data" / "a.pak") == body);
    } else {
      const auto log = rig.log();
      // A linked folder on the way fails the job instead of being replaced. The number of attempts
      // is left open here.
      ASSERT_FALSE(log.empty());
      EXPECT_TRUE(log[0].starts_with("data/a.pak: ссылка в пути: ")) << log[0];
    }
  }
}

// The player moved a folder of the client to another disk and left a link to it: the files below
// it update where the folder now is. A link to a file, even the player's, is never written
// through: it is replaced by the file.
TEST(DownloadJobs, ThePlayersFolderLinksAreFollowed) {
  using Leads = test::PlantedLink::Leads;
  const std::string body = content();
  struct Case {
    const char* what;
    const char* link;
    Leads leads;
    const char* path;     // of the job
    const char* written;  // where the file lands, below the linked folder; nullptr: a file link
  };
  const Case cases[] = {
      {"the folder of the file", "data", Leads::to_folder, "data/a.pak", "a.pak"},
      {"a folder further up", "data", Leads::to_folder, "data/sub/a.pak", "sub/a.pak"},
      {"the part file", "data/a.pak.kwpart", Leads::to_file, "data/a.pak", nullptr},
      {"the destination", "data/a.pak", Leads::to_file, "data/a.pak", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    test::TempDir outside;
    test::write_file(outside / "victim", "outside");
    const test::PlantedLink link(outside.path(), rig.dir / c.link, c.leads,
                                 test::PlantedLink::Maker::player);
    if (link.failed()) GTEST_SKIP() << "symbolic links cannot be made here";
    rig.server.serve_bytes("/f", body);
    rig.add(c.path, 5000);
    rig.run();
    EXPECT_EQ(rig.shared.files_done.load(), 1u);
    EXPECT_TRUE(rig.log().empty());
    EXPECT_EQ(test::read_file(outside / "victim"), "outside");
    if (c.written) {
      EXPECT_TRUE(test::read_file(link.watched() / c.written) == body);
    } else {
      EXPECT_FALSE(fs::is_symlink(rig.dir / c.path));
      EXPECT_TRUE(test::read_file(rig.dir / c.path) == body);
    }
  }
}

// A part file that is a hard link to a file elsewhere, planted with a record that asks for a
// resume: the download is started over in a file of its own, and the other file keeps its bytes.
TEST(DownloadJobs, HardLinkedPartFileIsNeverWrittenThrough) {
  const std::string body = content();
  Rig rig;
  test::TempDir outside;
  test::write_file(outside / "victim", body.substr(0, 1000));
  rig.server.serve_bytes("/f", body);
  const DownloadJob& job = rig.add("a.pak", 5000);
  const fs::path part = rig.dir / "a.pak.kwpart";
  std::error_code error;
  fs::create_hard_link(outside / "victim", part, error);
  if (error) GTEST_SKIP() << "hard links cannot be made here: " << error.message();
  ASSERT_TRUE(write_part_record(
      rig.dir.path(), part,
      PartRecord{.url = job.url, .size = 5000, .xz = false, .validator = "", .complete = false}));
  rig.run();
  EXPECT_EQ(test::read_file(outside / "victim"), body.substr(0, 1000));
  EXPECT_TRUE(test::read_file(rig.dir / "a.pak") == body);
  EXPECT_EQ(rig.shared.files_done.load(), 1u);
}

// A FIFO planted where the worker opens a file would hold the open (or the read) for ever: it is
// never waited for. Each case runs in a copy of this process that a hang cannot outlast.
TEST(DownloadJobs, FifosAreNeverWaitedFor) {
  const std::string body = content();
  struct Case {
    const char* what;
    const char* fifo;
    bool served;  // the file is served (else 404)
    std::uint64_t done, failed;
  };
  const Case cases[] = {
      {"part file", "a.pak.kwpart", true, 1, 0},
      {"part record beside a part file", "a.pak.kwrec", true, 1, 0},
      {"error log", "system/launcher/launcher-errors.log", false, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    if (c.served) rig.server.serve_bytes("/f", body);
    const DownloadJob& job = rig.add("a.pak", 5000);
    const fs::path part = rig.dir / "a.pak.kwpart";
    if (std::string_view(c.fifo) != "a.pak.kwpart") test::write_file(part, body.substr(0, 1000));
    fs::create_directories((rig.dir / c.fifo).parent_path());
    if (!test::make_fifo(rig.dir / c.fifo)) {
      GTEST_SKIP() << "no FIFOs on this system";
    }
    if (std::string_view(c.fifo) != "a.pak.kwrec") {
      ASSERT_TRUE(write_part_record(
          rig.dir.path(), part,
          PartRecord{
              .url = job.url, .size = 5000, .xz = false, .validator = "", .complete = false}));
    }
    const auto status = test::run_in_child_for(10, [&] {
      rig.run();
      return static_cast<int>(rig.shared.files_done * 16 + rig.shared.files_failed);
    });
    ASSERT_TRUE(status) << "the download hung";
    EXPECT_EQ(static_cast<std::uint64_t>(*status) / 16, c.done);
    EXPECT_EQ(static_cast<std::uint64_t>(*status) % 16, c.failed);
    if (c.done == 1) {
      EXPECT_TRUE(test::read_file(rig.dir / "a.pak") == body);
    }
  }
}

TEST(DownloadJobs, DiagnosticLines) {
  Rig rig;
  rig.server.reply("/f", {404, {}, ""});
  rig.add("data/a.pak", 5000);
  testing::internal::CaptureStderr();
  rig.run();
  // On stderr a single 404 shows up twice, while the error log gets one line for it. These lines
  // carry no attempt number.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "download data/a.pak: HTTP 404\ndownload data/a.pak: HTTP 404\n");
}

TEST(DownloadJobs, WorkersShareTheJobs) {
  Rig rig;
  const std::string body = content();
  rig.server.serve_bytes("/f", body);
  // The twelve jobs share one address, so the request count below is the number of downloads in
  // total.
  for (int i = 0; i < 12; ++i) rig.add("f" + std::to_string(i), 5000);
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) workers.emplace_back([&] { run_download_worker(rig.shared); });
  // The results are read only after the join, when no worker can change them any more.
  for (auto& w : workers) w.join();
  EXPECT_EQ(rig.shared.files_done.load(), 12u);
  EXPECT_EQ(rig.server.request_count("/f"), 12u);  // each job taken by exactly one worker
  EXPECT_EQ(rig.shared.bytes_done.load(), 12u * 5000);
  for (int i = 0; i < 12; ++i)
    EXPECT_TRUE(test::read_file(rig.dir / ("f" + std::to_string(i))) == body) << i;
}

// A small file is flushed and renamed while the worker's next request is on its way: the next
// request finds it in place before it is answered.
TEST(DownloadJobs, SmallFileIsFinishedWhileTheNextRequestWaits) {
  const std::string body = content();
  // Atomic because the handler sets it on a thread of the server while the test reads it here.
  std::atomic<bool> in_place{false};
  Rig rig;
  rig.server.serve_bytes("/a", body);
  // The answer to /b is held back until a.pak is in place, for at most 1000 x 5 ms = 5 s. A worker
  // that finished the first file only after this answer would run into that limit and leave the
  // flag false.
  rig.server.handle("/b", [&](const test::Request&) {
    // Bounded: finished only after this answer, the first file would never show up here.
    for (int i = 0; i < 1000 && !present(rig.dir / "a.pak"); ++i) std::this_thread::sleep_for(5ms);
    in_place = present(rig.dir / "a.pak");
    return test::Reply{200, {}, body};
  });
  rig.add("a.pak", rig.server.url("/a"), 5000, 5000);
  rig.add("b.pak", rig.server.url("/b"), 5000, 5000);
  rig.run();
  EXPECT_TRUE(in_place);
  // Not found in place only after a first answer timed out and the request was sent again.
  EXPECT_EQ(rig.server.request_count("/b"), 1u);
  EXPECT_TRUE(rig.log().empty());
  EXPECT_EQ(rig.shared.files_done.load(), 2u);
  for (const char* name : {"a.pak", "b.pak"}) {
    EXPECT_TRUE(test::read_file(rig.dir / name) == body) << name;
    EXPECT_FALSE(present(part_file_path(rig.dir / name))) << name;
    // The record must go together with the part file once the rename is done.
    EXPECT_FALSE(present(part_record_path(part_file_path(rig.dir / name)))) << name;
  }
}

// A local failure that passes (on Windows a scanner or another program holding the file for a
// moment) costs one attempt: the next one finishes the file without fetching it again, for a small
// file the finisher holds as for a large one.
TEST(DownloadJobs, ALocalFailureThatPassesCostsOneAttempt) {
  // Clears what stood in the destination's place once the first attempt has failed.
  struct Clearing final : RunObserver {
    fs::path blocker;
    int failures = 0;
    void patch_unavailable(std::string_view) override {}
    void attempt_failed(const FailedAttempt&) override {
      if (++failures == 1) fs::remove_all(blocker);
    }
  };
  for (const std::size_t size : {std::size_t{5000}, std::size_t{2} << 20}) {
    SCOPED_TRACE(size);
    Rig rig;
    const std::string body = content(size);
    rig.server.serve_bytes("/f", body);
    test::write_file(rig.dir / "a.pak" / "inside", "a folder in the way, for now");
    Clearing clearing;
    clearing.blocker = rig.dir / "a.pak";
    rig.shared.observer = &clearing;
    rig.add("a.pak", size);
    rig.run();
    EXPECT_EQ(rig.shared.files_done.load(), 1u);
    EXPECT_EQ(rig.shared.files_failed.load(), 0u);
    EXPECT_TRUE(test::read_file(rig.dir / "a.pak") == body);
    EXPECT_EQ(rig.server.request_count("/f"), 1u);
    const auto log = rig.log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(log[0].starts_with("a.pak: ") && log[0].ends_with(" (попытка 1/6)")) << log[0];
  }
}

// A small file whose rename fails, the worker's first job or its last, fails an attempt of its own
// job, noted with the attempt it came from; the job's later attempts only rename it again, and at
// the end its complete part file stays for a later run to rename. The worker's other file is not
// touched by the failure.
TEST(DownloadJobs, SmallFileWhoseRenameFailsIsRenamedAgainByItsOwnJob) {
  struct Case {
    const char* what;
    bool blocked_first;   // the failing file is the worker's first job, else its last
    int answers_refused;  // 503 answers to the failing file before its bytes
  };
  const Case cases[] = {
      {"the worker's first job", true, 0},
      {"the worker's last job", false, 0},
      {"from a later attempt", true, 2},
  };
  const std::string body = content();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> answers{0};
    Rig rig;
    rig.server.serve_bytes("/ok", body);
    rig.server.handle("/blocked", [&](const test::Request&) {
      if (answers.fetch_add(1) < c.answers_refused) return test::Reply{503, {}, ""};
      return test::Reply{200, {}, body};
    });
    test::write_file(rig.dir / "blocked.pak" / "inside", "a folder in the way");
    const auto add_blocked = [&] {
      rig.add("blocked.pak", rig.server.url("/blocked"), 5000, 5000);
    };
    if (c.blocked_first) add_blocked();
    rig.add("ok.pak", rig.server.url("/ok"), 5000, 5000);
    if (!c.blocked_first) add_blocked();
    rig.run();

    EXPECT_EQ(rig.shared.files_done.load(), 1u);
    EXPECT_EQ(rig.shared.files_failed.load(), 1u);
    EXPECT_TRUE(test::read_file(rig.dir / "ok.pak") == body);
    EXPECT_EQ(answers.load(), c.answers_refused + 1);  // the bytes were fetched once
    const auto log = rig.log();
    ASSERT_EQ(log.size(), 6u);
    for (int n = 1; n <= 6; ++n) {
      const std::string& line = log[static_cast<std::size_t>(n - 1)];
      const std::string attempt = " (попытка " + std::to_string(n) + "/6)";
      if (n <= c.answers_refused)
        EXPECT_EQ(line, "blocked.pak: HTTP 503" + attempt);
      else
        EXPECT_TRUE(line.starts_with("blocked.pak: ") && line.ends_with(attempt) &&
                    line.find("HTTP") == std::string::npos)
            << line;
    }
    const fs::path part = rig.dir / "blocked.pak.kwpart";
    EXPECT_TRUE(test::read_file(part) == body);
    const auto record = read_part_record(rig.dir.path(), part);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->complete);
  }
}

TEST(DownloadJobs, DigestCheckedAsTheBytesArrive) {
  const std::string body = content();
  std::string changed = body;
  // The length stays at 5000, so the size check passes and only the digest can notice the change.
  changed[4321] ^= 1;  // one byte, the length kept
  const std::string text = compressible();
  const std::string mismatch = "a.pak: контрольная сумма не совпала";
  struct Case {
    const char* what;
    std::string expected;  // the file the manifest describes
    test::Handler served;
    std::optional<std::string> part;  // part file before the run
    std::vector<std::string> log;
  };
  const std::string etag = test::etag_of(body);
  // The same ETag goes out whatever the bytes are, so a validator cannot reveal damaged content
  // and a resume is accepted. A Range from 1000 gets the remaining 4000 bytes, anything else the
  // whole body.
  const auto bytes = [etag](std::string b, std::vector<test::Header> headers = {}) {
    headers.push_back({"ETag", etag});
    return [b = std::move(b), headers, etag](const test::Request& request) {
      const auto range = request.header("Range");
      if (range && range->starts_with("bytes=1000-"))
        return test::Reply{
            206, {{"Content-Range", "bytes 1000-4999/5000"}, {"ETag", etag}}, b.substr(1000)};
      return test::Reply{200, headers, b};
    };
  };
  // A digest mismatch is retried up to six times, unlike a wrong length, which is given up at
  // once. In the damaged row the first attempt joins 1000 bad bytes to 4000 good ones, and the
  // second has no part file left and fetches everything.
  const Case cases[] = {
      {"fresh", body, bytes(body), std::nullopt, {}},
      {"gzip body, the decoded bytes hashed",
       text,
       bytes(test::gzip_bytes(text), {{"Content-Encoding", "gzip"}}),
       std::nullopt,
       {}},
      {"resume: the part file hashed from disk first", body, bytes(body), body.substr(0, 1000), {}},
      // The bytes on disk were wrong: that attempt fails and deletes them, the next starts over.
      {"resume from damaged bytes",
       body,
       bytes(body),
       std::string(1000, 'x'),
       {mismatch + " (попытка 1/6)"}},
      {"a server that changes one byte",
       body,
       bytes(changed),
       std::nullopt,
       {mismatch + " (попытка 1/6)", mismatch + " (попытка 2/6)", mismatch + " (попытка 3/6)",
        mismatch + " (попытка 4/6)", mismatch + " (попытка 5/6)", mismatch + " (попытка 6/6)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    rig.server.handle("/f", c.served);
    // An old file at the destination shows whether wrong bytes ever reach it.
    test::write_file(rig.dir / "a.pak", "old");
    DownloadJob& job = rig.add("a.pak", c.expected.size());
    job.sha256 = test::sha256_of(c.expected);
    if (c.part) rig.plant_part(job, *c.part, etag);
    rig.run();
    EXPECT_EQ(rig.log(), c.log);
    // Six log lines mean that the attempts were used up; with fewer, the last attempt succeeded.
    if (c.log.size() < 6) {
      EXPECT_TRUE(test::read_file(rig.dir / "a.pak") == c.expected);
      EXPECT_EQ(rig.shared.files_done.load(), 1u);
    } else {
      // Nothing of the wrong bytes is left: the destination keeps its old file.
      EXPECT_EQ(test::read_file(rig.dir / "a.pak"), "old");
      EXPECT_EQ(rig.shared.files_failed.load(), 1u);
    }
    // The part file is gone in both outcomes: renamed after a match, deleted after a mismatch.
    EXPECT_FALSE(present(rig.dir / "a.pak.kwpart"));
  }
}

TEST(DownloadJobs, DigestOfAnXzCopyIsOfTheDecodedFile) {
  const std::string text = compressible();
  const std::string xz = test::xz_bytes(text);
  for (const bool right : {true, false}) {
    SCOPED_TRACE(right ? "right digest" : "wrong digest");
    Rig rig;
    rig.server.reply("/f.xz", {200, {}, xz});
    DownloadJob& job = rig.add("a.pak", 5000);
    job.xz_url = rig.server.url("/f.xz");
    job.transfer_size = xz.size();
    // The wrong digest is that of the compressed bytes, so code that hashed the transfer instead
    // of the decoded file would get both rows the wrong way round.
    job.sha256 = test::sha256_of(right ? text : xz);
    rig.run();
    // No plain file is set up at /f, so a copy rejected for its digest has nothing to fall back on
    // and the job fails.
    EXPECT_EQ(present(rig.dir / "a.pak"), right);
    EXPECT_EQ(rig.shared.files_done.load(), right ? 1u : 0u);
  }
}

}  // namespace
}  // namespace kw
