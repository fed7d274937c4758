// The update run end to end against the in-process server: the messages in order, the progress
// line, how the two manifests combine, and how many downloads run at once.
#include "updater/update_run.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.hpp"
#include "support/counting_repaint.hpp"
#include "support/error_log_lines.hpp"
#include "support/fast_agent.hpp"
#include "support/test_server.hpp"
#include "support/testdata.hpp"
#include "updater/error_log.hpp"

namespace kw {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Events as texts, so that a failed comparison prints the whole sequence readably. A status line
// sent while the downloads run reads "Download", every other one "Status".
std::string describe(const UpdateEvent& event) {
  // std::visit needs an overload here for each alternative of UpdateEvent, so an event type added
  // to the variant stops this file from compiling until it gets a text of its own.
  struct Visitor {
    std::string operator()(const update_event::Status& e) const {
      return (e.phase == RunPhase::downloading ? "Download " : "Status ") + e.text;
    }
    std::string operator()(const update_event::Progress& e) const {
      // std::to_string writes six decimals and substr cuts them without rounding: 5000 of 5010
      // bytes is 0.998004 and reads "0.99". "1.00" therefore appears only once the fraction has
      // really reached 1.
      return "Progress " + std::to_string(e.fraction).substr(0, 4);
    }
    std::string operator()(const update_event::Failed& e) const { return "Failed " + e.text; }
    std::string operator()(const update_event::Done& e) const {
      const UpdateSummary& s = e.summary;
      // A version the run did not learn reads "(none)", so an absent one can't be mistaken for an
      // empty string in a comparison.
      return "Done version=" + s.version.value_or("(none)") +
             " patch=" + s.patch.value_or("(none)") + " updated=" + std::to_string(s.updated) +
             " failed=" + std::to_string(s.failed);
    }
  };
  return std::visit(Visitor{}, event);
}

// Short intervals keep the tests quick: a 20 ms tick lets a download held for 100 ms or more span
// several ticks, and a retry unit of 1 ms makes repeated attempts cost next to nothing.
// UpdateRunDefaults checks the values that are replaced here.
UpdateRunOptions test_options() {
  UpdateRunOptions options;
  options.tick_interval = 20ms;
  options.retry_wait_unit = 1ms;
  options.agent = test::fast_agent();
  return options;
}

struct RunResult {
  std::vector<std::string> events;
  int repaints = 0;
};

// Runs the update on the calling thread and reads the queue only after run_update has returned. By
// then the whole sequence is waiting, so the first empty try_receive marks its end and no time-out
// is needed. Tests that need other options, or that must read events while the run is going, call
// run_update themselves.
RunResult run(const std::string& manifest_url, const std::optional<std::string>& patch_url,
              const fs::path& client_dir) {
  auto [tx, rx] = make_channel<UpdateEvent>();
  auto repaint = std::make_shared<test::CountingRepaint>();
  run_update(manifest_url, patch_url, client_dir, tx, RepaintHandle(repaint), test_options());
  RunResult result;
  while (auto event = rx.try_receive()) result.events.push_back(describe(*event));
  result.repaints = repaint->total;
  return result;
}

// The events from the first progress tick on: what the downloads add between verification and
// the final Progress 1 and Done.
std::vector<std::string> ticks(const std::vector<std::string>& events,
                               std::size_t verification_end) {
  // A run that ended early has no closing pair to cut off; without this check the two iterators
  // below could cross. With verification_end 6 and ten events the result is events 6 and 7.
  if (events.size() < verification_end + 2) return {};
  return {events.begin() + static_cast<std::ptrdiff_t>(verification_end), events.end() - 2};
}

// The opening pair the expected sequences below are built on. A run whose client manifest fails
// sends it as well, before Failed.
const std::vector<std::string> start = {"Status Проверка обновлений…", "Progress 0.00"};

// The first list is taken by value, so the shared opening pair stays unchanged when a test extends
// it.
std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The other tests shorten the tick and the retry wait, so a changed default would go unnoticed
// without this one. The time-outs are compared with a default HttpSettings instead of numbers,
// which ties the update's agent to the general HTTP defaults.
TEST(UpdateRunDefaults, ProductValues) {
  const UpdateRunOptions options;
  EXPECT_EQ(options.tick_interval, 600ms);
  EXPECT_EQ(options.retry_wait_unit, 400ms);
  EXPECT_EQ(options.agent.connect_timeout, HttpSettings{}.connect_timeout);
  EXPECT_EQ(options.agent.read_timeout, HttpSettings{}.read_timeout);
  EXPECT_EQ(max_download_workers, 4u);
}

// Checks both halves of the ordering: descending size, and input order among equals. The 9s give
// b, e, the 5s give a, c, f, and the 0 gives d, hence "beacfd". A sort that is not stable could
// return e before b and still be descending.
TEST(UpdateRunOrder, LargestFirstAndStable) {
  std::vector<DownloadJob> jobs;
  const std::pair<const char*, std::uint64_t> input[] = {{"a", 5}, {"b", 9}, {"c", 5},
                                                         {"d", 0}, {"e", 9}, {"f", 5}};
  for (const auto& [path, size] : input) {
    DownloadJob& job = jobs.emplace_back();
    job.path = path;
    job.size = size;
  }
  sort_largest_first(jobs);
  std::string order;
  for (const DownloadJob& job : jobs) order += job.path;
  EXPECT_EQ(order, "beacfd");
}

// Each file on disk already has the length its entry gives, so no job is made and the addresses in
// the entries don't matter: b.dat's "/x" is not requested. With two manifests each one fills half
// of the verification progress, which is why 0.50 comes between the two status lines.
TEST(UpdateRun, EverythingCurrent) {
  test::TestServer server;
  test::TempDir dir;
  test::write_file(dir / "a.dat", "abc");
  test::write_file(dir / "b.dat", "de");
  test::write_file(dir / "c.dat", "f");
  server.reply(
      "/manifest.json",
      {200,
       {},
       R"({"version":"1.0","files":[{"path":"a.dat","size":3},{"path":"b.dat","size":2,"url":"/x"}]})"});
  server.reply("/patch.json", {200, {}, R"({"version":"p1","files":[{"path":"c.dat","size":1}]})"});
  const RunResult result = run(server.url("/manifest.json"), server.url("/patch.json"), dir.path());
  const std::vector<std::string> expected =
      joined(start, {"Status Проверка файлов… 2/2", "Progress 0.50", "Status Проверка файлов… 1/1",
                     "Progress 1.00", "Done version=1.0 patch=p1 updated=0 failed=0"});
  EXPECT_EQ(result.events, expected);
  EXPECT_EQ(server.request_count(), 2u);  // the two manifests only
}

// An object without "files" counts as a manifest with no entries, not as an error. No file-check
// status is sent for an empty list, but each manifest still moves the progress by its half.
TEST(UpdateRun, ManifestsWithoutEntries) {
  test::TestServer server;
  test::TempDir dir;
  server.reply("/manifest.json", {200, {}, "{}"});
  server.reply("/patch.json", {200, {}, R"({"version":"p"})"});
  EXPECT_EQ(run(server.url("/manifest.json"), server.url("/patch.json"), dir.path()).events,
            joined(start, {"Progress 0.50", "Progress 1.00",
                           "Done version=(none) patch=p updated=0 failed=0"}));
}

// A client manifest that can't be fetched or read ends the run: the opening pair, one Failed and
// no Done. The patch manifest is not requested at all, since there is nothing to lay it over.
TEST(UpdateRun, ClientManifestFailure) {
  struct Case {
    const char* what;
    test::Reply reply;
    std::regex failed;
  };
  // The HTTP failure is matched in full. For the unreadable manifest only the prefix is fixed and
  // ".+" accepts whatever detail follows, so the parser's wording can change without breaking the
  // test.
  const Case cases[] = {
      {"404", {404, {}, ""}, std::regex("Failed HTTP 404")},
      {"not JSON", {200, {}, "<html>"}, std::regex("Failed манифест: .+")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TestServer server;
    test::TempDir dir;
    server.reply("/manifest.json", c.reply);
    server.reply("/patch.json", {200, {}, "{}"});
    const RunResult result =
        run(server.url("/manifest.json"), server.url("/patch.json"), dir.path());
    // Stops the test here on a wrong count, because the lines below index the third event.
    ASSERT_EQ(result.events.size(), 3u);
    EXPECT_EQ(std::vector(result.events.begin(), result.events.begin() + 2), start);
    EXPECT_TRUE(std::regex_match(result.events[2], c.failed)) << result.events[2];
    EXPECT_EQ(server.request_count("/patch.json"), 0u);
  }
}

// Losing the patch manifest is not fatal: the run goes on with the client manifest alone, reports
// patch=(none) and leaves one diagnostic on stderr. Verification goes straight to 1.00 with no
// stop at 0.50, so the run must already know that the patch is missing when it divides the
// progress.
TEST(UpdateRun, PatchManifestUnavailable) {
  test::TestServer server;
  test::TempDir dir;
  server.reply("/manifest.json", {200, {}, R"({"version":"1.0","files":[]})"});
  testing::internal::CaptureStderr();
  const std::string patch_url = test::refused_url("/patch.json");
  const RunResult result = run(server.url("/manifest.json"), patch_url, dir.path());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.events,
            joined(start, {"Progress 1.00", "Done version=1.0 patch=(none) updated=0 failed=0"}));
  EXPECT_TRUE(err.starts_with("patch manifest unavailable: сеть: ")) << err;
  EXPECT_TRUE(err.ends_with("\n")) << err;
  EXPECT_FALSE(fs::exists(error_log_path(dir.path())));  // the error log is for downloads
}

// Here the patch manifest arrives and is valid JSON, but "files" is null, which is refused,
// whereas a missing "files" is accepted. The outcome is the same as for an unreachable patch: a
// line on stderr, a normal Done and no error log.
TEST(UpdateRun, UnreadablePatchManifestIsNotLogged) {
  test::TestServer server;
  test::TempDir dir;
  server.reply("/manifest.json", {200, {}, R"({"version":"1.0","files":[]})"});
  server.reply("/patch.json", {200, {}, R"({"files":null})"});
  testing::internal::CaptureStderr();
  const RunResult result = run(server.url("/manifest.json"), server.url("/patch.json"), dir.path());
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(result.events,
            joined(start, {"Progress 1.00", "Done version=1.0 patch=(none) updated=0 failed=0"}));
  EXPECT_TRUE(err.starts_with("patch manifest unavailable: манифест: ")) << err;
  EXPECT_FALSE(fs::exists(error_log_path(dir.path())));
}

// A path that is not acceptable is passed over in silence: the rest is fetched, nothing is
// logged, and the run counts as a full success, so the versions are recorded.
TEST(UpdateRun, RejectedPathsArePassedOverSilently) {
  test::TestServer server;
  test::TempDir dir;
  server.serve_bytes("/a", "abc");
  // The first entry would leave the client folder and the last names a drive; only a.dat between
  // them can be written. The first also points at "/a", so the single request counted below shows
  // that one download was made for that address, not two.
  server.reply("/manifest.json",
               {200,
                {},
                R"({"version":"1.0","files":[{"path":"../x","size":3,"url":"/a"},)"
                R"({"path":"a.dat","size":3,"url":")" +
                    server.url("/a") + R"("},{"path":"C:x","size":3}]})"});
  testing::internal::CaptureStderr();
  const RunResult result = run(server.url("/manifest.json"), std::nullopt, dir.path());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_FALSE(result.events.empty());
  // Refused entries still count as checked, so the total is the manifest's three entries although
  // one file is fetched.
  EXPECT_EQ(result.events[2], "Status Проверка файлов… 3/3");
  EXPECT_EQ(result.events.back(), "Done version=1.0 patch=(none) updated=1 failed=0");
  EXPECT_EQ(test::read_file(dir / "a.dat"), "abc");
  EXPECT_EQ(server.request_count("/a"), 1u);
  EXPECT_FALSE(fs::exists(error_log_path(dir.path())));
}

