// Messages of the version probe, the news worker and the self-update worker to the UI thread
// (the update run's messages are in updater/update_events.hpp).
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kw {

struct RemoteVersions {
  std::optional<std::string> version;
  std::optional<std::string> patch;
  bool operator==(const RemoteVersions&) const = default;
};
struct ProbeFailed {
  std::string text;
  // The text is the player's to read (a signature refused for its time), not a diagnostic.
  bool shown = false;
  bool operator==(const ProbeFailed&) const = default;
};
using ProbeResult = std::variant<RemoteVersions, ProbeFailed>;

struct NewsItem {
  std::string title;
  std::string date;
  std::string body;
  std::string tag;
  std::string url;
  bool operator==(const NewsItem&) const = default;
};
struct NewsBatch {
  std::vector<NewsItem> items;  // never empty
};

struct LauncherStatus {
  std::string text;
};

}  // namespace kw
