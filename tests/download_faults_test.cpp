// Downloads against a misbehaving loopback server: bodies that break off, stall, lie about their
// length or overrun the file, answers that fail once, resumes answered with the wrong range, a
// part file that cannot grow, a destination that cannot be replaced. Every row looks at the
// client folder afterwards: the finished file, the part file, the error log and the counters.
#include "updater/download.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "support/child_process.hpp"
#include "support/error_log_lines.hpp"
#include "support/fast_agent.hpp"
#include "support/fixtures.hpp"
#include "support/test_server.hpp"
#include "support/testdata.hpp"
#include "updater/error_log.hpp"
#include "updater/part_record.hpp"
#include "updater/update_run.hpp"

namespace kw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Bytes that do not repeat in small blocks, so that a wrong offset shows in the content. The
// same prefix for every size.
std::string content(std::size_t size = 5000) { return test::patterned_bytes(size, 2024); }

// Text that gzip and xz shrink well, so that a cut transfer still decodes to many bytes.
std::string compressible(std::size_t size = 5000) {
  return test::compressible_text(size, "entry", 7);
}

using Script = std::function<test::RawReply(std::size_t connection)>;

// The Content-Length is that of the bytes passed in, so for a gzip or xz body it announces the
// encoded length, not the length of the finished file.
test::RawReply whole(const std::string& body, std::string_view headers = {}) {
  return test::RawReply::bytes(test::raw_head(200, body.size(), headers) + body);
}

// The rest of `file` from `from`, as a 206 that says so.
test::RawReply rest_from(const std::string& file, std::size_t from) {
  // The end of a Content-Range is inclusive, hence the minus one. For a file of 5000 bytes resumed
  // from 3000 the header reads "bytes 3000-4999/5000" and the Content-Length is 2000.
  const std::string range = "Content-Range: bytes " + std::to_string(from) + "-" +
                            std::to_string(file.size() - 1) + "/" + std::to_string(file.size()) +
                            "\r\n";
  return test::RawReply::bytes(test::raw_head(206, file.size() - from, range) + file.substr(from));
}

enum class Destination {
  written,  // holds the file, whole
  absent,
  folder,  // a folder was in the way and is still there, with what it held
};

// For part_after: a part file of any length but 0.
constexpr std::size_t any_length = static_cast<std::size_t>(-1);

struct Row {
  const char* what;
  Script script;
  std::string file;                   // the finished file's bytes; its length is the job's size
  std::uint64_t transfer_size = 0;    // 0: the file's length
  std::size_t part_before = 0;        // bytes of the file already in the part file
  bool xz = false;                    // the job names an xz copy (fetched from the same server)
  std::vector<std::string> ranges{};  // per request in order: the Range header (a pattern); "" none
  std::vector<std::string> encodings{};  // per request: its Accept-Encoding ("" none); unchecked
                                         // when empty
  std::vector<std::string> log{};        // per error log line: the message (a pattern)
  Destination destination = Destination::absent;
  std::optional<std::size_t> part_after{};  // length of the part file left (a prefix of the file)
  std::uint64_t done = 0, failed = 0;
};

// Error log patterns for attempts 1 … count of a.pak failing with `error` (a pattern).
std::vector<std::string> attempts(const std::string& error, int count) {
  // The path and the brackets are escaped because each line is matched as a regular expression.
  // For instance, attempts("HTTP 503", 1) gives one pattern that matches "a.pak: HTTP 503 (попытка
  // 1/6)". The error is inserted as it is, so callers escape their own brackets and dots where
  // they matter.
  std::vector<std::string> lines;
  for (int n = 1; n <= count; ++n)
    lines.push_back("a\\.pak: " + error + " \\(попытка " + std::to_string(n) + "/6\\)");
  return lines;
}

// A chunked 200 answer of `data`, ended properly.
test::RawReply chunked(const std::string& data) {
  // Chunk sizes are written in hexadecimal, so 3000 bytes are announced as bb8. The data must not
  // be empty: a chunk of size 0 is the end mark itself.
  char size[32];
  std::snprintf(size, sizeof size, "%zx", data.size());
  return test::RawReply::bytes("HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\n" +
                               std::string(size) + "\r\n" + data + "\r\n0\r\n\r\n");
}

std::vector<std::string> repeated(const std::string& range, std::size_t count) {
  return std::vector<std::string>(count, range);
}
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// What libcurl says when a connection is reset in the middle of a body; under Wine a reset is a
// plain close, which leaves a partial file.
const std::string reset =
    "(Failure when receiving data from the peer: Recv failure: Connection reset by peer|"
    "Transferred a partial file: transfer closed with [0-9]+ bytes remaining to read)";
// The 300 milliseconds are the time-out that row_agent passes to the test agent, so the two have
// to change together.
const std::string read_timeout = "Timeout was reached: no data received for 300 milliseconds";

// The fast test agent, with a low-speed window short enough for a drip feed to be cut in a test.
HttpSettings row_agent() {
  // Two limits can end a slow transfer here: 300 ms without any data, or a speed below the
  // low-speed limit for one second. The stalling rows run into the first and the drip feed into
  // the second.
  HttpSettings settings = test::fast_agent(300ms);
  settings.low_speed_time = 1s;
  return settings;
}

