// URL parsing: the WHATWG URL test data (every absolute http/https case, read at run time) and
// the kinds of addresses the launcher itself builds and follows.

#include "updater/url.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/testdata.hpp"

namespace {

using ::testing::HasSubstr;

// The input as the parser sees it: no leading/trailing C0 controls or spaces, no tabs or
// newlines anywhere.
std::string cleaned(std::string_view input) {
  while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
    input.remove_prefix(1);
  while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20) input.remove_suffix(1);
  std::string out;
  for (const char c : input)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// "http" or "https" when the input is an absolute address of one of them, else empty.
std::string web_scheme(const std::string& input) {
  const std::string head = lower(cleaned(input).substr(0, 6));
  if (head.starts_with("http:")) return "http";
  if (head.starts_with("https:")) return "https";
  return {};
}

bool is_slash(char c) { return c == '/' || c == '\\'; }

// "http:x" with an http base is a reference relative to the base; so is "http:/x". Only two
// leading slashes (of either kind) give such an input an authority of its own.
bool takes_base_authority(const std::string& input, const kw::Url* base) {
  const std::string scheme = web_scheme(input);
  const std::string text = cleaned(input);
  const std::string rest = text.substr(scheme.size() + 1);
  return base != nullptr && base->scheme == scheme &&
         !(rest.size() >= 2 && is_slash(rest[0]) && is_slash(rest[1]));
}

// Whether the input's own host holds a non-ASCII code point once percent-decoded: such hosts
// need IDNA, which the launcher does not do.
bool host_needs_idna(const std::string& input, const kw::Url* base) {
  if (takes_base_authority(input, base)) return false;
  const std::string text = cleaned(input);
  std::size_t start = web_scheme(input).size() + 1;
  while (start < text.size() && is_slash(text[start])) ++start;
  std::string host = text.substr(start, text.find_first_of("/\\?#", start) - start);
  if (const std::size_t at = host.rfind('@'); at != std::string::npos) host.erase(0, at + 1);
  if (host.starts_with("[")) return false;
  host = host.substr(0, host.find(':'));
  for (std::size_t i = 0; i < host.size(); ++i) {
    unsigned byte = static_cast<unsigned char>(host[i]);
    if (host[i] == '%' && i + 2 < host.size() &&
        std::isxdigit(static_cast<unsigned char>(host[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(host[i + 2]))) {
      byte = static_cast<unsigned>(std::stoul(host.substr(i + 1, 2), nullptr, 16));
      i += 2;
    }
    if (byte > 0x7F) return true;
  }
  return false;
}

// The URL's parts under the names of the standard's URL object (and of the test data).
std::vector<std::pair<std::string, std::string>> url_fields(const kw::Url& url) {
  const std::string host = url.port.empty() ? url.host : url.host + ":" + url.port;
  const auto prefixed = [](char mark, const std::optional<std::string>& part) {
    return part && !part->empty() ? mark + *part : std::string();
  };
  return {{"href", url.href()},
          {"protocol", url.scheme + ":"},
          {"username", url.username},
          {"password", url.password},
          {"host", host},
          {"hostname", url.host},
          {"port", url.port},
          {"pathname", url.path},
          {"search", prefixed('?', url.query)},
          {"hash", prefixed('#', url.fragment)}};
}

TEST(UrlStandardData, EveryAbsoluteHttpCaseParsesAsTheStandardSays) {
  const std::filesystem::path file = kw::test::testdata_dir() / "url" / "urltestdata.json";
  if (!std::filesystem::is_regular_file(file))
    GTEST_SKIP() << kw::test::missing_testdata(file.parent_path());
  const nlohmann::json cases = nlohmann::json::parse(kw::test::read_file(file), nullptr, false);
  ASSERT_TRUE(cases.is_array() && !cases.empty()) << "cannot read " << file;

  int walked = 0, passed = 0, idna = 0;
  for (const nlohmann::json& entry : cases) {
    if (!entry.is_object()) continue;  // the file's comment lines
    const std::string input = entry.value("input", std::string());
    if (web_scheme(input).empty()) continue;
    ++walked;
    const nlohmann::json base_text = entry.value("base", nlohmann::json());
    const std::string where = "input " + nlohmann::json(input).dump() + " base " + base_text.dump();

    std::optional<kw::Url> base;
    if (base_text.is_string()) {
      kw::Result<kw::Url> parsed = kw::parse_web_url(base_text.get<std::string>());
      ASSERT_TRUE(parsed.ok()) << where << ": the base fails: " << parsed.error();
      base = std::move(parsed.value());
    }
    const kw::Url* base_ptr = base ? &*base : nullptr;
    const kw::Result<kw::Url> got =
        base ? kw::parse_web_url(input, *base) : kw::parse_web_url(input);

    // An absolute address owes nothing to a base it does not take its authority from.
    if (base && !takes_base_authority(input, base_ptr)) {
      const kw::Result<kw::Url> alone = kw::parse_web_url(input);
      EXPECT_EQ(alone.ok(), got.ok()) << where;
      if (alone.ok() && got.ok()) {
        EXPECT_EQ(alone->href(), got->href()) << where;
      }
    }

    if (host_needs_idna(input, base_ptr)) {
      ++idna;
      EXPECT_FALSE(got.ok()) << where << " gave " << got->href();
      if (!got.ok()) {
        EXPECT_THAT(got.error(), HasSubstr("IDNA")) << where;
      }
      continue;
    }
    if (entry.value("failure", false)) {
      EXPECT_FALSE(got.ok()) << where << " should fail, gave " << got->href();
      passed += got.ok() ? 0 : 1;
      continue;
    }
    if (!got.ok()) {
      ADD_FAILURE() << where << " fails: " << got.error();
      continue;
    }
    bool all_equal = true;
    for (const auto& [name, value] : url_fields(*got)) {
      if (entry.contains(name) && entry[name] == value) continue;
      all_equal = false;
      ADD_FAILURE() << where << ": " << name << " is " << nlohmann::json(value).dump()
                    << ", expected " << entry.value(name, nlohmann::json()).dump();
    }
    passed += all_equal ? 1 : 0;
  }
  ASSERT_NE(walked, 0) << "no absolute http/https case found in " << file;
  std::cout << "URL test data: " << walked << " absolute http/https cases walked, " << passed
            << " passed, " << idna
            << " excluded from the comparison (host needs IDNA; each fails)\n";
}

// ---- the launcher's own addresses ---------------------------------------------------------------

struct LauncherCase {
  const char* input;
  const char* base;  // nullptr: absolute
  const char* href;  // nullptr: must fail
};

constexpr const char* manifest_url = "https://kestrelwind.example/launcher/manifest.json?v=1#top";

const LauncherCase launcher_cases[] = {
    // backslash separators, dot segments, spaces, default port
    {"http://Example.COM:80/a\\b/../c d?x y#f", nullptr, "http://example.com/a/c%20d?x%20y#f"},
    {"https://kestrelwind.example:443/launcher/manifest.json", nullptr,
     "https://kestrelwind.example/launcher/manifest.json"},
    {"https://kestrelwind.example:80/x", nullptr, "https://kestrelwind.example:80/x"},
    {"https://cdn.example/client\\system\\l2.exe", nullptr,
     "https://cdn.example/client/system/l2.exe"},
    {"https://cdn.example/клиент/файл 1.txt", nullptr,
     "https://cdn.example/%D0%BA%D0%BB%D0%B8%D0%B5%D0%BD%D1%82/%D1%84%D0%B0%D0%B9%D0%BB%201.txt"},
    {"http://host/a/%2e%2E/b/./c/..", nullptr, "http://host/b/"},
    {" \t https://host/x?\n ", nullptr, "https://host/x?"},
    {"https://host/x#", nullptr, "https://host/x#"},
    {"https://host?a=\"'<>", nullptr, "https://host/?a=%22%27%3C%3E"},
    {"https://host/a^b{c}|d`e\"f<g>", nullptr, "https://host/a%5Eb%7Bc%7D|d%60e%22f%3Cg%3E"},
    {"http://0x7f.1:8080", nullptr, "http://127.0.0.1:8080/"},
    {"http://[0:0:0:0:0:0:0:1]:8080/", nullptr, "http://[::1]:8080/"},
    {"HTTPS://user:p@ss@host/", nullptr, "https://user:p%40ss@host/"},
    // failures
    {"/launcher/manifest.json", nullptr, nullptr},
    {"ftp://host/x", nullptr, nullptr},
    {"file:///C:/Games/l2.exe", nullptr, nullptr},
    {"mailto:support@kestrelwind.example", nullptr, nullptr},
    {"data:text/plain,x", nullptr, nullptr},
    {"https://", nullptr, nullptr},
    {"https://host:65536/", nullptr, nullptr},
    {"https://host:8o/", nullptr, nullptr},
    {"https://пример.рф/", nullptr, nullptr},
    {"https://xn--e1afmkfd.xn--p1ai/", nullptr, nullptr},
    {"https://ho st/", nullptr, nullptr},
    {"https://300.1.1.1/", nullptr, nullptr},
    {"https://[::1/", nullptr, nullptr},
    {"https://[::1:2:3:4:5:6:1.2.3.4]/", nullptr, nullptr},
    {"https://[::1.2.3.04]/", nullptr, nullptr},
    {"https://0x1000000000000000000000001/", nullptr, nullptr},
    // redirect locations, relative to the manifest's address
    {"patch.json", manifest_url, "https://kestrelwind.example/launcher/patch.json"},
    {"", manifest_url, "https://kestrelwind.example/launcher/manifest.json?v=1"},
    {"#news", manifest_url, "https://kestrelwind.example/launcher/manifest.json?v=1#news"},
    {"?v=2", manifest_url, "https://kestrelwind.example/launcher/manifest.json?v=2"},
    {"../files/a b.bin", manifest_url, "https://kestrelwind.example/files/a%20b.bin"},
    {"\\files\\x", manifest_url, "https://kestrelwind.example/files/x"},
    {"//mirror.example/x", manifest_url, "https://mirror.example/x"},
    {"https:x.json", manifest_url, "https://kestrelwind.example/launcher/x.json"},
    {"http:x.json", manifest_url, "http://x.json/"},
    {"ftp://mirror.example/x", manifest_url, nullptr},
    {"//:443/x", manifest_url, nullptr},
};

TEST(UrlLauncherAddresses, ParseOrFailAsTheBrowserWould) {
  const kw::Result<kw::Url> manifest = kw::parse_web_url(manifest_url);
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  for (const LauncherCase& c : launcher_cases) {
    const std::string where =
        "input \"" + std::string(c.input) + "\"" + (c.base ? " with base" : "");
    const kw::Result<kw::Url> got =
        c.base ? kw::parse_web_url(c.input, *manifest) : kw::parse_web_url(c.input);
    if (c.href == nullptr) {
      EXPECT_FALSE(got.ok()) << where << " gave " << got->href();
      if (!got.ok()) {
        EXPECT_FALSE(got.error().empty()) << where;
      }
    } else if (!got.ok()) {
      ADD_FAILURE() << where << " fails: " << got.error();
    } else {
      EXPECT_EQ(got->href(), c.href) << where;
    }
  }
}

TEST(UrlParts, HoldEncodedComponentsAndTellAbsentFromEmpty) {
  const kw::Result<kw::Url> full =
      kw::parse_web_url("HTTPS://Us er:pa:ss@[2001:DB8:0:0:1::]:8443/a/./b/../c?q=1 2#frag ment");
  ASSERT_TRUE(full.ok()) << full.error();
  EXPECT_EQ(full->scheme, "https");
  EXPECT_EQ(full->username, "Us%20er");
  EXPECT_EQ(full->password, "pa%3Ass");
  EXPECT_EQ(full->host, "[2001:db8:0:0:1::]");
  EXPECT_EQ(full->port, "8443");
  EXPECT_EQ(full->path, "/a/c");
  EXPECT_EQ(full->query, "q=1%202");
  EXPECT_EQ(full->fragment, "frag%20ment");
  EXPECT_EQ(full->request_target(), "https://Us%20er:pa%3Ass@[2001:db8:0:0:1::]:8443/a/c?q=1%202");

  const kw::Result<kw::Url> empty_parts = kw::parse_web_url("http://h/p?#");
  ASSERT_TRUE(empty_parts.ok()) << empty_parts.error();
  EXPECT_EQ(empty_parts->query, "");
  EXPECT_EQ(empty_parts->fragment, "");
  EXPECT_EQ(empty_parts->href(), "http://h/p?#");
  EXPECT_EQ(empty_parts->request_target(), "http://h/p?");

  const kw::Result<kw::Url> bare = kw::parse_web_url("http://h");
  ASSERT_TRUE(bare.ok()) << bare.error();
  EXPECT_EQ(bare->path, "/");
  EXPECT_FALSE(bare->query.has_value());
  EXPECT_FALSE(bare->fragment.has_value());
  EXPECT_EQ(bare->href(), "http://h/");
}

}  // namespace
