// Mirrors: the servers one release can be fetched from (a manifest's base address and the mirrors
// that stand in for it), the view of their health that a run's workers share, and the way of one
// job through them. The view is built from atomics only: each attempt goes to a healthy server
// that is quick for it, a failing server rests, and one that sent bytes other than the
// manifest's is not used again in the run. Every byte is still checked against the manifest, so
// no server has to be trusted.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "updater/verify.hpp"

namespace kw {

// Told of an attempt's bytes as they arrive, from every request of the attempt.
class AttemptPace {
 public:
  virtual ~AttemptPace() = default;
  // False: the attempt's server delivers so much less than another healthy one would that the
  // job is better off there; the transfer ends and the part file keeps what arrived.
  virtual bool on_bytes(std::uint64_t n) = 0;
};

// The addresses of one attempt of a job. Every request of the attempt (the plain file, its xz
// copy, ranges of it) goes to the one server they name.
struct AttemptAddresses {
  std::string url;
  std::optional<std::string> xz_url;
  std::optional<std::string> delta_url;  // the block index
  AttemptPace* pace = nullptr;           // none without mirrors
};

// The failure of a transfer ended by AttemptPace.
inline constexpr std::string_view slower_server_text = "сервер медленнее других";

// Where one manifest's files can be fetched: the manifest's base address, and the mirrors that
// stand in for it, in the manifest's order.
struct ServerGroup {
  std::string base;
  std::vector<std::string> mirrors;
};

// How long a failing server rests before it is tried again: `first`, doubled with each failure
// in a row, at most `longest`. A transfer that has run for `settle` moves to another server that
// would deliver `slower` times as much to one more request.
struct ServerRest {
  std::chrono::milliseconds first{30'000};
  std::chrono::milliseconds longest{8 * 60'000};
  std::chrono::milliseconds settle{2'000};
  unsigned slower = 3;
};

// What a failed attempt says about the server it went to.
enum class ServerFault {
  none,         // not the server's doing (the client folder, the part file): the job stays
  unavailable,  // no answer, a broken transfer, a time-out, too slow, 5xx, 408, 429: it rests
  // Another answer in the 400s: this server lacks the file (a mirror may lag behind the base
  // while a release is uploaded); another may have it, and the server goes on serving the rest.
  missing,
  lied,  // bytes that contradict the manifest: the server is not used again in this run
};

// What one server did in a run, for the operator.
struct ServerReport {
  std::string base;
  std::uint64_t files = 0;     // attempts it served whole
  std::uint64_t bytes = 0;     // transfer bytes of those
  std::uint64_t failures = 0;  // attempts that failed on it
  bool banned = false;         // it sent bytes other than the manifest's
};

// The servers of one run. Built before the workers start; the list itself never changes after.
class ServerPool {
 public:
  explicit ServerPool(const std::vector<ServerGroup>& groups, ServerRest rest = {});
  ServerPool(const ServerPool&) = delete;
  ServerPool& operator=(const ServerPool&) = delete;

  // In the order the servers were first named.
  std::vector<ServerReport> report() const;

 private:
  friend class JobServers;
  struct Server {
    std::string base;                         // without trailing "/"
    std::atomic<std::uint32_t> active{0};     // attempts in flight
    std::atomic<std::int64_t> rest_until{0};  // steady clock, ns; 0: healthy
    std::atomic<std::uint32_t> failures_in_row{0};
    std::atomic<bool> banned{false};
    // Bytes per second the server delivers to all its requests together, as measured; 0: unknown.
    std::atomic<std::uint64_t> capacity{0};
    std::atomic<std::uint64_t> files{0}, bytes{0}, failures{0};
  };
  std::vector<std::unique_ptr<Server>> servers_;
  std::vector<std::vector<std::size_t>> groups_;  // indexes into servers_, the base first
  ServerRest rest_;
};

// The group of a manifest's files, when the manifest names mirrors: the base and the mirrors,
// each without trailing "/", the base's own copies left out.
std::optional<ServerGroup> server_group_of(const std::optional<std::string>& base_url,
                                           const std::vector<std::string>& mirrors);

// One job's way through the servers: where each attempt goes, and whether a failure sends the job
// on at once. Without a pool, and for a job whose addresses do not all begin with its group's
// base, every attempt goes to the job's own addresses and no failure moves it.
class JobServers final : public AttemptPace {
 public:
  JobServers(ServerPool* pool, const DownloadJob& job);
  JobServers(const JobServers&) = delete;
  JobServers& operator=(const JobServers&) = delete;
  ~JobServers() override { release(); }

  // The next attempt's addresses; its server counts the attempt as in flight until its outcome
  // is told.
  const AttemptAddresses& next();
  // The current attempt's server for the error log; empty for a job without mirrors, whose lines
  // stay as they always were.
  std::string_view server() const;
  // The attempt succeeded. Its server is credited with the bytes it delivered in this attempt
  // (told through on_bytes), not with the file's: a resumed file or one that only took its name
  // would otherwise pass for a fast transfer and draw later jobs.
  void succeeded();
  // The attempt failed with `fault`. True: the job goes on at once to a healthy server that has
  // not failed it yet, without a wait and without spending one of its attempts.
  bool fail_over(ServerFault fault);

  bool on_bytes(std::uint64_t n) override;

 private:
  void sample_capacity(ServerPool::Server& server, double rate, std::uint32_t sharing);
  ServerPool::Server& current() const;
  std::size_t choose(std::int64_t now) const;
  void release();

  ServerPool* pool_ = nullptr;  // null: the job's own addresses only
  const std::vector<std::size_t>* group_ = nullptr;
  std::string url_rest_;  // the job's addresses after the group's base
  std::optional<std::string> xz_rest_;
  std::optional<std::string> delta_rest_;
  std::size_t position_ = 0;  // of the current server in the group
  std::uint32_t failed_ = 0;  // one bit per position: servers that failed this job
  bool in_flight_ = false;
  std::uint32_t sharing_ = 1;  // attempts on the server when this one started
  std::chrono::steady_clock::time_point started_;
  std::uint64_t received_ = 0;  // by the current attempt
  std::uint64_t checked_ = 0;   // received_ at the last look at the pace
  AttemptAddresses addresses_;
};

}  // namespace kw
