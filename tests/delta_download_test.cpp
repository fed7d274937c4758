// Delta jobs against the in-process server: a changed file built from the one in the client
// folder with only its changed blocks fetched, as one range or as multipart/byteranges; every
// fault of the index or of the answers ends in a correct whole-file download in the same
// attempt, with one error log line; a cut-off delta job resumes without fetching a byte twice.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/error_log_lines.hpp"
#include "support/fast_agent.hpp"
#include "support/fixtures.hpp"
#include "support/test_server.hpp"
#include "support/testdata.hpp"
#include "updater/block_index.hpp"
#include "updater/delta_attempt.hpp"
#include "updater/download.hpp"
#include "updater/error_log.hpp"
#include "updater/manifest.hpp"
#include "updater/part_record.hpp"

namespace kw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
constexpr std::size_t block = delta_block_size;

// How the file's server answers range requests.
enum class Answer {
  multipart,         // as nginx: one range as a single part, several as multipart/byteranges
  whole,             // no range support: 200 and the whole file
  wrong_range,       // a Content-Range one byte off
  broken_multipart,  // the closing delimiter missing
  changed_file,      // another ETag than the first answer's
};

struct Range {
  std::size_t first, last;
};

// "bytes=a-b,c-d" and the plain resume's "bytes=a-".
std::vector<Range> ranges_of(const std::string& header, std::size_t size) {
  std::vector<Range> ranges;
  std::string_view rest = std::string_view(header).substr(6);  // "bytes="
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view one = rest.substr(0, comma);
    const auto dash = one.find('-');
    const std::string last(one.substr(dash + 1));
    ranges.push_back(
        {std::stoul(std::string(one.substr(0, dash))), last.empty() ? size - 1 : std::stoul(last)});
    rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
  }
  return ranges;
}

std::string content_range(const Range& range, std::size_t size) {
  return "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
         std::to_string(size);
}

test::Reply ranged(const std::string& bytes, const test::Request& request, Answer answer) {
  const std::string etag = "\"one\"";
  const auto header = request.header("Range");
  if (!header || answer == Answer::whole) return {200, {{"ETag", etag}}, bytes};
  std::vector<Range> ranges = ranges_of(*header, bytes.size());
  if (answer == Answer::wrong_range) ++ranges.front().first;
  if (ranges.size() == 1) {
    const Range r = ranges.front();
    return {206,
            {{"ETag", etag}, {"Content-Range", content_range(r, bytes.size())}},
            bytes.substr(r.first, r.last - r.first + 1)};
  }
  std::string body;
  for (const Range& r : ranges)
    body += "\r\n--XYZ\r\nContent-Type: application/octet-stream\r\nContent-Range: " +
            content_range(r, bytes.size()) + "\r\n\r\n" +
            bytes.substr(r.first, r.last - r.first + 1);
  if (answer != Answer::broken_multipart) body += "\r\n--XYZ--\r\n";
  return {206, {{"ETag", etag}, {"Content-Type", "multipart/byteranges; boundary=XYZ"}}, body};
}

// A client folder with the old file, a server with the new one and its index, and the job.
class DeltaRig {
 public:
  DeltaRig(const std::string& old_bytes, const std::string& new_bytes,
           Answer answer = Answer::multipart)
      : new_bytes_(new_bytes) {
    shared.client_dir = dir.path();
    shared.agent = make_http_agent(test::fast_agent());
    shared.error_log_path = error_log_path(dir.path());
    shared.retry_wait_unit = 1ms;
    test::write_file(dir / "data" / "big.pak", old_bytes);
    test::write_file(scratch / "new", new_bytes);
    auto made = block_index_of_file(scratch / "new");
    EXPECT_TRUE(made);
    index = block_index_bytes(*made);
    server.reply("/big.pak.kwdx", {200, {}, index});
    server.handle("/big.pak", [this, answer](const test::Request& request) {
      return ranged(new_bytes_, request, answer);
    });
    DownloadJob& job = shared.jobs.emplace_back();
    job.path = "data/big.pak";
    job.url = server.url("/big.pak");
    job.size = new_bytes.size();
    job.transfer_size = new_bytes.size();
    job.sha256 = test::sha256_of(new_bytes);
    job.delta = DeltaRef{server.url("/big.pak.kwdx"), index.size(), test::sha256_of(index)};
  }