std::string describe(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "\n    " + line;
  return text.empty() ? " (none)" : text;
}

// The header `name` of each request the server received ("" without one).
std::vector<std::string> headers_sent(const test::RawServer& server, const std::string& name) {
  std::vector<std::string> values;
  const std::regex line("\r\n" + name + ": ([^\r]*)\r\n", std::regex::icase);
  for (const std::string& head : server.request_heads()) {
    std::smatch match;
    values.push_back(std::regex_search(head, match, line) ? match[1].str() : "");
  }
  return values;
}

bool all_match(const std::vector<std::string>& texts, const std::vector<std::string>& patterns) {
  // The lengths are compared first, so one extra request or log line fails a row even when the
  // expected ones are there.
  if (texts.size() != patterns.size()) return false;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string& pattern = patterns[i];
    // A pattern has to cover the whole text, not a part of it. An empty one accepts only the empty
    // text, which for Range headers means a request that asked for the file from its start.
    if (pattern.empty() ? !texts[i].empty() : !std::regex_match(texts[i], std::regex(pattern)))
      return false;
  }
  return true;
}

// One row: a client folder, the server of the row's script and one job, downloaded by one
// worker — in this process, or in a forked copy whose files cannot grow past `file_size_limit`.
void run_row(const Row& row, std::optional<std::uint64_t> file_size_limit = std::nullopt) {
  SCOPED_TRACE(row.what);
  test::RawServer server(row.script);
  test::TempDir dir;
  const fs::path destination = dir / "a.pak";
  const fs::path part = dir / "a.pak.kwpart";
  if (row.part_before > 0)
    test::write_file(
        part, row.xz ? std::string(row.part_before, 'x') : row.file.substr(0, row.part_before));
  if (row.destination == Destination::folder)
    test::write_file(destination / "inside.txt", "keep me");

  DownloadShared shared;
  shared.client_dir = dir.path();
  shared.agent = make_http_agent(row_agent());
  shared.error_log_path = error_log_path(dir.path());
  shared.retry_wait_unit = 1ms;
  DownloadJob& job = shared.jobs.emplace_back();
  job.path = "a.pak";
  job.url = server.url("/a.pak");
  job.size = row.file.size();
  job.transfer_size = row.transfer_size != 0 ? row.transfer_size : row.file.size();
  if (row.xz) job.xz_url = server.url("/a.pak.xz");
  // Left by an earlier download of this file from a server that names no version.
  if (row.part_before > 0 && !row.xz) {
    ASSERT_TRUE(write_part_record(
        dir.path(), part,
        PartRecord{
            .url = job.url, .size = job.size, .xz = false, .validator = "", .complete = false}));
  }

  std::uint64_t done = 0, failed = 0;
  if (file_size_limit) {
    // The counters come back in the copy's exit status.
    const auto status = test::run_with_file_size_limit(*file_size_limit, [&] {
      run_download_worker(shared);
      return static_cast<int>(shared.files_done * 16 + shared.files_failed);
    });
    ASSERT_TRUE(status) << "the forked copy did not end normally";
    done = static_cast<std::uint64_t>(*status) / 16;
    failed = static_cast<std::uint64_t>(*status) % 16;
  } else {
    run_download_worker(shared);
    done = shared.files_done;
    failed = shared.files_failed;
    EXPECT_LE(job.credited.load(), job.transfer_size);
    if (done == 1) {
      EXPECT_EQ(job.credited.load(), job.transfer_size);
    }
  }

  EXPECT_EQ(done, row.done);
  EXPECT_EQ(failed, row.failed);
  const auto log = test::error_log_messages(shared.error_log_path);
  EXPECT_TRUE(all_match(log, row.log))
      << "error log:" << describe(log) << "\nexpected:" << describe(row.log);
  const auto ranges = headers_sent(server, "Range");
  EXPECT_TRUE(all_match(ranges, row.ranges))
      << "Range headers:" << describe(ranges) << "\nexpected:" << describe(row.ranges);
  if (!row.encodings.empty()) {
    const auto encodings = headers_sent(server, "Accept-Encoding");
    EXPECT_EQ(encodings, row.encodings);
  }

  const auto destination_info = platform::file_info(destination);
  switch (row.destination) {
    case Destination::written:
      EXPECT_TRUE(test::read_file(destination) == row.file)
          << "the destination is not the whole file";
      break;
    case Destination::absent:
      EXPECT_FALSE(destination_info) << "a destination was written";
      break;
    case Destination::folder:
      EXPECT_TRUE(destination_info && destination_info->is_directory);
      EXPECT_EQ(test::read_file(destination / "inside.txt"), "keep me");
      break;
  }
  const auto part_info = platform::file_info(part);
  if (!row.part_after) {
    EXPECT_FALSE(part_info) << "a part file was left";
  } else if (!part_info) {
    ADD_FAILURE() << "no part file was left";
  } else {
    const std::string kept = test::read_file(part);
    if (*row.part_after == any_length)
      EXPECT_FALSE(kept.empty()) << "the part file is empty";
    else
      EXPECT_EQ(kept.size(), *row.part_after);
    EXPECT_TRUE(row.file.starts_with(kept)) << "the part file is not the start of the file";
  }
}