// Having no patch address is a normal setup, not a failure: the events equal those of an
// unavailable patch manifest, but stderr must stay empty.
TEST(UpdateRun, NoPatchAddress) {
  test::TestServer server;
  test::TempDir dir;
  server.reply("/manifest.json", {200, {}, R"({"version":"1.0"})"});
  testing::internal::CaptureStderr();
  const RunResult result = run(server.url("/manifest.json"), std::nullopt, dir.path());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(result.events,
            joined(start, {"Progress 1.00", "Done version=1.0 patch=(none) updated=0 failed=0"}));
}

// Follows one run through both manifests with a success from each and one file that is given up.
// The job sizes add up to 3000 + 10 + 2000 = 5010 bytes, the total behind the figures in the
// progress lines, while Done counts two files updated and one failed.
TEST(UpdateRun, DownloadsWithProgressLines) {
  test::TestServer server;
  test::TempDir dir;
  const fs::path client = dir / "new" / "client";  // created by the run
  server.serve_bytes("/a", std::string(3000, 'a'));
  server.serve_bytes("/b", std::string(2000, 'b'));
  server.reply("/gone", {404, {}, ""});
  server.reply("/manifest.json", {200,
                                  {},
                                  R"({"version":"2","files":[
      {"path":"a.dat","size":3000,"url":")" +
                                      server.url("/a") + R"("},
      {"path":"gone.dat","size":10,"url":")" +
                                      server.url("/gone") + R"("}]})"});
  server.reply("/patch.json", {200,
                               {},
                               R"({"version":"p2","files":[
      {"path":"data/b.dat","size":2000,"url":")" +
                                   server.url("/b") + R"("}]})"});
  const RunResult result = run(server.url("/manifest.json"), server.url("/patch.json"), client);

  EXPECT_EQ(test::read_file(client / "a.dat"), std::string(3000, 'a'));
  EXPECT_EQ(test::read_file(client / "data" / "b.dat"), std::string(2000, 'b'));
  const std::vector<std::string> verification =
      joined(start, {"Status Проверка файлов… 2/2", "Progress 0.50", "Status Проверка файлов… 1/1",
                     "Progress 1.00"});
  // There must be more than the verification events plus the closing pair, otherwise no tick was
  // sent and the checks below would have nothing to look at.
  ASSERT_GT(result.events.size(), verification.size() + 2);
  EXPECT_EQ(std::vector(result.events.begin(), result.events.begin() + 6), verification);
  EXPECT_EQ(result.events[result.events.size() - 2], "Progress 1.00");
  EXPECT_EQ(result.events.back(), "Done version=2 patch=p2 updated=2 failed=1");

  // Ticks: Progress then Status, the running lines with a speed, the last one without.
  const std::vector<std::string> tick_events = ticks(result.events, verification.size());
  ASSERT_GE(tick_events.size(), 2u);
  // Each tick adds exactly two events, so an odd count means that a Progress or a Status was lost
  // or that something else slipped in between.
  ASSERT_EQ(tick_events.size() % 2, 0u);
  // Speed and timing depend on the machine, so the pattern fixes the layout and the total only.
  // The part beginning with "~" is optional and may be absent from a running line.
  const std::regex running(R"(Download \d{1,3}% · \d+ КБ/5 КБ · \d+\.\d МБ/с( · ~.*)?)");
  // The bound i + 2 leaves out the last pair: that is the finished line, which carries no speed
  // and would not match the pattern.
  for (std::size_t i = 0; i + 2 < tick_events.size(); i += 2) {
    EXPECT_TRUE(tick_events[i].starts_with("Progress ")) << tick_events[i];
    EXPECT_TRUE(std::regex_match(tick_events[i + 1], running)) << tick_events[i + 1];
  }
  // 5 000 of 5 010 bytes: the 10 of the given-up file never arrived.
  EXPECT_EQ(tick_events[tick_events.size() - 2], "Progress 0.99");
  EXPECT_EQ(tick_events.back(), "Download 99% · 5 КБ/5 КБ");
  // A lower bound, not an exact count: at least one repaint is requested for each tick, and the
  // other events of the run may ask for more.
  EXPECT_GE(result.repaints, static_cast<int>(tick_events.size() / 2));
}

