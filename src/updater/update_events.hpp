// Messages of the update run to the UI thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace kw {

struct UpdateSummary {
  std::optional<std::string> version;  // the client manifest's version
  std::optional<std::string> patch;    // the patch manifest's version; none without one
  std::uint64_t updated = 0;           // files replaced
  std::uint64_t failed = 0;            // files given up
  bool operator==(const UpdateSummary&) const = default;
};

// What the run is doing while a status line is up: checking (its manifests, the files on disk,
// waiting for another run) or downloading. The taskbar button follows this, never the wording.
enum class RunPhase { checking, downloading };

namespace update_event {
struct Status {
  std::string text;
  RunPhase phase = RunPhase::checking;
  bool operator==(const Status&) const = default;
};
struct Progress {
  float fraction = 0;
  bool operator==(const Progress&) const = default;
};
struct Done {
  UpdateSummary summary;
  bool operator==(const Done&) const = default;
};
struct Failed {
  std::string text;
  // The text is the player's to read (a signature refused for its time), not a diagnostic.
  bool shown = false;
  bool operator==(const Failed&) const = default;
};
}  // namespace update_event

using UpdateEvent = std::variant<update_event::Status, update_event::Progress, update_event::Done,
                                 update_event::Failed>;

}  // namespace kw