// gzip bytes of `data` in stored blocks of 127 bytes, the longest body an encoder in use makes
// for bytes that do not compress (zlib at its smallest memory level ends a block every 127
// symbols, and a stored block is what it picks for them).
std::string gzip_in_small_stored_blocks(const std::string& data) {
  std::string gz("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  const auto put16 = [&](std::size_t value) {
    gz.push_back(static_cast<char>(value & 0xff));
    gz.push_back(static_cast<char>((value >> 8) & 0xff));
  };
  for (std::size_t at = 0; at < data.size(); at += 127) {
    const std::size_t length = std::min<std::size_t>(127, data.size() - at);
    gz.push_back(at + length == data.size() ? '\x01' : '\x00');  // BFINAL, BTYPE 00, padding
    put16(length);
    put16(~length & 0xffff);
    gz.append(data, at, length);
  }
  const auto crc =
      crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  for (const std::uint64_t word : {static_cast<std::uint64_t>(crc), std::uint64_t{data.size()}})
    for (int shift = 0; shift < 32; shift += 8) gz.push_back(static_cast<char>(word >> shift));
  return gz;
}

// A file whose gzip form is exactly as long as the file itself.
struct GzipAsLong {
  std::string file, gz;
};
GzipAsLong gzip_as_long() {
  // Bytes that do not compress, then zeros that shrink to almost nothing: each zero lengthens the
  // file by one byte and its gzip form by less, so the two lengths meet.
  const std::string noise = content(4000);
  for (std::size_t zeros = 0; zeros < 4096; ++zeros) {
    std::string file = noise + std::string(zeros, '\0');
    std::string gz = test::gzip_bytes(file);
    if (gz.size() == file.size()) return {std::move(file), std::move(gz)};
  }
  ADD_FAILURE() << "no length where the gzip form is as long as the file";
  return {};
}

// The same bytes with one in the middle changed: a stream that no longer decodes to its file.
std::string damaged(std::string bytes) {
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
  return bytes;
}