TEST(UpdateRun, EndsWithTheLastWorkerNotAtTheNextTick) {
  // Ticks ten minutes apart: only the workers' ends can bring the run to its last line and Done
  // in time. A run that slept out its tick would hold this test until ctest's time-out.
  test::TestServer server;
  test::TempDir dir;
  std::string files;
  // Six files of 1000 to 6000 bytes, more than the four workers, so some worker has to take a
  // second job. Together they are 21 000 bytes, the 21 КБ of the finished line.
  for (int i = 0; i < 6; ++i) {
    const std::string path = "/f" + std::to_string(i), size = std::to_string(1000 * (i + 1));
    server.serve_bytes(path, std::string(1000 * (i + 1), 'x'));
    files += std::string(i ? "," : "") + R"({"path":"f)" + std::to_string(i) + R"(","size":)" +
             size + R"(,"url":")" + server.url(path) + R"("})";
  }
  server.reply("/manifest.json", {200, {}, R"({"files":[)" + files + "]}"});
  auto [tx, rx] = make_channel<UpdateEvent>();
  UpdateRunOptions options = test_options();
  options.tick_interval = 10min;
  run_update(server.url("/manifest.json"), std::nullopt, dir.path(), tx, RepaintHandle(), options);
  std::vector<std::string> events;
  while (auto event = rx.try_receive()) events.push_back(describe(*event));

  EXPECT_EQ(events.back(), "Done version=(none) patch=(none) updated=6 failed=0");
  // The first tick right after the workers started (unless they had all ended already), then
  // the finished line; nothing in between.
  const std::vector<std::string> tick_events = ticks(events, 4);
  // Two events mean the finished line alone; four mean that the tick at the start was sent too.
  // More would show ticks that the ten-minute interval does not allow.
  ASSERT_TRUE(tick_events.size() == 2 || tick_events.size() == 4) << testing::PrintToString(events);
  EXPECT_EQ(tick_events.back(), "Download 100% · 21 КБ/21 КБ");
}

