// The basic URL parser of the WHATWG URL Standard, cut down to the two schemes the launcher
// speaks (http and https, both "special"). The parser's states are grouped into a few
// functions: scheme, relative reference, authority (userinfo, host, port), path, query and
// fragment. Hosts are domains, IPv4 or IPv6 addresses.
//
// There is no IDNA library on either target, so a host that would need UTS #46 processing
// fails: any non-ASCII code point in the host (after percent-decoding) and any "xn--" label,
// whose Punycode would have to be decoded and validated against the Unicode tables. All-ASCII
// hosts without such labels take the standard's fast path: they are only lower-cased.
//
// Index of this file:
// [SECTION] Characters and percent-encoding
// [SECTION] IPv4
// [SECTION] IPv6
// [SECTION] Host and port
// [SECTION] Path segments
// [SECTION] The parser

#include "updater/url.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "updater/text.hpp"

namespace kw {
namespace {

// [SECTION] Characters and percent-encoding

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_slash(char c) { return c == '/' || c == '\\'; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Printable ASCII each set adds to the C0 controls and the bytes above "~", which every set
// encodes. Working on UTF-8 bytes gives the standard's UTF-8 percent-encoding directly (bytes
// of malformed UTF-8 are encoded as they stand rather than as U+FFFD).
constexpr std::string_view fragment_set = " \"<>`";
constexpr std::string_view query_set = " \"#<>'";  // the special-query set
constexpr std::string_view path_set = " \"#<>?^`{}";
constexpr std::string_view userinfo_set = " \"#<>?^`{}/:;=@[\\]|";

void append_encoded(std::string& out, std::string_view text, std::string_view set) {
  static constexpr char hex_digits[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte > 0x7E || set.find(c) != std::string_view::npos) {
      out += '%';
      out += hex_digits[byte >> 4];
      out += hex_digits[byte & 0xF];
    } else {
      out += c;
    }
  }
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
        hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// [SECTION] IPv4

// Anything above 2^32 is out of range wherever it stands, so values saturate there.
constexpr std::uint64_t ipv4_overflow = std::uint64_t{1} << 32;

// One dotted part: decimal, octal with a leading "0", hex with "0x"; "0x" alone is 0.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  std::uint64_t value = 0;
  for (const char c : part) {
    const int digit = hex_value(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = std::min(value * static_cast<unsigned>(radix) + static_cast<unsigned>(digit),
                     ipv4_overflow);
  }
  return value;
}

// A domain whose last label is a number is an IPv4 address (and fails if it is not a valid one).
bool ends_in_number(std::string_view domain) {
  if (domain.ends_with('.')) domain.remove_suffix(1);
  const std::string_view last = domain.substr(domain.rfind('.') + 1);
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view text) {
  const Failure bad{"invalid IPv4 address"};
  if (text.ends_with('.')) text.remove_suffix(1);
  std::array<std::uint64_t, 4> numbers{};
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    if (count == numbers.size()) return bad;
    const std::size_t dot = std::min(text.find('.', start), text.size());
    const std::optional<std::uint64_t> number = parse_ipv4_number(text.substr(start, dot - start));
    if (!number) return bad;
    numbers[count++] = *number;
    if (dot == text.size()) break;
    start = dot + 1;
  }
  // Leading parts are single bytes; the last one fills all the bytes that remain.
  std::uint64_t address = numbers[count - 1];
  if (address >= (std::uint64_t{1} << (8 * (5 - count)))) return bad;
  for (std::size_t i = 0; i + 1 < count; ++i) {
    if (numbers[i] > 255) return bad;
    address += numbers[i] << (8 * (3 - i));
  }
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (shift != 24) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// [SECTION] IPv6

Result<std::string> parse_ipv6(std::string_view text) {
  const Failure bad{"invalid IPv6 address"};
  std::array<std::uint16_t, 8> pieces{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t p = 0;
  const auto at = [&](std::size_t i) { return i < text.size() ? text[i] : '\0'; };
  const auto more = [&] { return p < text.size(); };

  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad;
    p += 2;
    compress = ++piece;
  }
  while (more()) {
    if (piece == 8) return bad;
    if (at(p) == ':') {
      if (compress) return bad;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    while (length < 4 && more() && hex_value(at(p)) >= 0) {
      value = value * 16 + static_cast<unsigned>(hex_value(at(p)));
      ++p;
      ++length;
    }
    if (at(p) == '.' && more()) {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0 || piece > 6) return bad;
      p -= length;
      int numbers_seen = 0;
      while (more()) {
        if (numbers_seen > 0) {
          if (at(p) != '.' || numbers_seen == 4) return bad;
          ++p;
        }
        if (!more() || !is_digit(at(p))) return bad;
        int number = -1;
        while (more() && is_digit(at(p))) {
          if (number == 0) return bad;  // no leading zeros
          number = (number < 0 ? 0 : number * 10) + (at(p) - '0');
          if (number > 255) return bad;
          ++p;
        }
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + number);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad;
      break;
    }
    if (more() && at(p) == ':') {
      ++p;
      if (!more()) return bad;
    } else if (more()) {
      return bad;
    }
    pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    // Move the pieces after "::" to the end; the gap stays zero.
    std::size_t swaps = piece - *compress;
    for (piece = 7; piece != 0 && swaps > 0; --piece, --swaps)
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
  } else if (piece != 8) {
    return bad;
  }

  // The first longest run of two or more zero pieces is written as "::".
  std::size_t run_start = pieces.size();
  std::size_t run_length = 1;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (pieces[i] != 0) continue;
    std::size_t j = i;
    while (j < pieces.size() && pieces[j] == 0) ++j;
    if (j - i > run_length) {
      run_start = i;
      run_length = j - i;
    }
    i = j;
  }
  std::string out = "[";
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    if (i == run_start) {
      out += i == 0 ? "::" : ":";
      i += run_length - 1;
      continue;
    }
    char digits[4];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, pieces[i], 16).ptr);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// [SECTION] Host and port

Result<std::string> parse_host(std::string_view text) {
  if (text.front() == '[') {
    if (text.size() < 2 || text.back() != ']') return Failure{"invalid IPv6 address"};
    return parse_ipv6(text.substr(1, text.size() - 2));
  }
  std::string domain = percent_decode(text);
  const Failure needs_idna{"host needs IDNA processing, which is not supported"};
  for (char& c : domain) {
    if (static_cast<unsigned char>(c) > 0x7F) return needs_idna;
    c = ascii_lower(c);
  }
  for (std::size_t start = 0; start <= domain.size();) {
    const std::size_t dot = std::min(domain.find('.', start), domain.size());
    if (std::string_view(domain).substr(start, dot - start).starts_with("xn--")) return needs_idna;
    start = dot + 1;
  }
  for (const char c : domain) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F ||
        std::string_view(" #%/:<>?@[\\]^|").find(c) != std::string_view::npos)
      return Failure{"forbidden character in host"};
  }
  if (ends_in_number(domain)) return parse_ipv4(domain);
  return domain;
}