TEST(DownloadFaults, Table) {
  const GzipAsLong as_long = gzip_as_long();
  const std::string noise = content(8 << 20);
  const std::string noise_gz = gzip_in_small_stored_blocks(noise);
  const std::string body = content();
  const std::string longer = content(5010);
  // A file written in many pieces, beside the small ones written at once.
  const std::string large = content(2 << 20);
  const std::string text = compressible();
  const std::string gz = test::gzip_bytes(text);
  const std::string xz = test::xz_bytes(text);
  const std::string gzip_header = "Content-Encoding: gzip\r\n";
  const std::string html = "<!DOCTYPE html><html><body><h1>404 Not Found</h1></body></html>";
  const std::string zeros(8 * 1024 * 1024, '\0');
  const std::string gzip_bomb = test::gzip_bytes(zeros);
  const std::string xz_bomb = test::xz_bytes(zeros);
  const std::string xz_huge_dictionary = test::xz_with_dictionary(xz, 39);
  ASSERT_FALSE(xz_huge_dictionary.empty());
  // Half of the gzip bytes under a Content-Length for all of them, then a close.
  const auto gzip_cut = [&](std::size_t) {
    return test::RawReply::bytes(test::raw_head(200, gz.size(), gzip_header) +
                                 gz.substr(0, gz.size() / 2));
  };
  const std::string gzip_cut_error = "Transferred a partial file: transfer closed with " +
                                     std::to_string(gz.size() - gz.size() / 2) +
                                     " bytes remaining to read";
  // The plain bytes of the gzip rows' file, with ranges, for a resume sent here by a redirect.
  test::TestServer plain;
  plain.serve_bytes("/text", text);
  const auto to_plain = [&](std::size_t) {
    return test::RawReply::bytes("HTTP/1.1 302 X\r\nLocation: " + plain.url("/text") +
                                 "\r\nContent-Length: 0\r\n\r\n");
  };
  // Each attempt after the first asks to resume, is answered with 200 and starts over.
  std::vector<std::string> resumed_then_fresh = {""};
  for (int n = 2; n <= 6; ++n)
    resumed_then_fresh.insert(resumed_then_fresh.end(), {"bytes=[0-9]+-", ""});

  const std::vector<Row> rows = {
      {.what = "reset mid-body, then resumed where the part file ends",
       .script =
           [&](std::size_t c) {
             return c == 0 ? test::RawReply::reset_mid_body(5000, body.substr(0, 3000))
                           : rest_from(body, 3000);
           },
       .file = body,
       .ranges = {"", "bytes=3000-"},
       .log = attempts(reset, 1),
       .destination = Destination::written,
       .done = 1},
      {.what = "stall mid-body: the read time-out ends the attempt, the next resumes",
       .script =
           [&](std::size_t c) {
             return c == 0 ? test::RawReply::slow_body(body, 3000, 3s) : rest_from(body, 3000);
           },
       .file = body,
       .ranges = {"", "bytes=3000-"},
       .log = attempts(read_timeout, 1),
       .destination = Destination::written,
       .done = 1},
      {.what = "silence before the head: a network failure, then whole",
       .script = [&](std::size_t c) { return c == 0 ? test::RawReply::silence() : whole(body); },
       .file = body,
       .ranges = {"", ""},
       .log = attempts("сеть: " + read_timeout, 1),
       .destination = Destination::written,
       .done = 1},
      {.what = "a 101 in place of an answer: a network failure, nothing written, then whole",
       .script =
           [&](std::size_t c) {
             if (c > 0) return whole(body);
             return test::RawReply::bytes(
                 "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\nConnection: Upgrade\r\n\r\n" +
                 body);
           },
       .file = body,
       .ranges = {"", ""},
       .log = attempts("сеть: no final response head before the body \\(status 101\\)", 1),
       .destination = Destination::written,
       .done = 1},
      {.what = "chunked body without its last chunk, then resumed",
       .script =
           [&](std::size_t c) {
             if (c > 0) return rest_from(body, 3000);
             return test::RawReply::bytes(
                 "HTTP/1.1 200 X\r\nTransfer-Encoding: chunked\r\n\r\nbb8\r\n" +
                 body.substr(0, 3000) + "\r\n");
           },
       .file = body,
       .ranges = {"", "bytes=3000-"},
       .log = attempts(
           "Transferred a partial file: transfer closed with outstanding read data remaining", 1),
       .destination = Destination::written,
       .done = 1},
      {.what = "503, then 200",
       .script =
           [&](std::size_t c) {
             return c == 0 ? test::RawReply::bytes(test::raw_head(503, 4) + "busy") : whole(body);
           },
       .file = body,
       .ranges = {"", ""},
       .log = attempts("HTTP 503", 1),
       .destination = Destination::written,
       .done = 1},
      {.what = "503 to a resume keeps the part file for the next attempt",
       .script =
           [&](std::size_t c) {
             return c == 0 ? test::RawReply::bytes(test::raw_head(503, 4) + "busy")
                           : rest_from(body, 1000);
           },
       .file = body,
       .part_before = 1000,
       .ranges = {"bytes=1000-", "bytes=1000-"},
       .log = attempts("HTTP 503", 1),
       .destination = Destination::written,
       .done = 1},
      {.what = "a resumed body reset again: the part file keeps both pieces",
       .script =
           [&](std::size_t c) {
             if (c > 0) return rest_from(body, 3000);
             return test::RawReply{
                 {{test::raw_head(206, 4000, "Content-Range: bytes 1000-4999/5000\r\n") +
                       body.substr(1000, 2000),
                   100ms}},
                 test::RawReply::End::reset};
           },
       .file = body,
       .part_before = 1000,
       .ranges = {"bytes=1000-", "bytes=3000-"},
       .log = attempts(reset, 1),
       .destination = Destination::written,
       .done = 1},
      {.what = "a resumed chunked body that ends early: the size counts the bytes from before, "
               "then the next attempt fetches the file whole",
       .script =
           [&](std::size_t c) {
             if (c > 0) return whole(body);
             return test::RawReply::bytes(
                 "HTTP/1.1 206 X\r\nContent-Range: bytes 1000-4999/5000\r\n"
                 "Transfer-Encoding: chunked\r\n\r\n7d0\r\n" +
                 body.substr(1000, 2000) + "\r\n0\r\n\r\n");
           },
       .file = body,
       .part_before = 1000,
       .ranges = {"bytes=1000-", ""},
       .log = attempts("размер 3000 вместо 5000", 1),
       .destination = Destination::written,
       .done = 1},
      {.what = "a 206 whose Content-Length is not the rest: the same attempt starts over",
       .script =
           [&](std::size_t c) {
             if (c > 0) return whole(body);
             return test::RawReply::bytes(
                 test::raw_head(206, 2000, "Content-Range: bytes 1000-4999/5000\r\n") +
                 body.substr(1000, 2000));
           },
       .file = body,
       .part_before = 1000,
       .ranges = {"bytes=1000-", ""},
       .destination = Destination::written,
       .done = 1},
      {.what = "206 ending before the file does: the same attempt starts over",
       .script =
           [&](std::size_t c) {
             if (c > 0) return whole(body);
             return test::RawReply::bytes(
                 test::raw_head(206, 3000, "Content-Range: bytes 1000-3999/5000\r\n") +
                 body.substr(1000, 3000));
           },
       .file = body,
       .part_before = 1000,
       .ranges = {"bytes=1000-", ""},
       .destination = Destination::written,
       .done = 1},
      {.what = "206 of a file of another size: the same attempt starts over",
       .script = [&](std::size_t c) { return c == 0 ? rest_from(longer, 1000) : whole(body); },
       .file = body,
       .part_before = 1000,
       .ranges = {"bytes=1000-", ""},
       .destination = Destination::written,
       .done = 1},
      {.what =
           "206 with a Content-Encoding: never appended, the same attempt fetches the file whole",
       .script =
           [&](std::size_t c) {
             if (c > 0) return whole(body);
             const std::string rest = test::gzip_bytes(body.substr(1000));
             return test::RawReply::bytes(
                 test::raw_head(206, rest.size(),
                                "Content-Range: bytes 1000-4999/5000\r\n" + gzip_header) +
                 rest);
           },
       .file = body,
       .part_before = 1000,
       .ranges = {"bytes=1000-", ""},
       .destination = Destination::written,
       .done = 1},
      {.what = "206 from a later offset than asked: the same attempt starts over",
       .script = [&](std::size_t c) { return c == 0 ? rest_from(body, 1500) : whole(body); },
       .file = body,
       .part_before = 1000,
       .ranges = {"bytes=1000-", ""},
       .destination = Destination::written,
       .done = 1},
      {.what = "206 with a range in another unit: the same attempt starts over",
       .script =
           [&](std::size_t c) {
             if (c > 0) return whole(body);
             return test::RawReply::bytes(
                 test::raw_head(206, 4000, "Content-Range: items 1000-4999/5000\r\n") +
                 body.substr(1000));
           },
       .file = body,
       .part_before = 1000,
       .ranges = {"bytes=1000-", ""},
       .destination = Destination::written,
       .done = 1},
      {.what = "gzip body cut by an early close: the part file keeps decoded bytes, then whole",
       // The second request asks to resume from the decoded length and is answered with 200:
       // discarded, then the same attempt starts over.
       .script = [&](std::size_t c) { return c == 0 ? gzip_cut(c) : whole(gz, gzip_header); },
       .file = text,
       .transfer_size = gz.size(),
       .ranges = {"", "bytes=[0-9]+-", ""},
       .log = attempts(gzip_cut_error, 1),
       .destination = Destination::written,
       .done = 1},
      {.what = "gzip body cut by an early close, then resumed from the decoded length",
       // The whole file comes out right only if the resume asked for the bytes after the
       // decoded ones in the part file (not after the gzip bytes received).
       .script = [&](std::size_t c) { return c == 0 ? gzip_cut(c) : to_plain(c); },
       .file = text,
       .transfer_size = gz.size(),
       .ranges = {"", "bytes=[0-9]+-"},
       .log = attempts(gzip_cut_error, 1),
       .destination = Destination::written,
       .done = 1},
      {.what = "gzip body cut every time",
       .script = gzip_cut,
       .file = text,
       .transfer_size = gz.size(),
       .ranges = resumed_then_fresh,
       .log = attempts(gzip_cut_error, 6),
       .part_after = any_length,
       .failed = 1},
      {.what = "xz copy reset mid-stream: the next attempt starts it over",
       .script =
           [&](std::size_t c) {
             return c == 0 ? test::RawReply::reset_mid_body(xz.size(), xz.substr(0, xz.size() / 2))
                           : whole(xz);
           },
       .file = text,
       .transfer_size = xz.size(),
       .part_before = 1000,
       .xz = true,
       .ranges = {"", ""},
       .log = attempts(reset, 1),
       .destination = Destination::written,
       .done = 1},
      {.what = "Content-Length longer than the file: fails before the body, then whole",
       .script =
           [&](std::size_t c) {
             return c == 0 ? test::RawReply::truncated_body(6000, body) : whole(body);
           },
       .file = body,
       .ranges = {"", ""},
       .log = attempts("размер 6000 вместо 5000", 1),
       .destination = Destination::written,
       .done = 1},
      {.what = "an HTML page with status 200 for a missing file: fails before its body, six times",
       .script = [&](std::size_t) { return whole(html); },
       .file = body,
       .ranges = repeated("", 6),
       .log = attempts("размер " + std::to_string(html.size()) + " вместо 5000", 6),
       .failed = 1},
      {.what = "Content-Length shorter than the file: fails before the body, then whole",
       .script =
           [&](std::size_t c) {
             return c == 0 ? test::RawReply::bytes(test::raw_head(200, 4990) + body) : whole(body);
           },
       .file = body,
       .ranges = {"", ""},
       .log = attempts("размер 4990 вместо 5000", 1),
       .destination = Destination::written,
       .done = 1},
      {.what = "Content-Length of the transfer size of another form: accepted",
       .script = [&](std::size_t) { return whole(body); },
       .file = body,
       .transfer_size = 2000,
       .ranges = {""},
       .destination = Destination::written,
       .done = 1},
      {.what = "a chunked body shorter than the file: the size check fails, six times",
       .script = [&](std::size_t) { return chunked(body.substr(0, 3000)); },
       .file = body,
       .ranges = repeated("", 6),
       .log = attempts("размер 3000 вместо 5000", 6),
       .failed = 1},
      {.what = "body longer than the file, resumed and fresh: refused, no part file, then whole",
       .script =
           [&](std::size_t c) {
             if (c == 0) return rest_from(longer, 1000);
             return c == 1 ? whole(longer) : whole(body);
           },
       .file = body,
       .part_before = 1000,
       .ranges = {"bytes=1000-", "", ""},
       .log = attempts("размер 5010 вместо 5000", 1),
       .destination = Destination::written,
       .done = 1},
      {.what = "a runaway body without a length: stopped at the file's size, no part file, then "
               "whole",
       .script =
           [&](std::size_t c) {
             if (c > 0) return whole(body);
             return test::RawReply::bytes("HTTP/1.1 200 X\r\n\r\n" + content(600 * 1024));
           },
       .file = body,
       .ranges = {"", ""},
       .log = attempts("размер больше 5000", 1),
       .destination = Destination::written,
       .done = 1},
      {.what = "a gzip bomb: stopped at the file's size, then whole",
       .script =
           [&](std::size_t c) { return c == 0 ? whole(gzip_bomb, gzip_header) : whole(body); },
       .file = body,
       .ranges = {"", ""},
       .log = attempts("размер больше 5000", 1),
       .destination = Destination::written,
       .done = 1},
      {.what = "endless bytes after a gzip member: stopped near the file's size, six times",
       .script =
           [&](std::size_t) {
             return test::RawReply::bytes("HTTP/1.1 200 X\r\n" + gzip_header + "\r\n" + gz +
                                          std::string(600 * 1024, 'j'));
           },
       .file = text,
       .transfer_size = gz.size(),
       .ranges = repeated("", 6),
       .log = attempts("ответ длиннее [0-9]+ байт", 6),
       .failed = 1},
      {.what = "gzip of bytes that do not compress, 4 % longer than the file: accepted",
       .script = [&](std::size_t) { return whole(noise_gz, gzip_header); },
       .file = noise,
       .ranges = {""},
       .destination = Destination::written,
       .done = 1},
      {.what = "a stored .gz file labelled gzip: decoded first, then asked for unencoded and kept "
               "as its own bytes",
       .script = [&](std::size_t) { return whole(gz, gzip_header); },
       .file = gz,
       .ranges = {"", ""},
       .encodings = {"gzip", "identity"},
       .destination = Destination::written,
       .done = 1},
      {.what = "an on-the-fly gzip body exactly as long as the file: decoded",
       .script = [&](std::size_t) { return whole(as_long.gz, gzip_header); },
       .file = as_long.file,
       .ranges = {""},
       .encodings = {"gzip"},
       .destination = Destination::written,
       .done = 1},
      {.what = "a damaged gzip body as long as the file: asked for unencoded in the same attempt",
       .script =
           [&](std::size_t c) {
             return c == 0 ? whole(damaged(as_long.gz), gzip_header) : whole(as_long.file);
           },
       .file = as_long.file,
       .ranges = {"", ""},
       .encodings = {"gzip", "identity"},
       .destination = Destination::written,
       .done = 1},
      {.what = "an xz bomb: the copy fails at the file's size, the plain file in the same attempt",
       .script = [&](std::size_t c) { return c == 0 ? whole(xz_bomb) : whole(body); },
       .file = body,
       .transfer_size = xz_bomb.size(),
       .xz = true,
       .ranges = {"", ""},
       .log = attempts("xz: размер больше 5000", 1),
       .destination = Destination::written,
       .done = 1},
      {.what =
           "an xz copy asking for a 3 GiB dictionary: refused, the plain file in the same attempt",
       .script = [&](std::size_t c) { return c == 0 ? whole(xz_huge_dictionary) : whole(text); },
       .file = text,
       .transfer_size = xz_huge_dictionary.size(),
       .xz = true,
       .ranges = {"", ""},
       .log = attempts("xz: memory usage limit reached: the xz stream needs more than 128 MiB", 1),
       .destination = Destination::written,
       .done = 1},
      {.what = "a missing xz copy: the plain file in the same attempt, and the next attempt too",
       .script =
           [&](std::size_t c) {
             if (c == 0) return test::RawReply::bytes(test::raw_head(404, 0));
             return c == 1 ? test::RawReply::bytes(test::raw_head(503, 4) + "busy") : whole(text);
           },
       .file = text,
       .transfer_size = xz.size(),
       .part_before = 1000,
       .xz = true,
       .ranges = {"", "", ""},
       .log = joined(attempts("xz: HTTP 404", 1), attempts("HTTP 503", 1)),
       .destination = Destination::written,
       .done = 1},
      {.what = "an HTML page in place of the xz copy: the plain file in the same attempt",
       .script = [&](std::size_t c) { return c == 0 ? whole(html) : whole(text); },
       .file = text,
       .transfer_size = xz.size(),
       .xz = true,
       .ranges = {"", ""},
       .log = attempts("xz: stream/file format not recognized", 1),
       .destination = Destination::written,
       .done = 1},
      {.what = "an xz copy a little longer than its xz_size says: used all the same",
       .script = [&](std::size_t) { return whole(xz); },
       .file = text,
       .transfer_size = xz.size() - 10,
       .xz = true,
       .ranges = {""},
       .destination = Destination::written,
       .done = 1},
      {.what = "429, then 200: asked again",
       .script =
           [&](std::size_t c) {
             return c == 0 ? test::RawReply::bytes(test::raw_head(429, 0)) : whole(body);
           },
       .file = body,
       .ranges = {"", ""},
       .log = attempts("HTTP 429", 1),
       .destination = Destination::written,
       .done = 1},
      {.what = "410: given up at once",
       .script = [&](std::size_t) { return test::RawReply::bytes(test::raw_head(410, 0)); },
       .file = body,
       .ranges = {""},
       .log = attempts("HTTP 410", 1),
       .failed = 1},
      {.what = "redirects without end: the attempt ends after the sixth request, the next is "
               "answered",
       .script =
           [&](std::size_t c) {
             if (c >= 6) return whole(body);
             return test::RawReply::bytes(
                 "HTTP/1.1 302 X\r\nLocation: /a.pak\r\nContent-Length: 0\r\n\r\n");
           },
       .file = body,
       .ranges = repeated("", 7),
       .log = attempts("сеть: Number of redirects hit maximum amount.*", 1),
       .destination = Destination::written,
       .done = 1},
      {.what = "a drip feed: cut by the low-speed limit, then resumed",
       .script =
           [&](std::size_t c) {
             if (c > 0) return whole(body);
             test::RawReply drip{{{test::raw_head(200, body.size()), 0ms}}};
             for (std::size_t i = 0; i < 40; ++i) drip.steps.push_back({body.substr(i, 1), 100ms});
             return drip;
           },
       .file = body,
       .ranges = {"", "bytes=[0-9]+-", ""},
       .log = attempts("Timeout was reached: Operation too slow\\..*", 1),
       .destination = Destination::written,
       .done = 1},
      {.what = "a folder in the destination's place: never replaced; fetched once, renaming tried "
               "six times",
       .script = [&](std::size_t) { return whole(large); },
       .file = large,
       .ranges = {""},
       .log = attempts(".+ \\(os error [0-9]+\\)", 6),
       .destination = Destination::folder,
       .part_after = large.size(),
       .failed = 1},
      {.what = "a folder in the destination's place, a small file: renaming tried six times",
       .script = [&](std::size_t) { return whole(body); },
       .file = body,
       .ranges = {""},
       .log = attempts(".+ \\(os error [0-9]+\\)", 6),
       .destination = Destination::folder,
       .part_after = 5000,
       .failed = 1},
  };
  for (const Row& row : rows) run_row(row);
}