TEST(UpdateRun, ConnectionsKeptThroughACrossHostRedirect) {
  // Every file is named on one host and served by another, as behind a download mirror. Each
  // worker keeps its connection to both hosts: at most one per worker per host, however many
  // files there are.
  constexpr int files = 24;
  // Both servers run on this machine and differ in their port, which is enough for the client to
  // need a separate connection to each.
  test::TestServer origin, mirror;
  std::string entries;
  for (int i = 0; i < files; ++i) {
    const std::string path = "/f/" + std::to_string(i);
    mirror.serve_bytes(path, std::string(100 + i, 'm'));
    origin.redirect(path, mirror.url(path));
    entries += std::string(i ? "," : "") + R"({"path":"f)" + std::to_string(i) + R"(","size":)" +
               std::to_string(100 + i) + R"(,"url":")" + origin.url(path) + R"("})";
  }
  origin.reply("/manifest.json", {200, {}, R"({"files":[)" + entries + "]}"});
  test::TempDir dir;
  const RunResult result = run(origin.url("/manifest.json"), std::nullopt, dir.path());
  ASSERT_EQ(result.events.back(), "Done version=(none) patch=(none) updated=24 failed=0");

  // Counts connections by the client's port: requests sent over one kept connection share it,
  // while a connection opened beside it has another. The request count is checked as well, because
  // exactly one request per file on each server shows that nothing was skipped or fetched again.
  const auto connections = [&](const test::TestServer& server) {
    std::set<int> ports;
    std::size_t requests = 0;
    for (int i = 0; i < files; ++i)
      for (const test::Request& request : server.requests("/f/" + std::to_string(i))) {
        ports.insert(request.client_port);
        ++requests;
      }
    EXPECT_EQ(requests, static_cast<std::size_t>(files));
    return ports.size();
  };
  // Without reuse the 24 files could take up to 24 connections to each server. The bound is an
  // upper one, since a worker that finds no job left may open none.
  EXPECT_LE(connections(origin), max_download_workers);
  EXPECT_LE(connections(mirror), max_download_workers);
}

