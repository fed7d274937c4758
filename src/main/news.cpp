/*
 * Downloads the news feed and turns its JSON text into NewsItem values for the UI thread.
 * run_news_worker passes the text to read_news_feed, which tries the object form first and the
 * bare array second; both forms share read_item and news_limit. A failed download or an unreadable
 * feed sends nothing, so the built-in news stay in place.
 */
#include "main/news.hpp"

#include "updater/http.hpp"
#include "updater/json_reader.hpp"

namespace kw {

namespace {

// The panel shows a handful; a feed of thousands costs memory and says nothing more.
constexpr json::ArrayLimit news_limit{100, true, "news items"};

void read_item(json::Value value, NewsItem& item) {
  json::read_object(value, "news item", [&](json::ObjectReader& r) {
    r.field("title", item.title);
    r.field("date", item.date);
    r.field({"body", "text", "excerpt"}, item.body);
    r.field("tag", item.tag);
    r.field("url", item.url);
  });
}

std::optional<std::vector<NewsItem>> read_news_file(std::string_view text) {
  std::vector<NewsItem> items;
  const Result<void> read = json::read_document(text, [&](json::Value root) {
    json::read_object(root, "news", [&](json::ObjectReader& r) {
      r.field("items", items, read_item, news_limit);
    });
  });
  // Items read before an error are dropped with the whole document.
  if (!read) return std::nullopt;
  return items;
}

std::optional<std::vector<NewsItem>> read_bare_array(std::string_view text) {
  std::vector<NewsItem> items;
  const Result<void> read = json::read_document(text, [&](json::Value root) {
    json::read_array(root, "news", items, read_item, news_limit);
  });
  if (!read) return std::nullopt;
  return items;
}

}  // namespace

// An empty list counts as no feed in either form, which keeps the promise that a NewsBatch is
// never empty.
std::optional<std::vector<NewsItem>> read_news_feed(std::string_view text) {
  if (auto items = read_news_file(text); items && !items->empty()) return items;
  // Also taken when "items" was empty or missing: the feed may be a bare array instead.
  if (auto items = read_bare_array(text); items && !items->empty()) return items;
  return std::nullopt;
}

void run_news_worker(const std::string& news_url, const Sender<NewsBatch>& tx,
                     const RepaintHandle& repaint) {
  if (auto text = http_get_text(news_url)) {
    if (auto items = read_news_feed(*text)) tx.send(NewsBatch{std::move(*items)});
  }
  repaint.request_repaint();
}

}  // namespace kw
