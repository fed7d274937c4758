// The signed times of a manifest, the client folder's memory of the newest ones accepted, and
// the verdict on the pair of documents one check fetched.
#include "updater/freshness.hpp"

#include <charconv>
#include <cstdio>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/platform.hpp"
#include "updater/error_log.hpp"
#include "updater/json_reader.hpp"
#include "updater/minisign.hpp"

namespace kw {

namespace {

constexpr std::string_view state_file_name = "signed-manifests.json";
// Three numbers and their keys; anything much larger is not a file this launcher wrote.
constexpr std::uint64_t max_state_size = 4096;

namespace key {
constexpr std::string_view client = "client", patch = "patch",
                           patch_for_client = "patch_for_client";
}

// Takes plain decimal digits only. The first character is tested because from_chars would accept a
// minus sign. The end must be the text's end, so "12x" fails, as does a number too large for 64
// signed bits.
std::optional<std::int64_t> unix_seconds(std::string_view text) {
  if (text.empty() || text.front() < '0' || text.front() > '9') return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Keys the text lacks stay empty in the state, which check_freshness takes as nothing accepted
// yet. The numbers are read unsigned, so their range has to be checked before they become signed
// times.
Result<FreshnessState> read_state(std::string_view text) {
  std::optional<std::uint64_t> client, patch, patch_for_client;
  Result<void> read = json::read_document(text, [&](json::Value root) {
    json::read_object(root, "signed manifest state", [&](json::ObjectReader& r) {
      r.field(key::client, client);
      r.field(key::patch, patch);
      r.field(key::patch_for_client, patch_for_client);
    });
  });
  if (!read) return Failure{read.error()};
  FreshnessState state;
  constexpr auto largest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  for (auto [from, to] : {std::pair{&client, &state.client}, std::pair{&patch, &state.patch},
                          std::pair{&patch_for_client, &state.patch_for_client}}) {
    if (!*from) continue;
    // Without this bound a value such as 2^63 would turn negative in the cast, and every manifest
    // would then count as newer than it.
    if (**from > largest) return Failure{"a time beyond the year 292 billion"};
    *to = static_cast<std::int64_t>(**from);
  }
  return state;
}

// Times never accepted are left out rather than written as null or 0, so that reading the text
// back gives the same empty fields. The ordered type keeps the keys in the order they are set
// here.
std::string state_text(const FreshnessState& state) {
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  if (state.client) doc[std::string(key::client)] = *state.client;
  if (state.patch) doc[std::string(key::patch)] = *state.patch;
  if (state.patch_for_client) doc[std::string(key::patch_for_client)] = *state.patch_for_client;
  return doc.dump(2) + "\n";
}

}  // namespace

std::int64_t unix_now() { return static_cast<std::int64_t>(std::time(nullptr)); }

// The timestamp is required, the expiry optional. An expiry that is present but unreadable fails
// the whole comment: passed over, it would make a limited signature look like one that never
// expires.
Result<SignedTimes> signed_times(std::string_view trusted_comment) {
  const auto timestamp = minisign::trusted_comment_field(trusted_comment, "timestamp");
  if (!timestamp) return Failure{"the signature names no timestamp"};
  SignedTimes times;
  const auto parsed = unix_seconds(*timestamp);
  if (!parsed) return Failure{"unreadable timestamp " + std::string(*timestamp)};
  times.timestamp = *parsed;
  if (const auto expires = minisign::trusted_comment_field(trusted_comment, "expires")) {
    times.expires = unix_seconds(*expires);
    if (!times.expires) return Failure{"unreadable expiry " + std::string(*expires)};
  }
  return times;
}

std::filesystem::path freshness_state_path(const std::filesystem::path& client_dir) {
  return client_dir / "system" / "launcher" / state_file_name;
}

FreshnessState load_freshness_state(const std::filesystem::path& client_dir, std::int64_t now) {
  const std::filesystem::path path = freshness_state_path(client_dir);
  // No file is the normal state before the first save, so it gives an empty state without a log
  // line.
  if (!platform::file_info(path)) return {};
  // The lambda brings a failed read and a failed parse into one result, so both are logged and
  // answered in the same place below.
  Result<FreshnessState> state = [&]() -> Result<FreshnessState> {
    Result<std::string> bytes = platform::read_file(path, max_state_size);
    if (!bytes) return Failure{bytes.error()};
    return read_state(*bytes);
  }();
  if (!state) {
    append_error_log(error_log_path(client_dir), "system/launcher/" + std::string(state_file_name) +
                                                     ": не читается (" + state.error() +
                                                     "), принятые раньше подписи не учтены");
    return {};
  }
  // One time too far ahead discards all three. Kept, it would have check_freshness refuse every
  // manifest signed before that moment. The comparison with now comes first, so the subtraction
  // only ever sees a later time; a time ahead by exactly clock_tolerance is still accepted.
  for (const auto& time : {state->client, state->patch, state->patch_for_client}) {
    if (time && *time > now && *time - now > clock_tolerance) {
      platform::write_diagnostic("signed manifest state ignored: it names " +
                                 std::to_string(*time) + ", more than a day after the clock's " +
                                 std::to_string(now));
      return {};
    }
  }
  return *state;
}

Result<void> save_freshness_state(const std::filesystem::path& client_dir,
                                  const FreshnessState& state) {
  const std::filesystem::path path = freshness_state_path(client_dir);
  (void)platform::create_directories_below(client_dir, path.parent_path());
  return platform::write_file_whole_below(client_dir, path, state_text(state));
}

// The date is in the local time zone, so a moment close to midnight can show a day other than its
// UTC date.
std::string signed_date_text(std::int64_t unix_seconds) {
  const platform::LocalTime t = platform::local_time_at(unix_seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%02d.%02d.%04d", t.day, t.month, t.year);
  return text;
}

// Compares with the newest accepted time of the same kind of document only. An equal timestamp
// passes, so the manifest accepted last time can be fetched again: with 500 stored, 500 passes and
// 499 is refused. The expiry second itself is already too late: expires 1000 is refused at now
// 1000 and passes at 999.
Result<void> check_freshness(const FreshnessState& state, SignedDocument document,
                             const SignedTimes& times, std::int64_t now) {
  const std::optional<std::int64_t>& newest =
      document == SignedDocument::client ? state.client : state.patch;
  if (newest && times.timestamp < *newest) return Failure{"манифест: подпись старше уже принятой"};
  if (times.expires && *times.expires <= now)
    return Failure{"манифест: срок подписи истёк " + signed_date_text(*times.expires)};
  return {};
}

// An empty `patch` means there is none to judge; one holding a failure means its times could not
// be had. The client document is judged first, and its refusal ends the matter whatever the patch
// says. `accepted` is the state as it stands after this verdict; nothing is saved here.
FreshnessVerdict judge_signed_documents(const FreshnessState& state, const SignedTimes& client,
                                        const std::optional<Result<SignedTimes>>& patch,
                                        std::int64_t now) {
  FreshnessVerdict verdict;
  // Starting from the old state means a refused client document leaves every remembered time as it
  // was.
  verdict.accepted = state;
  if (Result<void> fresh = check_freshness(state, SignedDocument::client, client, now); !fresh) {
    verdict.refusal = fresh.error();
    verdict.refusal_shown = true;
    return verdict;
  }
  verdict.accepted.client = client.timestamp;
  // Only the client's time moves on here; both patch times stay as remembered.
  if (!patch) return verdict;

  std::optional<std::string> patch_failure;
  bool failure_shown = false;
  if (!*patch) {
    patch_failure = patch->error();
  } else if (Result<void> fresh = check_freshness(state, SignedDocument::patch, **patch, now);
             !fresh) {
    // Only a patch whose times were read but are too old or expired is named in patch_dropped; one
    // that failed earlier leaves that field unset.
    patch_failure = verdict.patch_dropped = fresh.error();
    failure_shown = true;
  }
  if (patch_failure) {
    // This very client manifest was accepted together with a patch before, so going on without one
    // would be a step back, and the pair is refused. With patch_for_client 500 and a client signed
    // at 500, a stale patch refuses both; with a client signed at 600 the patch alone is dropped.
    // An empty patch_for_client equals no timestamp, so it never refuses.
    if (state.patch_for_client == client.timestamp) {
      verdict.refusal = std::move(patch_failure);
      verdict.refusal_shown = failure_shown;
      // Takes back the client's time set above, as nothing of a refused pair counts as accepted.
      verdict.accepted = state;
    }
    return verdict;
  }
  verdict.use_patch = true;
  verdict.accepted.patch = (*patch)->timestamp;
  // Ties the patch to this client manifest, which is what a later check with a failing patch
  // compares against.
  verdict.accepted.patch_for_client = client.timestamp;
  return verdict;
}

}  // namespace kw