TEST(UpdateRun, FileComesOverTheConnectionTheManifestsCameOver) {
  // The run's manifests and its downloads share one agent: a client of one file costs one
  // connection, not one for the manifests and another for the file.
  for (const bool with_patch : {false, true}) {
    SCOPED_TRACE(with_patch ? "with a patch manifest" : "client manifest only");
    test::TestServer server;
    server.serve_bytes("/f", "file bytes");
    server.reply(
        "/manifest.json",
        {200, {}, R"({"files":[{"path":"a","size":10,"url":")" + server.url("/f") + R"("}]})"});
    server.reply("/patch.json", {200, {}, R"({"version":"p1","files":[]})"});
    test::TempDir dir;
    const auto patch = with_patch ? std::optional(server.url("/patch.json")) : std::nullopt;
    const RunResult result = run(server.url("/manifest.json"), patch, dir.path());
    ASSERT_EQ(result.events.back(), std::string("Done version=(none) patch=") +
                                        (with_patch ? "p1" : "(none)") + " updated=1 failed=0");
    std::set<int> ports;
    std::size_t requests = 0;
    for (const char* path : {"/manifest.json", "/patch.json", "/f"})
      for (const test::Request& request : server.requests(path)) {
        ports.insert(request.client_port);
        ++requests;
      }
    // Makes the port check below meaningful: all the expected requests were seen, three with a
    // patch manifest and two without, so a single port really means one shared connection.
    EXPECT_EQ(requests, with_patch ? 3u : 2u);
    EXPECT_EQ(ports.size(), 1u);
  }
}