  DownloadJob& job() { return shared.jobs.front(); }
  void run() { run_download_worker(shared); }
  std::string result() const { return test::read_file(dir / "data" / "big.pak"); }
  std::vector<std::string> log() const { return test::error_log_messages(shared.error_log_path); }
  // The Range header of each request for the file ("" for a whole-file request).
  std::vector<std::string> file_requests() const {
    std::vector<std::string> ranges;
    for (const test::Request& request : server.requests("/big.pak"))
      ranges.push_back(request.header("Range").value_or(""));
    return ranges;
  }

  test::TestServer server;
  test::TempDir dir, scratch;
  DownloadShared shared;
  std::string index;

 private:
  std::string new_bytes_;
};

std::string range_text(std::size_t first, std::size_t end) {
  return std::to_string(first) + "-" + std::to_string(end - 1);
}

const std::string base = test::patterned_bytes(12 * block + 500, 7);

// Blocks 2 and 7 changed, the rest where it was.
std::string changed() {
  std::string bytes = base;
  bytes[2 * block + 5] ^= 1;
  bytes[7 * block + 9] ^= 1;
  return bytes;
}

TEST(DeltaDownload, FetchesOnlyTheChangedBlocks) {
  DeltaRig rig(base, changed());
  rig.run();
  EXPECT_EQ(rig.result(), changed());
  EXPECT_EQ(rig.file_requests(),
            (std::vector<std::string>{"bytes=" + range_text(2 * block, 3 * block) + "," +
                                      range_text(7 * block, 8 * block)}));
  EXPECT_EQ(rig.server.request_count("/big.pak.kwdx"), 1u);
  EXPECT_TRUE(rig.log().empty());
  EXPECT_EQ(rig.shared.files_done.load(), 1u);
  EXPECT_FALSE(platform::file_info(part_file_path(rig.dir / "data" / "big.pak")));
}

TEST(DeltaDownload, OneChangedRangeIsASinglePartAnswer) {
  std::string bytes = base;
  bytes[block + 1] ^= 1;
  DeltaRig rig(base, bytes);
  rig.run();
  EXPECT_EQ(rig.result(), bytes);
  EXPECT_EQ(rig.file_requests(),
            (std::vector<std::string>{"bytes=" + range_text(block, 2 * block)}));
}

// Content codings are case-insensitive tokens: an index labelled identity in any case is the
// index as it is.
TEST(DeltaDownload, AnIndexLabelledIdentityInAnyCaseIsTaken) {
  for (const char* identity : {"identity", "Identity", "IDENTITY"}) {
    DeltaRig rig(base, changed());
    rig.server.reply("/big.pak.kwdx", {200, {{"Content-Encoding", identity}}, rig.index});
    rig.run();
    EXPECT_EQ(rig.result(), changed()) << identity;
    EXPECT_EQ(rig.log(), std::vector<std::string>{}) << identity;
    EXPECT_EQ(rig.file_requests(),
              (std::vector<std::string>{"bytes=" + range_text(2 * block, 3 * block) + "," +
                                        range_text(7 * block, 8 * block)}))
        << identity;
  }
}