// gzip bytes of `text` in which its first `plain_before_flush` bytes end on a sync flush, so that
// a body cut at `flush_end` decodes to exactly those bytes.
struct FlushedGzip {
  std::string bytes;
  // This is an offset into the compressed bytes, not into the text.
  std::size_t flush_end = 0;
};
FlushedGzip gzip_flushed_at(const std::string& text, std::size_t plain_before_flush) {
  // The zeroed struct matters: zlib reads the allocator fields during initialization, and null
  // there selects its own allocator.
  z_stream stream{};
  // windowBits 15 + 16: a gzip wrapper instead of zlib's.
  EXPECT_EQ(deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY),
            Z_OK);
  // The bound has to be asked for after the initialization, since it depends on the chosen
  // settings. It is meant for one pass that finishes the stream, so the 64 bytes leave room for
  // what the extra flush adds. The buffer does not grow later, and each call below relies on
  // having enough space.
  std::string out(deflateBound(&stream, static_cast<uLong>(text.size())) + 64, '\0');
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  FlushedGzip gz;
  const auto feed = [&](std::size_t from, std::size_t count, int flush) {
    // The input pointer of zlib is not const unless the library is configured so, though deflate
    // does not write through it.
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data() + from));
    stream.avail_in = static_cast<uInt>(count);
    // Both a normal return and the end of the stream are fine here, as the last call reports the
    // end.
    EXPECT_NE(deflate(&stream, flush), Z_STREAM_ERROR);
  };
  // A sync flush writes out everything taken in so far and ends on a byte boundary. The output
  // count read right after it is therefore the place where a cut loses none of the first part and
  // reveals nothing of the second.
  feed(0, plain_before_flush, Z_SYNC_FLUSH);
  gz.flush_end = stream.total_out;
  feed(plain_before_flush, text.size() - plain_before_flush, Z_FINISH);
  // The buffer was sized by an upper bound, so it is shortened to the bytes written. Otherwise the
  // Content-Length built from its size would be too large.
  out.resize(stream.total_out);
  deflateEnd(&stream);
  gz.bytes = std::move(out);
  return gz;
}

