// The news feed: reading the feed document and the worker that fetches it once at start-up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "main/messages.hpp"
#include "updater/channel.hpp"
#include "updater/repaint.hpp"

namespace kw {

// The items of a feed: a NewsFile object with a non-empty "items", else a non-empty bare array
// of items; none when the text is neither.
std::optional<std::vector<NewsItem>> read_news_feed(std::string_view text);

// Fetches the feed, sends at most one NewsBatch, and always asks for a repaint at the end.
void run_news_worker(const std::string& news_url, const Sender<NewsBatch>& tx,
                     const RepaintHandle& repaint);

}  // namespace kw
