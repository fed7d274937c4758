// The news feed document and the news worker.
#include <gtest/gtest.h>

#include "main/news.hpp"
#include "support/app_fixture.hpp"
#include "support/test_server.hpp"

namespace kw {
namespace {

// Checks that news feed text is turned into a list of items, and that a worker fetches such a text
// by URL, passes the items through a channel and asks for a repaint. The parsing test runs a table
// of texts through read_news_feed and compares each result with a ready list or with a refusal.
// The worker test points run_news_worker at a local test server, then looks at what the channel
// and the repaint counter hold once the call has returned. Both build their expected items with
// the same helper.
struct FeedCase {
  const char* name;
  std::string text;
  // nullopt means the whole text is refused. Texts without a single item, such as "[]", also
  // expect nullopt, not an empty list.
  std::optional<std::vector<NewsItem>> expected;
};

// The defaults mirror the parser's rule that a key absent from the feed leaves its field an empty
// string.
NewsItem item(std::string title, std::string date = "", std::string body = "", std::string tag = "",
              std::string url = "") {
  return NewsItem{std::move(title), std::move(date), std::move(body), std::move(tag),
                  std::move(url)};
}

TEST(NewsFeed, ReadTable) {
  std::vector<NewsItem> twenty;
  std::string twenty_text = "[";
  for (int i = 0; i < 20; ++i) {
    twenty.push_back(item("n" + std::to_string(i)));
    // The std::string wrapper is needed because two plain character pointers cannot be added. The
    // comma goes before every item but the first, as JSON allows no trailing one.
    twenty_text += (i ? "," : "") + std::string("{\"title\":\"n") + std::to_string(i) + "\"}";
  }
  twenty_text += "]";
  // 150 items: the first 100 are kept, and the others must still be valid items.
  std::vector<NewsItem> hundred;
  std::string many_text = "[", broken_text = "[";
  for (int i = 0; i < 150; ++i) {
    if (i < 100) hundred.push_back(item("n" + std::to_string(i)));
    const std::string title = "{\"title\":\"n" + std::to_string(i) + "\"}";
    many_text += (i ? "," : "") + title;
    // Item 120 is well-formed JSON with a number for its title, so the refusal must come from the
    // item check, not from JSON syntax.
    broken_text += (i ? "," : "") + (i == 120 ? std::string("{\"title\":120}") : title);
  }
  many_text += "]";
  broken_text += "]";

  const std::vector<FeedCase> cases = {
      {"three items in order",
       R"({"items": [{"title": "a"}, {"title": "b", "date": "1 марта"}, {"title": "c", "tag": "Патч"}]})",
       std::vector{item("a"), item("b", "1 марта"), item("c", "", "", "Патч")}},
      {"bare array of four", R"([{"title": "1"}, {"title": "2"}, {"title": "3"}, {"title": "4"}])",
       std::vector{item("1"), item("2"), item("3"), item("4")}},
      {"all fields",
       R"([{"title": "T", "date": "D", "body": "B", "tag": "G", "url": "https://e/1"}])",
       std::vector{item("T", "D", "B", "G", "https://e/1")}},
      {"text as body", R"([{"text": "через text"}])", std::vector{item("", "", "через text")}},
      {"excerpt as body", R"({"items": [{"excerpt": "кратко"}]})",
       std::vector{item("", "", "кратко")}},
      {"unknown keys skipped",
       R"({"v": [1, {"x": null}], "items": [{"title": "a", "image": {"w": 3}}]})",
       std::vector{item("a")}},
      {"twenty items, no limit of six", twenty_text, twenty},
      {"150 items: the first 100", many_text, hundred},
      {"150 items, as items", R"({"items": )" + many_text + "}", hundred},
      {"a bad item past the first 100", broken_text, std::nullopt},
      {"white space after", "[{\"title\": \"a\"}] \n\t", std::vector{item("a")}},
      {"empty items", R"({"items": []})", std::nullopt},
      {"no items key", R"({"news": [{"title": "a"}]})", std::nullopt},
      {"empty array", "[]", std::nullopt},
      {"body and text", R"([{"body": "a", "text": "b"}])", std::nullopt},
      {"text and excerpt", R"([{"text": "a", "excerpt": "b"}])", std::nullopt},
      {"null date", R"([{"title": "a", "date": null}])", std::nullopt},
      {"number title", R"([{"title": 5}])", std::nullopt},
      {"duplicate key in item", R"([{"title": "a", "title": "b"}])", std::nullopt},
      {"items twice", R"({"items": [{"title": "a"}], "items": [{"title": "b"}]})", std::nullopt},
      {"second value after", R"([{"title": "a"}] [])", std::nullopt},
      {"item not an object", R"(["a"])", std::nullopt},
      {"not json", "<html>503</html>", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_news_feed(c.text), c.expected);
  }
}

TEST(NewsWorker, SendsOneBatchAndRepaints) {
  test::TestServer server;
  server.reply(
      "/news",
      {200, {{"Content-Type", "application/json"}}, R"({"items": [{"title": "Привет"}]})"});
  // Status 200 with cut-off JSON fails in parsing, while /down fails by its status.
  server.reply("/broken", {200, {}, "{"});
  server.reply("/down", {503, {}, ""});

  struct Case {
    const char* path;
    bool batch;
  };
  for (const Case c : {Case{"/news", true}, Case{"/broken", false}, Case{"/down", false}}) {
    // A new channel and counter for each case keep one path's results out of the next.
    auto [tx, rx] = make_channel<NewsBatch>();
    auto repaint = std::make_shared<test::CountingRepaint>();
    // Nothing below waits, so the batch and the repaint must both be done when this call returns.
    run_news_worker(server.url(c.path), tx, RepaintHandle(repaint));
    auto batch = rx.try_receive();
    EXPECT_EQ(batch.has_value(), c.batch) << c.path;
    if (batch) {
      EXPECT_EQ(batch->items, std::vector{item("Привет")}) << c.path;
    }
    // A second receive finds nothing: one batch at most, even after success.
    EXPECT_FALSE(rx.try_receive()) << c.path;
    // The repaint is due on failure too, when no batch was sent.
    EXPECT_EQ(repaint->total, 1) << c.path;
  }
}

}  // namespace
}  // namespace kw