// A file fetched gzip-encoded and cut off is resumed as plain bytes, so the If-Range of the resume
// must name something the plain form shares: the servers' ETags of the two forms differ (Apache
// and lighttpd add "-gzip", nginx makes the encoded one weak), their Last-Modified does not.
TEST(DownloadFaults, GzipCutOffResumesAsPlainBytes) {
  const std::string text = compressible();
  const FlushedGzip gz = gzip_flushed_at(text, 3000);
  const std::string date = "Last-Modified: Mon, 21 Dec 2026 10:00:00 GMT\r\n";
  const std::string later = "Last-Modified: Tue, 22 Dec 2026 10:00:00 GMT\r\n";
  // The gzip answer with `headers`, cut off after the first 3000 bytes' worth.
  const auto cut_gzip = [&](const std::string& headers) {
    // The head announces the whole gzip body, but the bytes stop at the flush, so the decoder has
    // given out exactly 3000 bytes when the connection is reset. That makes the resume offset a
    // fixed number, where the other gzip rows can only expect some digits.
    return test::RawReply{
        {{test::raw_head(200, gz.bytes.size(), "Content-Encoding: gzip\r\n" + headers) +
              gz.bytes.substr(0, gz.flush_end),
          100ms}},
        test::RawReply::End::reset};
  };
  const auto rest = [&](const std::string& headers) {
    // The server answers 206 even when its headers name a different version, as if it ignored
    // If-Range. The client has to notice the difference itself and must not append these bytes.
    return test::RawReply::bytes(
        test::raw_head(206, text.size() - 3000,
                       "Content-Range: bytes 3000-4999/5000\r\n" + headers) +
        text.substr(3000));
  };
  struct Case {
    const char* what;
    std::string first_headers, resume_headers;
    // Two entries mean that the rest was accepted. A third, empty one means that the 206 was
    // refused and the file fetched from its start, within the same attempt, since the log of every
    // case has just one line.
    std::vector<std::string> ranges;
  };
  const Case cases[] = {
      {"Apache: the encoded form's ETag has -gzip; the date matches",
       "ETag: \"5-gzip\"\r\n" + date,
       "ETag: \"5\"\r\n" + date,
       {"", "bytes=3000-"}},
      {"nginx: the encoded form's ETag is weak; the date matches",
       "ETag: W/\"5\"\r\n" + date,
       "ETag: \"5\"\r\n" + date,
       {"", "bytes=3000-"}},
      {"the rest comes from a newer file: started over",
       "ETag: \"5-gzip\"\r\n" + date,
       "ETag: \"6\"\r\n" + later,
       {"", "bytes=3000-", ""}},
      {"no date: the encoded form's ETag is all there is, and the plain one differs",
       "ETag: \"5-gzip\"\r\n",
       "ETag: \"5\"\r\n",
       {"", "bytes=3000-", ""}},
  };
  for (const Case& c : cases) {
    // The transfer size is left at its default, the 5000 bytes of the plain file, although the
    // gzip answer announces its encoded length. The expected log has no complaint about that. The
    // script borrows the case and the helpers by reference, which is fine because the server using
    // it is a local of run_row and is gone when the call returns.
    run_row({.what = c.what,
             .script =
                 [&](std::size_t connection) {
                   if (connection == 0) return cut_gzip(c.first_headers);
                   if (connection == 1) return rest(c.resume_headers);
                   return whole(text);
                 },
             .file = text,
             .ranges = c.ranges,
             .log = attempts(reset, 1),
             .destination = Destination::written,
             .done = 1});
  }
}

