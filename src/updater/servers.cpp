// The choice of servers. A job's attempt goes to the server of its group where it should end
// soonest: the fewest attempts in flight for what the server delivers, so a fast server takes
// more jobs than a slow one and four workers use up to four servers. What the servers delivered
// is measured on the run's own larger transfers; a server not yet measured counts as the best
// one, so that every server gets its chance.
#include "updater/servers.hpp"

#include <algorithm>
#include <limits>

namespace kw {

namespace {

using Clock = std::chrono::steady_clock;

// Below this a transfer's time is mostly round trips, which say little about the server's speed.
constexpr std::uint64_t measured_transfer = 256 * 1024;
// A running transfer's pace is looked at after each this many bytes.
constexpr std::uint64_t pace_step = 128 * 1024;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

std::string without_trailing_slashes(std::string_view address) {
  while (address.ends_with('/')) address.remove_suffix(1);
  return std::string(address);
}

// The part of `address` after `base`, "/" first; none when the address is not below the base.
std::optional<std::string> rest_after(std::string_view address, std::string_view base) {
  if (base.empty() || !address.starts_with(base)) return std::nullopt;
  const std::string_view rest = address.substr(base.size());
  if (!rest.starts_with('/')) return std::nullopt;
  return std::string(rest);
}

}  // namespace

ServerPool::ServerPool(const std::vector<ServerGroup>& groups, ServerRest rest) : rest_(rest) {
  const auto index_of = [&](std::string base) {
    for (std::size_t i = 0; i < servers_.size(); ++i)
      if (servers_[i]->base == base) return i;
    servers_.push_back(std::make_unique<Server>());
    servers_.back()->base = std::move(base);
    return servers_.size() - 1;
  };
  for (const ServerGroup& group : groups) {
    std::vector<std::size_t>& members = groups_.emplace_back();
    members.push_back(index_of(without_trailing_slashes(group.base)));
    for (const std::string& mirror : group.mirrors) {
      const std::size_t index = index_of(without_trailing_slashes(mirror));
      if (std::find(members.begin(), members.end(), index) == members.end())
        members.push_back(index);
    }
  }
}

std::vector<ServerReport> ServerPool::report() const {
  std::vector<ServerReport> reports;
  for (const auto& server : servers_)
    reports.push_back({server->base, server->files.load(), server->bytes.load(),
                       server->failures.load(), server->banned.load()});
  return reports;
}

std::optional<ServerGroup> server_group_of(const std::optional<std::string>& base_url,
                                           const std::vector<std::string>& mirrors) {
  if (!base_url || mirrors.empty()) return std::nullopt;
  ServerGroup group{without_trailing_slashes(*base_url), {}};
  if (group.base.empty()) return std::nullopt;
  for (const std::string& mirror : mirrors) {
    std::string base = without_trailing_slashes(mirror);
    if (base != group.base &&
        std::find(group.mirrors.begin(), group.mirrors.end(), base) == group.mirrors.end())
      group.mirrors.push_back(std::move(base));
  }
  if (group.mirrors.empty()) return std::nullopt;
  return group;
}

JobServers::JobServers(ServerPool* pool, const DownloadJob& job) {
  addresses_ = {job.url, job.xz_url,
                job.delta ? std::optional<std::string>(job.delta->url) : std::nullopt};
  if (!pool || !job.server_group || *job.server_group >= pool->groups_.size()) return;
  const std::vector<std::size_t>& group = pool->groups_[*job.server_group];
  const std::string& base = pool->servers_[group.front()]->base;
  auto url_rest = rest_after(job.url, base);
  if (!url_rest) return;
  std::optional<std::string> xz_rest, delta_rest;
  if (job.xz_url) {
    xz_rest = rest_after(*job.xz_url, base);
    if (!xz_rest) return;
  }
  if (job.delta) {
    delta_rest = rest_after(job.delta->url, base);
    if (!delta_rest) return;
  }
  pool_ = pool;
  group_ = &group;
  url_rest_ = std::move(*url_rest);
  xz_rest_ = std::move(xz_rest);
  delta_rest_ = std::move(delta_rest);
}

ServerPool::Server& JobServers::current() const { return *pool_->servers_[(*group_)[position_]]; }

std::size_t JobServers::choose(std::int64_t now) const {
  // Ranked by: not banned; healthy and not yet failed by this job, healthy, resting (the rest
  // that ends first); then by the expected time for one more attempt; then in the group's order.
  std::uint64_t best_capacity = 1;
  for (std::size_t index : *group_)
    best_capacity = std::max(best_capacity, pool_->servers_[index]->capacity.load());
  std::size_t chosen = 0;
  int chosen_tier = std::numeric_limits<int>::max();
  double chosen_cost = 0;
  for (std::size_t position = 0; position < group_->size(); ++position) {
    const ServerPool::Server& server = *pool_->servers_[(*group_)[position]];
    if (server.banned.load(std::memory_order_relaxed)) continue;
    const std::int64_t rest_until = server.rest_until.load(std::memory_order_relaxed);
    const bool failed_here = (failed_ >> position) & 1;
    int tier;
    double cost;
    if (rest_until <= now) {
      tier = failed_here ? 1 : 0;
      std::uint64_t capacity = server.capacity.load(std::memory_order_relaxed);
      if (capacity == 0) capacity = best_capacity;
      cost = (server.active.load(std::memory_order_relaxed) + 1.0) / static_cast<double>(capacity);
    } else {
      tier = 2;
      cost = static_cast<double>(rest_until);
    }
    if (tier < chosen_tier || (tier == chosen_tier && cost < chosen_cost)) {
      chosen = position;
      chosen_tier = tier;
      chosen_cost = cost;
    }
  }
  return chosen;  // every server banned: the base, as without mirrors
}

const AttemptAddresses& JobServers::next() {
  if (!pool_) return addresses_;
  release();
  position_ = choose(now_ns());
  ServerPool::Server& server = current();
  sharing_ = server.active.fetch_add(1, std::memory_order_relaxed) + 1;
  in_flight_ = true;
  started_ = Clock::now();
  received_ = checked_ = 0;
  addresses_.pace = this;
  addresses_.url = server.base + url_rest_;
  if (xz_rest_) addresses_.xz_url = server.base + *xz_rest_;
  if (delta_rest_) addresses_.delta_url = server.base + *delta_rest_;
  return addresses_;
}

std::string_view JobServers::server() const {
  return pool_ ? std::string_view(current().base) : std::string_view();
}

void JobServers::release() {
  if (!in_flight_) return;
  current().active.fetch_sub(1, std::memory_order_relaxed);
  in_flight_ = false;
}

void JobServers::succeeded() {
  if (!pool_) return;
  const std::uint64_t bytes = received_;
  ServerPool::Server& server = current();
  release();
  server.failures_in_row.store(0, std::memory_order_relaxed);
  server.rest_until.store(0, std::memory_order_relaxed);
  server.files.fetch_add(1, std::memory_order_relaxed);
  server.bytes.fetch_add(bytes, std::memory_order_relaxed);
  if (bytes < measured_transfer) return;
  const std::chrono::duration<double> took = Clock::now() - started_;
  sample_capacity(server, static_cast<double>(bytes) / std::max(took.count(), 1e-6), sharing_);
}

// `rate`: what one request got; times the requests that shared the server with it, the
// server's own rate, whatever the number of requests it serves at once.
void JobServers::sample_capacity(ServerPool::Server& server, double rate, std::uint32_t sharing) {
  const double sample = rate * sharing;
  const std::uint64_t old = server.capacity.load(std::memory_order_relaxed);
  // A moving average; racing workers may overwrite each other's sample, which costs one sample.
  const double blended = old == 0 ? sample : (3.0 * static_cast<double>(old) + sample) / 4.0;
  server.capacity.store(std::max<std::uint64_t>(1, static_cast<std::uint64_t>(blended)),
                        std::memory_order_relaxed);
}

bool JobServers::on_bytes(std::uint64_t n) {
  received_ += n;
  if (!pool_ || received_ - checked_ < pace_step) return true;
  checked_ = received_;
  ServerPool::Server& server = current();
  const std::chrono::duration<double> took = Clock::now() - started_;
  const double rate = static_cast<double>(received_) / std::max(took.count(), 1e-6);
  sample_capacity(server, rate, server.active.load(std::memory_order_relaxed));
  if (took < pool_->rest_.settle) return true;
  // Another healthy server this job has not failed on, measured, with room for one more request.
  const std::int64_t now = now_ns();
  for (std::size_t position = 0; position < group_->size(); ++position) {
    if (position == position_ || ((failed_ >> position) & 1)) continue;
    const ServerPool::Server& other = *pool_->servers_[(*group_)[position]];
    const auto capacity = static_cast<double>(other.capacity.load(std::memory_order_relaxed));
    if (capacity == 0 || other.banned.load(std::memory_order_relaxed) ||
        other.rest_until.load(std::memory_order_relaxed) > now)
      continue;
    const double there = capacity / (other.active.load(std::memory_order_relaxed) + 1.0);
    if (rate * pool_->rest_.slower < there) return false;
  }
  return true;
}

bool JobServers::fail_over(ServerFault fault) {
  if (!pool_) return false;
  ServerPool::Server& server = current();
  release();
  if (fault == ServerFault::none) return false;
  server.failures.fetch_add(1, std::memory_order_relaxed);
  switch (fault) {
    case ServerFault::none:
      break;
    case ServerFault::unavailable: {
      const std::uint32_t in_row = server.failures_in_row.fetch_add(1, std::memory_order_relaxed);
      auto rest = pool_->rest_.first;
      for (std::uint32_t i = 0; i < in_row && rest < pool_->rest_.longest; ++i) rest *= 2;
      rest = std::min(rest, pool_->rest_.longest);
      server.rest_until.store(now_ns() + std::chrono::nanoseconds(rest).count(),
                              std::memory_order_relaxed);
      break;
    }
    case ServerFault::missing:
      break;
    case ServerFault::lied:
      server.banned.store(true, std::memory_order_relaxed);
      break;
  }
  failed_ |= 1u << position_;
  const std::int64_t now = now_ns();
  for (std::size_t position = 0; position < group_->size(); ++position) {
    const ServerPool::Server& other = *pool_->servers_[(*group_)[position]];
    if (!((failed_ >> position) & 1) && !other.banned.load(std::memory_order_relaxed) &&
        other.rest_until.load(std::memory_order_relaxed) <= now)
      return true;
  }
  return false;
}

}  // namespace kw