// Entries without a size add nothing to the total, which leaves 0 to divide by. The fraction then
// stays at 0.00 to the end of the downloads while the percentage in the text reads 100, and the
// run still counts both files as updated.
TEST(UpdateRun, JobsWithoutSizeShowTotalZero) {
  test::TestServer server;
  test::TempDir dir;
  // Held answers: the first tick comes while the workers still wait for them.
  server.handle("/f", [](const test::Request&) {
    // Five times the 20 ms tick, so the first line is sent before any body byte has arrived and
    // its speed is 0.0.
    std::this_thread::sleep_for(100ms);
    return test::Reply{200, {}, "data"};
  });
  server.reply("/manifest.json", {200,
                                  {},
                                  R"({"files":[{"path":"a","url":")" + server.url("/f") +
                                      R"("},{"path":"b","url":")" + server.url("/f") + R"("}]})"});
  const RunResult result = run(server.url("/manifest.json"), std::nullopt, dir.path());
  const std::vector<std::string> tick_events = ticks(result.events, 4);
  // At least one running pair and the finished pair; with only two events the first and the last
  // checks would look at the same tick.
  ASSERT_GE(tick_events.size(), 4u);
  EXPECT_EQ(tick_events[0], "Progress 0.00");
  EXPECT_EQ(tick_events[1], "Download 100% · 0 КБ/0 КБ · 0.0 МБ/с");
  EXPECT_EQ(tick_events[tick_events.size() - 2], "Progress 0.00");
  EXPECT_EQ(tick_events.back(), "Download 100% · 0 КБ/0 КБ");
  EXPECT_EQ(result.events.back(), "Done version=(none) patch=(none) updated=2 failed=0");
}

// The two manifests write one file with different separators and letter case, and the patch entry
// must win: the client's copy is not requested, and the file is written under the patch's
// spelling. This holds on every platform, whereas the job list in OneJobPerFile merges names that
// differ in case on Windows only.
TEST(UpdateRun, PatchEntryStandsInForTheClientEntry) {
  test::TestServer server;
  test::TempDir dir;
  server.serve_bytes("/client/l2", "old!!");
  server.serve_bytes("/patch/l2", "patch!");
  server.reply("/manifest.json",
               {200,
                {},
                R"({"version":"1","files":[{"path":"system\\l2.exe","size":5,"url":")" +
                    server.url("/client/l2") + R"("}]})"});
  server.reply("/patch.json",
               {200,
                {},
                R"({"version":"p","files":[{"path":"System/L2.EXE","size":6,"url":")" +
                    server.url("/patch/l2") + R"("}]})"});
  const RunResult result = run(server.url("/manifest.json"), server.url("/patch.json"), dir.path());
  EXPECT_EQ(server.request_count("/client/l2"), 0u);
  EXPECT_EQ(server.request_count("/patch/l2"), 1u);
  EXPECT_EQ(test::read_file(dir / "System" / "L2.EXE"), "patch!");
  ASSERT_GE(result.events.size(), 3u);
  EXPECT_EQ(result.events[2], "Status Проверка файлов… 1/1");  // the passed-over entry still counts
  EXPECT_EQ(result.events.back(), "Done version=1 patch=p updated=1 failed=0");
}

