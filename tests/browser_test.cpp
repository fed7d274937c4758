// Which addresses are handed to the browser: plain http(s) addresses only.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "main/browser.hpp"

namespace kw {
namespace {

// One row of the table: an address and the answer is_web_address must give for it. The address is
// a std::string because one row carries a NUL byte inside it.
struct AddressCase {
  std::string url;
  bool accepted;
};

TEST(BrowserAddress, OnlyPlainWebAddressesAreOpened) {
  // Upper and mixed case schemes and raw Cyrillic letters pass, while a space, tab, line break,
  // NUL or DEL anywhere fails the whole address. The NUL row states its length, 30: read as a
  // plain C string it would end after 28 bytes and become an ordinary address.
  const std::vector<AddressCase> cases = {
      {"http://kestrelwind.example/", true},
      {"https://kestrelwind.example/forum/category.php?id=5", true},
      {"HTTPS://Kestrelwind.Example/news.php", true},
      {"hTtP://x", true},
      {"https://kestrelwind.example/новости?тег=патч", true},
      {"https://kestrelwind.example/a%20b#top", true},
      {"file:///C:/Windows/System32/calc.exe", false},
      {"file://server/share/run.exe", false},
      {"javascript:alert(1)", false},
      {"C:\\x.exe", false},
      {"\\\\server\\share\\x.exe", false},
      {"/usr/bin/xterm", false},
      {"https", false},
      {"https:", false},
      {"https:/kestrelwind.example", false},
      {"https//kestrelwind.example", false},
      {"https://", false},
      {"ftp://kestrelwind.example/", false},
      {"httpx://kestrelwind.example/", false},
      {"", false},
      {"  https://kestrelwind.example/", false},
      {"https://kestrelwind.example/\nC:\\x.exe", false},
      {"https://kestrelwind.example/ --new-window", false},
      {"https://kestrelwind.example/\t", false},
      {"https://kestrelwind.example/\r", false},
      {std::string("https://kestrelwind.example/\0x", 30), false},
      {"https://kestrelwind.example/\x7f", false},
  };
  // The byte count in the message tells apart rows whose control characters do not show in print.
  for (const auto& c : cases) {
    EXPECT_EQ(is_web_address(c.url), c.accepted)
        << "address: \"" << c.url << "\" (" << c.url.size() << " bytes)";
  }
}

}  // namespace
}  // namespace kw
