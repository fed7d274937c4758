// The news feed reader on arbitrary texts. A feed that reads gives items, never an empty list and
// never more than the 100 it keeps, and the items come back unchanged when written out again, as
// a feed object and as a bare array.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.hpp"
#include "main/news.hpp"
#include "updater/json_reader.hpp"

namespace kw::fuzz {
namespace {

using nlohmann::ordered_json;

ordered_json items_json(const std::vector<NewsItem>& items) {
  ordered_json array = ordered_json::array();
  for (const NewsItem& item : items) {
    for (const std::string* text : {&item.title, &item.date, &item.body, &item.tag, &item.url})
      KW_FUZZ_CHECK(is_utf8(*text));
    ordered_json entry = ordered_json::object();
    entry["title"] = item.title;
    entry["date"] = item.date;
    entry["body"] = item.body;
    entry["tag"] = item.tag;
    entry["url"] = item.url;
    array.push_back(std::move(entry));
  }
  return array;
}

}  // namespace
}  // namespace kw::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kw;
  using namespace kw::fuzz;
  const std::string_view text = as_text(data, size);
  const std::optional<std::vector<NewsItem>> items = read_news_feed(text);
  if (!items) return 0;
  KW_FUZZ_CHECK(!items->empty() && items->size() <= 100);
  KW_FUZZ_CHECK(json::is_valid_json(text));
  const ordered_json array = items_json(*items);
  ordered_json feed = ordered_json::object();
  feed["items"] = array;
  KW_FUZZ_CHECK(read_news_feed(feed.dump(2)) == items);
  KW_FUZZ_CHECK(read_news_feed(array.dump()) == items);
  return 0;
}