TEST(UpdateRun, AtMostFourDownloadsAtOnceLargestFirst) {
  // More jobs than workers, fewer, and a single one: the expected peaks are 4, 3 and 1.
  for (std::size_t jobs : {std::size_t{7}, std::size_t{3}, std::size_t{1}}) {
    test::TestServer server;
    test::TempDir dir;
    std::atomic<int> in_flight{0}, peak{0};
    // Each answer is held, so that every worker running has a request open at the same time.
    server.handle("/f", [&](const test::Request& request) {
      const int now = ++in_flight;
      // Raises the peak to now unless it is already as high. A failed exchange reloads seen with
      // the current peak, so the loop tries again or stops: with now 3 and a peak of 2 it stores
      // 3, but if another handler has stored 4 meanwhile, it ends and keeps the 4.
      for (int seen = peak.load(); now > seen && !peak.compare_exchange_weak(seen, now);) {}
      std::this_thread::sleep_for(150ms);
      --in_flight;
      const std::string target = request.target;
      // The body length is read from the request's own query, so "/f?size=3000" answers with 3000
      // bytes and each file agrees with the size in its manifest entry.
      return test::Reply{
          200, {}, std::string(std::stoul(target.substr(target.find('=') + 1)), 'x')};
    });
    std::string files;
    for (std::size_t i = 0; i < jobs; ++i) {
      const std::string size = std::to_string(1000 * (i + 1));
      files += std::string(i ? "," : "") + R"({"path":"f)" + std::to_string(i) + R"(","size":)" +
               size + R"(,"url":")" + server.url("/f?size=" + size) + R"("})";
    }
    server.reply("/manifest.json", {200, {}, R"({"files":[)" + files + "]}"});
    const RunResult result = run(server.url("/manifest.json"), std::nullopt, dir.path());
    EXPECT_EQ(peak.load(), static_cast<int>(std::min<std::size_t>(jobs, 4))) << jobs << " jobs";
    EXPECT_EQ(result.events.back(),
              "Done version=(none) patch=(none) updated=" + std::to_string(jobs) + " failed=0")
        << jobs << " jobs";
    // The first requests are for the largest files.
    const auto requests = server.requests("/f");
    ASSERT_EQ(requests.size(), jobs);
    // Only the first batch has a known membership: the workers start together and their requests
    // may arrive in any order, so both lists are sorted before they are compared. For seven jobs
    // the batch is the files of 4000 to 7000 bytes.
    const std::size_t first = std::min<std::size_t>(jobs, 4);
    std::vector<std::string> started;
    for (std::size_t i = 0; i < first; ++i) started.push_back(requests[i].target);
    std::sort(started.begin(), started.end());
    std::vector<std::string> largest;
    for (std::size_t i = jobs - first; i < jobs; ++i)
      largest.push_back("/f?size=" + std::to_string(1000 * (i + 1)));
    std::sort(largest.begin(), largest.end());
    EXPECT_EQ(started, largest) << jobs << " jobs";
  }
}

// Entries naming one file become one job, the last one: a patch entry over the client
// manifest's, a later entry of one manifest over an earlier one.
TEST(UpdateRunJobs, OneJobPerFile) {
  // Names that differ only in case are one file on Windows and two elsewhere, so that row has two
  // answers. The separator rows expect the same result on all platforms.
  constexpr bool windows = platform::is_windows;
  struct Case {
    std::vector<const char*> paths;
    std::vector<const char*> kept;
  };
  const Case cases[] = {
      {{"a/b", "./a/b"}, {"./a/b"}},
      {{"a\\b", "a//b/", "c"}, {"a//b/", "c"}},
      {{"A.DAT", "a.dat"},
       windows ? std::vector<const char*>{"a.dat"} : std::vector<const char*>{"A.DAT", "a.dat"}},
      {{"../x", "../x"}, {"../x", "../x"}},  // no file: each is refused and counted on its own
      {{"x", "y"}, {"x", "y"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.paths[0] + std::string(" ") + c.paths[1]);
    std::vector<DownloadJob> jobs;
    // Sizes 1, 10, 100 make the returned total show which entries survived. In the second row the
    // kept jobs give 10 + 100 = 110; keeping the earlier duplicate instead would give 101.
    std::uint64_t size = 1;
    for (const char* path : c.paths) {
      DownloadJob& job = jobs.emplace_back();
      job.path = path;
      job.transfer_size = size;
      size *= 10;
    }
    // The list is reduced in place and the return value is the sum of transfer_size over the jobs
    // that remain, so a dropped duplicate must not be left in the total.
    const std::uint64_t total = keep_one_job_per_file(jobs);
    std::vector<std::string> kept, expected(c.kept.begin(), c.kept.end());
    std::uint64_t expected_total = 0;
    for (const DownloadJob& job : jobs) {
      kept.push_back(job.path);
      expected_total += job.transfer_size;
    }
    EXPECT_EQ(kept, expected);
    EXPECT_EQ(total, expected_total);
  }
}

// The same rule through a whole run: both spellings lead to data/a.pak, the later entry is fetched
// and the earlier address is not asked for. Two jobs for one path could have two workers writing
// the same destination at once.
TEST(UpdateRun, TwoEntriesForOneFileWriteItOnce) {
  test::TestServer server;
  test::TempDir dir;
  server.serve_bytes("/one", "first");
  server.serve_bytes("/two", "second");
  server.reply("/manifest.json",
               {200,
                {},
                R"({"files":[{"path":"data/a.pak","url":")" + server.url("/one") +
                    R"("},{"path":"./data//a.pak","url":")" + server.url("/two") + R"("}]})"});
  const RunResult result = run(server.url("/manifest.json"), std::nullopt, dir.path());
  EXPECT_EQ(server.request_count("/one"), 0u);
  EXPECT_EQ(test::read_file(dir / "data" / "a.pak"), "second");
  EXPECT_EQ(result.events.back(), "Done version=(none) patch=(none) updated=1 failed=0");
}