// Decimal, at most 65535; the scheme's default port serialises as no port.
Result<std::string> parse_port(std::string_view text, std::string_view scheme) {
  if (text.empty()) return std::string();
  unsigned value = 0;
  for (const char c : text) {
    if (!is_digit(c)) return Failure{"invalid port"};
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return Failure{"port out of range"};
  }
  if (value == (scheme == "https" ? 443u : 80u)) return std::string();
  return std::to_string(value);
}

// [SECTION] Path segments

// `pattern` is in lower case; `text` may be in any case.
bool matches_lower(std::string_view text, std::string_view pattern) {
  return text.size() == pattern.size() &&
         std::equal(text.begin(), text.end(), pattern.begin(),
                    [](char t, char p) { return ascii_lower(t) == p; });
}

bool is_single_dot(std::string_view s) { return s == "." || matches_lower(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || matches_lower(s, ".%2e") || matches_lower(s, "%2e.") ||
         matches_lower(s, "%2e%2e");
}

// [SECTION] The parser

class Parser {
 public:
  Parser(std::string_view input, const Url* base) : base_(base) {
    // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
      input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
      input.remove_suffix(1);
    in_.reserve(input.size());
    for (const char c : input)
      if (c != '\t' && c != '\n' && c != '\r') in_ += c;
  }

  Result<Url> run() {
    std::optional<std::string> scheme = take_scheme();
    if (!scheme) {
      if (base_ == nullptr) return Failure{"not an absolute address"};
      url_.scheme = base_->scheme;
      return relative();
    }
    if (*scheme != "http" && *scheme != "https") return Failure{"unsupported scheme: " + *scheme};
    url_.scheme = std::move(*scheme);
    // With a base of the same scheme, "http:x" is a reference relative to that base; only
    // "//" starts an authority there. Otherwise any run of slashes does.
    if (base_ != nullptr && base_->scheme == url_.scheme &&
        !std::string_view(in_).substr(pos_).starts_with("//"))
      return relative();
    skip_slashes();
    return authority();
  }

 private:
  bool at_end() const { return pos_ == in_.size(); }
  char peek() const { return at_end() ? '\0' : in_[pos_]; }
  void skip_slashes() {
    while (!at_end() && is_slash(in_[pos_])) ++pos_;
  }

  // A letter, then letters, digits, "+", "-" or ".", then ":". Without it the input is relative.
  std::optional<std::string> take_scheme() {
    if (in_.empty() || !is_alpha(in_[0])) return std::nullopt;
    std::size_t i = 1;
    while (i < in_.size() && (is_alpha(in_[i]) || is_digit(in_[i]) || in_[i] == '+' ||
                              in_[i] == '-' || in_[i] == '.'))
      ++i;
    if (i == in_.size() || in_[i] != ':') return std::nullopt;
    std::string scheme = in_.substr(0, i);
    std::transform(scheme.begin(), scheme.end(), scheme.begin(), ascii_lower);
    pos_ = i + 1;
    return scheme;
  }

  void copy_authority_from_base() {
    url_.username = base_->username;
    url_.password = base_->password;
    url_.host = base_->host;
    url_.port = base_->port;
  }

  // Relative reference: "//authority…", "/path…", "?query", "#fragment" or a relative path.
  Result<Url> relative() {
    if (is_slash(peek())) {
      ++pos_;
      if (is_slash(peek())) {
        skip_slashes();
        return authority();
      }
      copy_authority_from_base();
      return path_query_fragment();
    }
    copy_authority_from_base();
    url_.path = base_->path;
    url_.query = base_->query;
    if (!at_end() && peek() != '?' && peek() != '#') {
      url_.query.reset();
      shorten_path();
      read_path();
    }
    read_query_and_fragment();
    return std::move(url_);
  }

  // Userinfo up to the last "@", host up to a ":" outside brackets, then the port.
  Result<Url> authority() {
    const std::size_t end = std::min(in_.find_first_of("/\\?#", pos_), in_.size());
    std::string_view rest = std::string_view(in_).substr(pos_, end - pos_);
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
      const std::string_view userinfo = rest.substr(0, at);
      const std::size_t colon = userinfo.find(':');
      append_encoded(url_.username, userinfo.substr(0, colon), userinfo_set);
      if (colon != std::string_view::npos)
        append_encoded(url_.password, userinfo.substr(colon + 1), userinfo_set);
      rest.remove_prefix(at + 1);
    }
    std::size_t colon = std::string_view::npos;
    bool in_brackets = false;
    for (std::size_t i = 0; i < rest.size() && colon == std::string_view::npos; ++i) {
      if (rest[i] == '[') in_brackets = true;
      if (rest[i] == ']') in_brackets = false;
      if (rest[i] == ':' && !in_brackets) colon = i;
    }
    const std::string_view host_text = rest.substr(0, colon);
    if (host_text.empty()) return Failure{"missing host"};
    Result<std::string> host = parse_host(host_text);
    if (!host) return Failure{host.error()};
    url_.host = std::move(*host);
    if (colon != std::string_view::npos) {
      Result<std::string> port = parse_port(rest.substr(colon + 1), url_.scheme);
      if (!port) return Failure{port.error()};
      url_.port = std::move(*port);
    }
    pos_ = end;
    return path_query_fragment();
  }

  Result<Url> path_query_fragment() {
    if (is_slash(peek())) ++pos_;
    read_path();
    read_query_and_fragment();
    return std::move(url_);
  }

  void shorten_path() {
    if (const std::size_t slash = url_.path.rfind('/'); slash != std::string::npos)
      url_.path.resize(slash);
  }

  // Segments from the current position up to "?", "#" or the end; "\" separates like "/".
  void read_path() {
    for (;;) {
      const std::size_t end = std::min(in_.find_first_of("/\\?#", pos_), in_.size());
      const std::string_view segment = std::string_view(in_).substr(pos_, end - pos_);
      const bool more = end < in_.size() && is_slash(in_[end]);
      if (is_double_dot(segment)) {
        shorten_path();
        if (!more) url_.path += '/';
      } else if (is_single_dot(segment)) {
        if (!more) url_.path += '/';
      } else {
        url_.path += '/';
        append_encoded(url_.path, segment, path_set);
      }
      pos_ = end;
      if (!more) return;
      ++pos_;
    }
  }

  void read_query_and_fragment() {
    if (peek() == '?') {
      const std::size_t end = std::min(in_.find('#', pos_), in_.size());
      url_.query.emplace();
      append_encoded(*url_.query, std::string_view(in_).substr(pos_ + 1, end - pos_ - 1),
                     query_set);
      pos_ = end;
    }
    if (peek() == '#') {
      url_.fragment.emplace();
      append_encoded(*url_.fragment, std::string_view(in_).substr(pos_ + 1), fragment_set);
      pos_ = in_.size();
    }
  }

  std::string in_;
  std::size_t pos_ = 0;
  const Url* base_;
  Url url_;
};

}  // namespace

std::string Url::request_target() const {
  std::string out = scheme + "://";
  if (!username.empty() || !password.empty()) {
    out += username;
    if (!password.empty()) out += ':' + password;
    out += '@';
  }
  out += host;
  if (!port.empty()) out += ':' + port;
  out += path;
  if (query) out += '?' + *query;
  return out;
}

std::string Url::href() const {
  std::string out = request_target();
  if (fragment) out += '#' + *fragment;
  return out;
}

Result<Url> parse_web_url(std::string_view input) { return Parser(input, nullptr).run(); }

Result<Url> parse_web_url(std::string_view input, const Url& base) {
  return Parser(input, &base).run();
}

}  // namespace kw