TEST(DeltaDownload, EveryFaultEndsInTheWholeFileWithOneLogLine) {
  std::string one_change = base;
  one_change[block + 1] ^= 1;
  struct Case {
    const char* what;
    std::string bytes;
    Answer answer;
    std::string index_fault;  // "missing", "damaged", "longer", "other file"
    std::string logged;
  };
  const Case cases[] = {
      {"no range support", changed(), Answer::whole, "", "delta: на запрос частей файла ответ 200"},
      {"wrong Content-Range of a part", changed(), Answer::wrong_range, "", ""},
      {"wrong Content-Range", one_change, Answer::wrong_range, "", ""},
      {"broken multipart", changed(), Answer::broken_multipart, "",
       "delta: multipart: ответ оборван"},
      {"index missing", changed(), Answer::multipart, "missing", "delta: индекс: HTTP 404"},
      {"index damaged", changed(), Answer::multipart, "damaged",
       "delta: индекс: контрольная сумма не совпала"},
      {"index longer than named", changed(), Answer::multipart, "longer", ""},
      {"index of another file", changed(), Answer::multipart, "other file",
       "delta: индекс: размер файла " + std::to_string(base.size() + 1) + " вместо " +
           std::to_string(base.size())},
  };
  for (const Case& c : cases) {
    DeltaRig rig(base, c.bytes, c.answer);
    std::string index = rig.index;
    if (c.index_fault == "missing") rig.server.reply("/big.pak.kwdx", {404, {}, ""});
    if (c.index_fault == "damaged") index[30] ^= 1;
    if (c.index_fault == "longer") index += "x";
    if (c.index_fault == "other file") {
      test::write_file(rig.scratch / "other", base + "x");
      index = block_index_bytes(*block_index_of_file(rig.scratch / "other"));
      rig.job().delta->sha256 = test::sha256_of(index);
      rig.job().delta->size = index.size();
    }
    if (c.index_fault != "missing") rig.server.reply("/big.pak.kwdx", {200, {}, index});
    rig.run();
    EXPECT_EQ(rig.result(), c.bytes) << c.what;
    const std::vector<std::string> log = rig.log();
    ASSERT_EQ(log.size(), 1u) << c.what;
    EXPECT_TRUE(log[0].starts_with("data/big.pak: delta: ")) << c.what << ": " << log[0];
    if (!c.logged.empty()) {
      EXPECT_EQ(log[0], "data/big.pak: " + c.logged + " (попытка 1/6)") << c.what;
    }
    // The last request fetched the whole file, in the same attempt.
    ASSERT_FALSE(rig.file_requests().empty()) << c.what;
    EXPECT_EQ(rig.shared.files_done.load(), 1u) << c.what;
  }
}

TEST(DeltaDownload, CheaperWholeFileIsTakenWithoutALogLine) {
  DeltaRig rig(test::patterned_bytes(base.size(), 99), base);
  rig.run();
  EXPECT_EQ(rig.result(), base);
  EXPECT_EQ(rig.file_requests(), std::vector<std::string>{""});
  EXPECT_TRUE(rig.log().empty());
}

TEST(DeltaDownload, ACutOffDeltaJobResumesFromItsPartFile) {
  const std::string bytes = changed();
  DeltaRig rig(base, bytes);
  // Cut off after block 7's first 100 bytes had been written.
  const std::size_t length = 7 * block + 100;
  const fs::path part = part_file_path(rig.dir / "data" / "big.pak");
  test::write_file(part, bytes.substr(0, length));
  ASSERT_TRUE(write_part_record(rig.dir.path(), part,
                                {rig.job().url, rig.job().size, false, "\"one\"", false}));
  // Its server is credited with what it delivered (the index and the one range), not the file.
  rig.shared.servers =
      std::make_shared<ServerPool>(std::vector<ServerGroup>{{rig.server.url(""), {}}});
  rig.job().server_group = 0;
  rig.run();
  EXPECT_EQ(rig.result(), bytes);
  EXPECT_EQ(rig.file_requests(),
            (std::vector<std::string>{"bytes=" + range_text(length, 8 * block)}));
  EXPECT_EQ(rig.server.requests("/big.pak").front().header("If-Range"), "\"one\"");
  const std::vector<ServerReport> report = rig.shared.servers->report();
  ASSERT_EQ(report.size(), 1u);
  EXPECT_EQ(report[0].bytes, rig.index.size() + (8 * block - length));
}