// A second run on a client folder another run holds: kwpack's kind ends at once with Failed;
// the launcher's kind says it waits, and goes on once the other run is over.
TEST(UpdateRun, SecondRunOnOneFolder) {
  test::TestServer server;
  test::TempDir dir;
  server.serve_bytes("/f", "content");
  server.reply(
      "/manifest.json",
      {200, {}, R"({"files":[{"path":"a.dat","size":7,"url":")" + server.url("/f") + R"("}]})"});
  // The folder for the lock file does not exist in a fresh client directory, so it is made before
  // the lock is taken.
  fs::create_directories(update_lock_path(dir.path()).parent_path());
  // The test itself plays the other run by holding the same lock that run_update takes. Success
  // has two levels: the outer result says the attempt worked, the inner value that the lock was
  // obtained.
  auto held = platform::FileLock::acquire(dir.path(), update_lock_path(dir.path()),
                                          platform::FileLock::Wait::no);
  ASSERT_TRUE(held && *held);

  {
    auto [tx, rx] = make_channel<UpdateEvent>();
    UpdateRunOptions options = test_options();
    options.wait_for_other_run = false;
    run_update(server.url("/manifest.json"), std::nullopt, dir.path(), tx, RepaintHandle(),
               options);
    std::vector<std::string> events;
    while (auto event = rx.try_receive()) events.push_back(describe(*event));
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().starts_with("Failed another update run holds the client folder"))
        << events.back();
    EXPECT_EQ(server.request_count("/f"), 0u);
  }

  auto [tx, rx] = make_channel<UpdateEvent>();
  // The run has to be on its own thread, because it blocks until the lock is released and it is
  // this thread that releases it. The sender moves into the thread; the receiver stays here.
  std::thread second([&, tx = std::move(tx)] {
    run_update(server.url("/manifest.json"), std::nullopt, dir.path(), tx, RepaintHandle(),
               test_options());
  });
  // Waits (bounded) for the run to say that it waits; only then is the folder let go.
  std::vector<std::string> events;
  // Stops at the first waiting message, or after 4000 rounds of about a millisecond each when
  // nothing arrives, so a run that never reports waiting fails the check below and does not loop
  // forever.
  for (int i = 0; i < 4000 && (events.empty() || !events.back().starts_with("Status Ожидание"));
       ++i) {
    if (auto event = rx.try_receive())
      events.push_back(describe(*event));
    else
      std::this_thread::sleep_for(1ms);
  }
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), "Status Ожидание: эту папку клиента уже обновляет другой запуск…");
  // While the folder is held, the waiting run must not have started to download.
  EXPECT_EQ(server.request_count("/f"), 0u);
  // Lets the folder go. This has to come before join, since the second run would otherwise wait
  // for the lock while this thread waits for the run.
  held->reset();
  // After join the run can send nothing more, so draining the queue once gives the rest of its
  // events, with Done as the last.
  second.join();
  while (auto event = rx.try_receive()) events.push_back(describe(*event));
  EXPECT_EQ(events.back(), "Done version=(none) patch=(none) updated=1 failed=0");
  EXPECT_EQ(test::read_file(dir / "a.dat"), "content");
}

}  // namespace
}  // namespace kw
