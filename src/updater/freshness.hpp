// Freshness of signed manifests. A signature never goes stale by itself, so whoever serves the
// files (the web server, a mirror, a plain-http leg) could bring back an older signed release or
// hold players on one for ever. The client folder therefore remembers the newest signed time it
// accepted of each document, and a signature may carry the time it expires.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace kw {

// Seconds since 1970 by the system clock.
std::int64_t unix_now();

// How far a remembered time may lie ahead of the clock before it counts as a mistake (a clock
// that was wrong once must not lock a player out for ever).
inline constexpr std::int64_t clock_tolerance = 24 * 60 * 60;

// The times a signature's trusted comment names: "timestamp:<unix seconds>" (kwpack and minisign
// write it) and, when the operator asked for it, "expires:<unix seconds>".
struct SignedTimes {
  std::int64_t timestamp = 0;
  std::optional<std::int64_t> expires;
  bool operator==(const SignedTimes&) const = default;
};
// Fails without a timestamp, or on a time that is not a plain decimal number.
Result<SignedTimes> signed_times(std::string_view trusted_comment);

// What a client folder remembers of the signed documents it accepted.
struct FreshnessState {
  std::optional<std::int64_t> client;  // the newest client manifest's signed timestamp
  std::optional<std::int64_t> patch;   // the newest patch manifest's signed timestamp
  // The client manifest's timestamp when a patch was last accepted beside it: while that client
  // manifest is in force, its patch may not go missing.
  std::optional<std::int64_t> patch_for_client;
  bool operator==(const FreshnessState&) const = default;
};

// system/launcher/signed-manifests.json of the client folder.
std::filesystem::path freshness_state_path(const std::filesystem::path& client_dir);
// Nothing remembered when the file is missing; nor when it cannot be read or is malformed (one
// line in the error log), nor when it names a time more than clock_tolerance after `now`.
FreshnessState load_freshness_state(const std::filesystem::path& client_dir, std::int64_t now);
// Written whole or not at all: a side file, flushed, then renamed into place, below the client
// folder without following a link.
Result<void> save_freshness_state(const std::filesystem::path& client_dir,
                                  const FreshnessState& state);

// "ДД.ММ.ГГГГ", the local date of an instant.
std::string signed_date_text(std::int64_t unix_seconds);

enum class SignedDocument { client, patch };
// One document against the state: "манифест: подпись старше уже принятой" when signed before
// the newest one accepted, "манифест: срок подписи истёк {date}" when it expired at or before
// `now`.
Result<void> check_freshness(const FreshnessState& state, SignedDocument document,
                             const SignedTimes& times, std::int64_t now);

// What a check makes of the two signed documents it fetched.
struct FreshnessVerdict {
  std::optional<std::string> refusal;  // the check fails with this text: nothing is downloaded
  bool refusal_shown = false;          // the refusal is one of check_freshness's texts
  bool use_patch = false;              // the patch manifest may be used
  std::optional<std::string> patch_dropped;  // why a patch that was fetched is not used
  FreshnessState accepted;                   // the state once the documents are taken
};
// `patch`: none without a patch address; else the patch manifest's times, or the failure text of
// its fetch. A patch accepted beside the client manifest in force may not go missing: without
// it every patched file would go back to the client manifest's version.
FreshnessVerdict judge_signed_documents(const FreshnessState& state, const SignedTimes& client,
                                        const std::optional<Result<SignedTimes>>& patch,
                                        std::int64_t now);

}  // namespace kw