TEST(DeltaDownload, NoLocalFileIsAPlainDownload) {
  DeltaRig rig(base, changed());
  fs::remove(rig.dir / "data" / "big.pak");
  rig.run();
  EXPECT_EQ(rig.result(), changed());
  EXPECT_EQ(rig.server.request_count("/big.pak.kwdx"), 0u);
  EXPECT_EQ(rig.file_requests(), std::vector<std::string>{""});
}

TEST(DeltaDownload, TheCheckPhasePlansTheBytesThatWillCome) {
  struct Case {
    const char* what;
    std::string old_bytes;
    bool index_missing;
    std::uint64_t transfer_size;  // after planning
    bool keeps_index;
    std::size_t log_lines;
    bool xz = false;  // the job has an xz copy (of half the size; never asked for here)
  };
  const Case cases[] = {
      {"two changed blocks", base, false, 2 * block, true, 0},
      {"two changed blocks, cheaper than the xz copy", base, false, 2 * block, true, 0, true},
      {"everything new: the whole file", test::patterned_bytes(base.size(), 98), false,
       changed().size(), false, 0},
      {"index missing: logged by the attempt", base, true, changed().size(), true, 1},
  };
  for (const Case& c : cases) {
    DeltaRig rig(c.old_bytes, changed());
    if (c.index_missing) rig.server.reply("/big.pak.kwdx", {404, {}, ""});
    if (c.xz) {
      rig.job().xz_url = rig.server.url("/big.pak.xz");
      rig.job().transfer_size = changed().size() / 2;
    }
    const std::uint64_t total =
        prepare_delta_jobs(rig.shared.jobs, rig.dir.path(), *rig.shared.agent, 4);
    EXPECT_EQ(total, c.transfer_size) << c.what;
    EXPECT_EQ(rig.job().transfer_size, c.transfer_size) << c.what;
    EXPECT_EQ(rig.job().delta.has_value(), c.keeps_index) << c.what;
    rig.run();
    EXPECT_EQ(rig.result(), changed()) << c.what;
    EXPECT_EQ(rig.server.request_count("/big.pak.kwdx"), 1u) << c.what;
    EXPECT_EQ(rig.shared.bytes_done.load(), c.transfer_size) << c.what;
    EXPECT_EQ(rig.log().size(), c.log_lines) << c.what;
    EXPECT_EQ(rig.server.request_count("/big.pak.xz"), 0u) << c.what;
  }
}

// A plan of the check phase takes megabytes for a large file: it is freed as its job ends, not
// kept for the rest of the run.
TEST(DeltaDownload, APlanIsFreedWhenItsJobEnds) {
  struct Case {
    const char* what;
    Answer answer;
    bool disk_full;  // the job is given up before its first attempt
    std::size_t files_done;
  };
  const Case cases[] = {
      {"built from the plan", Answer::multipart, false, 1},
      {"fell back to the whole file", Answer::whole, false, 1},
      {"given up", Answer::multipart, true, 0},
  };
  for (const Case& c : cases) {
    DeltaRig rig(base, changed(), c.answer);
    prepare_delta_jobs(rig.shared.jobs, rig.dir.path(), *rig.shared.agent, 1);
    const std::weak_ptr<const DeltaPrepared> plan = rig.job().delta_prepared;
    ASSERT_FALSE(plan.expired()) << c.what;
    rig.shared.disk_full.store(c.disk_full);
    rig.run();
    EXPECT_EQ(rig.shared.files_done.load(), c.files_done) << c.what;
    EXPECT_TRUE(plan.expired()) << c.what;
  }
}

}  // namespace
}  // namespace kw