// The part file cannot grow: a full disk or a quota, played by a file size limit in a forked copy.
TEST(DownloadFaults, PartFileThatCannotGrow) {
  if (!test::child_processes_supported())
    GTEST_SKIP() << "no file size limit for a child process on this system";
  const std::string body = content();
  const std::string too_large = "File too large \\(os error 27\\)";
  std::vector<std::string> resumed_at_4096;
  for (int n = 2; n <= 6; ++n) resumed_at_4096.insert(resumed_at_4096.end(), {"bytes=4096-", ""});
  const struct {
    std::uint64_t limit;
    Row row;
  } rows[] = {
      {4096,
       {.what = "the part file stops at 4 KiB: kept, each attempt's resume answered whole",
        .script = [&](std::size_t) { return whole(body); },
        .file = body,
        .ranges = joined({""}, resumed_at_4096),
        .log = attempts(too_large, 6),
        .part_after = 4096,
        .failed = 1}},
      {0,
       {.what = "nothing can be written, the error log neither: six attempts all the same",
        .script = [&](std::size_t) { return whole(body); },
        .file = body,
        .ranges = repeated("", 6),
        .part_after = 0,
        .failed = 1}},
  };
  for (const auto& [limit, row] : rows) run_row(row, limit);
}

// A file where the client folder should be: the run goes on, every job fails in its own
// download before any request, and the error log, which lives in that folder, stays unwritten.
TEST(DownloadFaults, ClientFolderThatCannotBeMade) {
  test::TestServer server;
  test::TempDir dir;
  const fs::path client = dir / "client";
  test::write_file(client, "not a folder");
  server.serve_bytes("/f", content());
  server.reply(
      "/manifest.json",
      {200,
       {},
       R"({"version":"3","files":[{"path":"a.pak","size":5000,"url":")" + server.url("/f") +
           R"("},{"path":"data/b.pak","size":5000,"url":")" + server.url("/f") + R"("}]})"});
  UpdateRunOptions options;
  options.tick_interval = 20ms;
  options.retry_wait_unit = 1ms;
  options.agent = test::fast_agent(300ms);
  auto [tx, rx] = make_channel<UpdateEvent>();
  testing::internal::CaptureStderr();
  run_update(server.url("/manifest.json"), std::nullopt, client, tx, RepaintHandle(), options);
  const std::string diagnostics = testing::internal::GetCapturedStderr();
  std::optional<UpdateEvent> last;
  while (auto event = rx.try_receive()) last = std::move(event);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, UpdateEvent(update_event::Done{{"3", std::nullopt, 0, 2}}));
  EXPECT_EQ(server.request_count("/f"), 0u);
  EXPECT_EQ(test::read_file(client), "not a folder");
  // A local failure is tried again like any other: six attempts of each file and the give-up line.
  EXPECT_EQ(std::count(diagnostics.begin(), diagnostics.end(), '\n'), 14) << diagnostics;
}

}  // namespace
}  // namespace kw
