// Mirrors: the way of one job through its servers (addresses, rests, bans), and whole update runs
// against several loopback servers, some of them dead, busy, lying or missing files.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/entries.hpp"
#include "support/error_log_lines.hpp"
#include "support/fast_agent.hpp"
#include "support/fixtures.hpp"
#include "support/test_server.hpp"
#include "support/testdata.hpp"
#include "updater/error_log.hpp"
#include "updater/manifest.hpp"
#include "updater/servers.hpp"
#include "updater/update_run.hpp"

namespace kw {
namespace {

using namespace std::chrono_literals;

DownloadJob job_at(std::string url, std::optional<std::string> xz_url = std::nullopt,
                   std::optional<std::string> delta_url = std::nullopt) {
  DownloadJob job;
  job.path = "f";
  job.url = std::move(url);
  job.xz_url = std::move(xz_url);
  if (delta_url) job.delta = DeltaRef{*delta_url, 1, {}};
  job.server_group = 0;
  return job;
}

// Servers at rest for the whole test: a failure is never forgiven by the clock here.
constexpr ServerRest long_rest{1h, 2h};

TEST(JobServers, EveryAddressBelowTheBaseGoesToTheChosenServer) {
  const std::vector<ServerGroup> groups = {{"http://a.example/c/", {"http://m.example/x//"}}};
  const struct {
    const char* what;
    DownloadJob job;
    bool mirrored;
  } cases[] = {
      {"plain", job_at("http://a.example/c/data/f"), true},
      {"plain and xz", job_at("http://a.example/c/data/f", "http://a.example/c/xz/f.xz"), true},
      {"a name that only begins like the base", job_at("http://a.example/cc/f"), false},
      {"the xz copy elsewhere", job_at("http://a.example/c/f", "http://b.example/f.xz"), false},
      {"plain and its block index",
       job_at("http://a.example/c/data/f", std::nullopt, "http://a.example/c/delta/f.idx"), true},
      {"the block index elsewhere",
       job_at("http://a.example/c/data/f", std::nullopt, "http://b.example/f.idx"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ServerPool pool(groups, long_rest);
    JobServers servers(&pool, c.job);
    std::set<std::string> urls, xz_urls, delta_urls;
    for (int i = 0; i < 2; ++i) {
      const AttemptAddresses& addresses = servers.next();
      urls.insert(addresses.url);
      if (addresses.xz_url) xz_urls.insert(*addresses.xz_url);
      if (addresses.delta_url) delta_urls.insert(*addresses.delta_url);
      EXPECT_EQ(servers.server().empty(), !c.mirrored);
      // Switching servers only where there is another one.
      EXPECT_EQ(servers.fail_over(ServerFault::unavailable), c.mirrored && i == 0);
    }
    if (!c.mirrored) {
      EXPECT_EQ(urls, std::set<std::string>{c.job.url});
      continue;
    }
    EXPECT_EQ(urls,
              (std::set<std::string>{"http://a.example/c/data/f", "http://m.example/x/data/f"}));
    if (c.job.xz_url) {
      EXPECT_EQ(xz_urls, (std::set<std::string>{"http://a.example/c/xz/f.xz",
                                                "http://m.example/x/xz/f.xz"}));
    }
    if (c.job.delta) {
      EXPECT_EQ(delta_urls, (std::set<std::string>{"http://a.example/c/delta/f.idx",
                                                   "http://m.example/x/delta/f.idx"}));
    }
  }
  // Without a pool, or outside every group, the job's own addresses.
  ServerPool pool(groups, long_rest);
  DownloadJob outside = job_at("http://a.example/c/f");
  JobServers alone(nullptr, outside);
  EXPECT_EQ(alone.next().url, outside.url);
  EXPECT_EQ(alone.next().delta_url, std::nullopt);
  EXPECT_FALSE(alone.fail_over(ServerFault::unavailable));
  outside.server_group = 1;
  JobServers other_group(&pool, outside);
  EXPECT_TRUE(other_group.server().empty());
}

// The servers the next attempts of fresh jobs go to, `after` a `fault` on the server the first
// one got.
std::vector<std::string> after_fault(ServerFault fault, ServerRest rest = long_rest,
                                     std::chrono::milliseconds after = 0ms) {
  ServerPool pool({{"http://a/c", {"http://m1/c", "http://m2/c"}}}, rest);
  const DownloadJob job = job_at("http://a/c/f");
  {
    JobServers first(&pool, job);
    first.next();
    first.fail_over(fault);
  }
  std::this_thread::sleep_for(after);
  std::vector<std::string> chosen;
  for (int i = 0; i < 3; ++i) {
    JobServers servers(&pool, job);
    servers.next();
    chosen.emplace_back(servers.server());
    servers.succeeded();
  }
  return chosen;
}

TEST(JobServers, AFailingServerRestsALyingOneIsNotUsedAgain) {
  using V = std::vector<std::string>;
  // Nothing wrong with the server: the base first, as always.
  EXPECT_EQ(after_fault(ServerFault::none), (V{"http://a/c", "http://a/c", "http://a/c"}));
  // The base lacks only that file.
  EXPECT_EQ(after_fault(ServerFault::missing), (V{"http://a/c", "http://a/c", "http://a/c"}));
  // The base rests, and is back once its rest is over; a ban stays.
  EXPECT_EQ(after_fault(ServerFault::unavailable),
            (V{"http://m1/c", "http://m1/c", "http://m1/c"}));
  EXPECT_EQ(after_fault(ServerFault::unavailable, {20ms, 40ms}, 60ms),
            (V{"http://a/c", "http://a/c", "http://a/c"}));
  EXPECT_EQ(after_fault(ServerFault::lied, {20ms, 40ms}, 60ms),
            (V{"http://m1/c", "http://m1/c", "http://m1/c"}));
}

TEST(JobServers, FailsOverWhileAnUntriedHealthyServerIsLeft) {
  ServerPool pool({{"http://a/c", {"http://m1/c", "http://m2/c"}}}, long_rest);
  const DownloadJob job = job_at("http://a/c/f");
  JobServers servers(&pool, job);
  std::vector<std::string> tried;
  std::vector<bool> switched;
  for (int i = 0; i < 5; ++i) {
    servers.next();
    tried.emplace_back(servers.server());
    switched.push_back(servers.fail_over(ServerFault::lied));
  }
  // Three servers, three free switches less the last; with all of them banned the base, as
  // without mirrors.
  EXPECT_EQ(tried, (std::vector<std::string>{"http://a/c", "http://m1/c", "http://m2/c",
                                             "http://a/c", "http://a/c"}));
  EXPECT_EQ(switched, (std::vector<bool>{true, true, false, false, false}));
  const std::vector<ServerReport> report = pool.report();
  ASSERT_EQ(report.size(), 3u);
  EXPECT_TRUE(report[0].banned && report[1].banned && report[2].banned);
  EXPECT_EQ(report[0].failures, 3u);
}

TEST(JobServers, ATransferFarSlowerThanAnotherServerWouldBeMovesThere) {
  ServerPool pool({{"http://a/c", {"http://m1/c"}}}, {1h, 2h, 20ms, 3});
  const DownloadJob job = job_at("http://a/c/f");
  // The base delivers a MiB at once: its pace is known.
  JobServers fast(&pool, job);
  fast.next();
  ASSERT_EQ(fast.server(), "http://a/c");
  EXPECT_TRUE(fast.on_bytes(1 << 20));
  // The next job goes to the mirror, not measured yet, which is slow.
  JobServers slow(&pool, job);
  slow.next();
  ASSERT_EQ(slow.server(), "http://m1/c");
  EXPECT_TRUE(slow.on_bytes(64 * 1024));  // too early to tell
  std::this_thread::sleep_for(40ms);
  EXPECT_FALSE(slow.on_bytes(64 * 1024));
  // The move costs the job no attempt: the base has not failed it.
  EXPECT_TRUE(slow.fail_over(ServerFault::unavailable));
  EXPECT_EQ(slow.next().url, "http://a/c/f");
  // With no other healthy server to go to (the mirror rests), a transfer goes on.
  JobServers again(&pool, job);
  again.next();
  std::this_thread::sleep_for(40ms);
  EXPECT_TRUE(again.on_bytes(1 << 20));
}

TEST(JobServers, GroupsOfAManifestWithoutMirrorsOrOnlyCopiesOfItsBase) {
  EXPECT_FALSE(server_group_of(std::nullopt, {"http://m/c"}));
  EXPECT_FALSE(server_group_of("", {"http://m/c"}));
  EXPECT_FALSE(server_group_of("http://a/c", {}));
  EXPECT_FALSE(server_group_of("http://a/c/", {"http://a/c", "http://a/c//"}));
  const auto group = server_group_of("http://a/c/", {"http://m/c/", "http://a/c", "http://m/c"});
  ASSERT_TRUE(group);
  EXPECT_EQ(group->base, "http://a/c");
  EXPECT_EQ(group->mirrors, std::vector<std::string>{"http://m/c"});
}

// ---- whole runs -------------------------------------------------------------------------------

// One release of eight files on several loopback servers. The first server added is the base and
// serves the manifest too.
class Release {
 public:
  enum class Kind { good, dead, busy, lying, missing };

  Release() {
    for (int i = 0; i < 8; ++i)
      files.push_back(
          {"data/f" + std::to_string(i) + ".pak", test::patterned_bytes(20000 + 3000 * i, 7 + i)});
  }

  // The base address of the server added.
  std::string add(Kind kind) {
    if (kind == Kind::dead) return test::refused_url("/c");
    auto& server = *servers.emplace_back(std::make_unique<test::TestServer>());
    for (const auto& [path, bytes] : files) {
      const std::string route = "/c/" + path;
      switch (kind) {
        case Kind::good:
          // A little slow, as over the internet: the workers' transfers overlap, so a file goes
          // to the server with fewer in flight and every mirror gets its turn.
          server.handle(route, [bytes = bytes](const test::Request&) {
            std::this_thread::sleep_for(20ms);
            return test::Reply{200, {}, bytes};
          });
          break;
        case Kind::busy:
          server.reply(route, {503, {}, "busy"});
          break;
        case Kind::lying: {
          std::string changed = bytes;
          changed[100] ^= 1;
          server.serve_bytes(route, changed);
          break;
        }
        case Kind::dead:
        case Kind::missing:
          break;
      }
    }
    return server.url("/c");
  }

  test::TestServer& base() { return *servers.front(); }

  std::size_t file_requests(const test::TestServer& server) const {
    std::size_t count = 0;
    for (const auto& [path, bytes] : files) count += server.request_count("/c/" + path);
    return count;
  }

  void publish(const std::vector<std::string>& mirrors, bool hashed = true) {
    Manifest manifest;
    manifest.version = "1";
    manifest.base_url = base().url("/c");
    manifest.hashed = hashed;
    manifest.mirrors = mirrors;
    for (const auto& [path, bytes] : files)
      manifest.files.push_back(test::hashed_entry(path, bytes));
    std::string text = *manifest_text(manifest);
    // kwpack never writes mirrors without digests; an operator's own tool might.
    if (!hashed && !mirrors.empty()) {
      std::string list;
      for (const std::string& mirror : mirrors)
        list += (list.empty() ? "\"" : ", \"") + mirror + "\"";
      text.replace(0, 1, "{\"mirrors\": [" + list + "],");
    }
    base().reply("/manifest.json", {200, {}, text});
  }

  UpdateSummary run(std::chrono::milliseconds retry_wait_unit = 1ms) {
    UpdateRunOptions options;
    options.tick_interval = 5ms;
    options.retry_wait_unit = retry_wait_unit;
    options.agent = test::fast_agent();
    options.server_rest = {1min, 2min};
    auto [tx, rx] = make_channel<UpdateEvent>();
    const auto start = std::chrono::steady_clock::now();
    run_update(base().url("/manifest.json"), std::nullopt, dir.path(), tx, RepaintHandle(),
               options);
    took = std::chrono::steady_clock::now() - start;
    UpdateSummary summary;
    summary.failed = 999;
    while (auto event = rx.try_receive())
      if (auto* done = std::get_if<update_event::Done>(&*event)) summary = done->summary;
    return summary;
  }

  bool all_files_in_place() const {
    for (const auto& [path, bytes] : files)
      if (test::read_file(dir / platform::path_from_utf8(path)) != bytes) return false;
    return true;
  }

  std::vector<std::string> log() const {
    return test::error_log_messages(error_log_path(dir.path()));
  }

  std::vector<std::pair<std::string, std::string>> files;
  std::vector<std::unique_ptr<test::TestServer>> servers;
  test::TempDir dir;
  std::chrono::steady_clock::duration took{};
};

TEST(Mirrors, FilesSpreadOverTheGoodServers) {
  Release release;
  release.add(Release::Kind::good);
  const std::string mirror = release.add(Release::Kind::good);
  release.publish({mirror});
  const UpdateSummary summary = release.run();
  EXPECT_EQ(summary.updated, 8u);
  EXPECT_EQ(summary.failed, 0u);
  EXPECT_TRUE(release.all_files_in_place());
  const std::size_t on_base = release.file_requests(*release.servers[0]);
  const std::size_t on_mirror = release.file_requests(*release.servers[1]);
  EXPECT_EQ(on_base + on_mirror, 8u);
  EXPECT_GE(on_base, 1u);
  EXPECT_GE(on_mirror, 1u);
  EXPECT_TRUE(release.log().empty());
}

TEST(Mirrors, DeadBusyLyingAndIncompleteMirrorsCostNoFileAndNoWait) {
  Release release;
  release.add(Release::Kind::good);
  const std::vector<std::string> bad = {
      release.add(Release::Kind::dead), release.add(Release::Kind::busy),
      release.add(Release::Kind::lying), release.add(Release::Kind::missing)};
  release.publish(bad);
  // A retry's wait would be seen: it is longer than the whole run may take.
  const UpdateSummary summary = release.run(10s);
  EXPECT_EQ(summary.updated, 8u);
  EXPECT_EQ(summary.failed, 0u);
  EXPECT_LT(release.took, 5s);
  EXPECT_TRUE(release.all_files_in_place());
  // Each bad mirror failed a job once or a few times (workers that chose it at the same moment),
  // each time on the job's first attempt, which then went on elsewhere.
  const std::vector<std::string> log = release.log();
  EXPECT_GE(log.size(), 4u);
  std::set<std::string> named;
  for (const std::string& line : log) {
    SCOPED_TRACE(line);
    const auto server = line.find("(попытка 1/6, ");
    ASSERT_NE(server, std::string::npos);
    named.insert(line.substr(server + 21, line.size() - server - 22));
  }
  EXPECT_EQ(named, std::set<std::string>(bad.begin(), bad.end()));
  // The dead, busy and lying ones rest or are banned after their first failures; the incomplete
  // one is asked on (a 404 says nothing about its other files), each time at no cost.
  for (std::size_t i = 1; i + 1 < release.servers.size(); ++i)
    EXPECT_LE(release.file_requests(*release.servers[i]), 4u);
}

TEST(Mirrors, AFileEveryServerFailsTakesItsSixAttempts) {
  Release release;
  release.add(Release::Kind::good);
  const std::string mirror = release.add(Release::Kind::good);
  const std::string broken = release.files[0].first;
  for (auto& server : release.servers) server->reply("/c/" + broken, {503, {}, "busy"});
  release.publish({mirror});
  const UpdateSummary summary = release.run();
  EXPECT_EQ(summary.updated, 7u);
  EXPECT_EQ(summary.failed, 1u);
  // The first failure moves on for free, then the six attempts with their waits.
  std::vector<std::string> attempts;
  std::set<std::string> first_servers;
  for (const std::string& line : release.log()) {
    SCOPED_TRACE(line);
    ASSERT_TRUE(line.starts_with(broken + ": HTTP 503 (попытка "));
    const std::string_view attempt = "(попытка ";
    attempts.push_back(line.substr(line.find(attempt) + attempt.size(), 1));
    if (attempts.size() <= 2) first_servers.insert(line.substr(line.find(", http") + 2));
  }
  EXPECT_EQ(attempts, (std::vector<std::string>{"1", "1", "2", "3", "4", "5", "6"}));
  EXPECT_EQ(first_servers.size(), 2u);
}

TEST(Mirrors, AManifestWithoutDigestsIsReadWithItsMirrorsLeftOut) {
  Release release;
  release.add(Release::Kind::good);
  const std::string mirror = release.add(Release::Kind::lying);
  release.publish({mirror}, false);
  const UpdateSummary summary = release.run();
  EXPECT_EQ(summary.updated, 8u);
  EXPECT_EQ(summary.failed, 0u);
  EXPECT_EQ(release.file_requests(*release.servers[1]), 0u);
  EXPECT_EQ(release.log(),
            std::vector<std::string>{"манифест " + release.base().url("/manifest.json") +
                                     ": зеркала пропущены: в нём нет контрольных сумм"});
}

}  // namespace
}  // namespace kw
