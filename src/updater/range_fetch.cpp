// Range requests and their answers. Every byte of an answer is held to what was asked: the
// status, the Content-Range of each part, the lengths, the boundary and the delimiters; a part
// head or a delimiter is collected in a small bounded buffer, data goes straight to the sink.
#include "updater/range_fetch.hpp"

#include <algorithm>
#include <optional>

#include "updater/text.hpp"

namespace kw {

namespace {

// A part head, like the preamble, may reach 1024 bytes; one byte more without its end is a fault,
// which keeps held_ bounded whatever the server sends.
constexpr std::size_t max_part_head = 1024;
constexpr std::size_t max_preamble = 1024;
constexpr std::size_t max_epilogue = 1024;

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Whether a Content-Range value names exactly `range` of a file of `file_size` bytes.
bool names_range(std::string_view value, const ByteRange& range, std::uint64_t file_size) {
  value = trim(value);
  if (!value.starts_with("bytes ")) return false;
  value.remove_prefix(6);
  const auto dash = value.find('-');
  const auto slash = value.find('/');
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return false;
  // The header's last position is inclusive and range.end exclusive, hence end - 1: [20, 30) of a
  // 100-byte file must read "bytes 20-29/100".
  return parse_decimal(value.substr(0, dash)) == range.begin &&
         parse_decimal(value.substr(dash + 1, slash - dash - 1)) == range.end - 1 &&
         parse_decimal(value.substr(slash + 1)) == file_size;
}

std::string text_of_range(const ByteRange& range) {
  return std::to_string(range.begin) + "-" + std::to_string(range.end - 1);
}

// The version an answer is of: a strong ETag, else the Last-Modified date.
std::string validator_of(const HttpResponseHead& head) {
  // If-Range takes only strong ETags, so a weak one, marked W/, is passed over for the date.
  if (auto etag = head.header("etag"); etag && !etag->empty() && !etag->starts_with("W/"))
    return *etag;
  return head.header("last-modified").value_or("");
}

// One answer: checked at its head, then its body streamed into the sink.
class RangeReceiver final : public HttpBodyHandler {
 public:
  RangeReceiver(const RangeRequest& request, RangeSink& sink) : request_(request), sink_(sink) {}

  bool on_response(const HttpResponseHead& head) override {
    // A server that ignores Range, or finds that If-Range no longer matches, answers 200 with the
    // whole file, whose bytes do not start at the offsets asked for.
    if (head.status != 206)
      return fail("на запрос частей файла ответ " + std::to_string(head.status));
    // Ranges of an encoded body count encoded bytes, so the offsets would not be those of the
    // plain file.
    if (auto encoding = head.header("content-encoding");
        encoding && !encoding->empty() && to_lower_ascii(*encoding) != "identity")
      return fail("части файла в кодировке " + *encoding);
    const std::string validator = validator_of(head);
    // An answer that gives no validator passes here; only a differing one is refused.
    if (!request_.validator->empty() && !validator.empty() && validator != *request_.validator)
      return fail("файл на сервере сменился");
    // Written back through the pointer, so that later requests sharing it send If-Range and are
    // held to the same version.
    if (request_.validator->empty()) *request_.validator = validator;
    const std::string boundary = multipart_boundary(head.header("content-type").value_or(""));
    if (!boundary.empty()) {
      multipart_.emplace(boundary, request_.ranges, request_.file_size, sink_);
      return true;
    }
    const ByteRange& only = request_.ranges.front();
    // A body that is not multipart can carry one range only, so a request for several is refused
    // here even if the first range matches.
    if (request_.ranges.size() != 1 ||
        !names_range(head.header("content-range").value_or(""), only, request_.file_size))
      return fail("Content-Range " + head.header("content-range").value_or("нет") + " вместо " +
                  text_of_range(only));
    offset_ = only.begin;
    left_ = only.size();
    return true;
  }

  bool on_body(const char* data, std::size_t size) override {
    // Called before the checks, so bytes that are then refused count as transferred too.
    if (request_.on_transfer) request_.on_transfer(size);
    Result<void> taken;
    if (multipart_) {
      taken = multipart_->feed(data, size);
    } else if (size > left_) {
      // The whole piece is refused, even the bytes that would still have fitted; none of it
      // reaches the sink.
      taken = Failure{"часть файла длиннее, чем просили"};
    } else {
      taken = sink_.range_data(offset_, data, size);
      offset_ += size;
      left_ -= size;
    }
    if (taken) return true;
    return fail(taken.error());
  }

  Result<void> finish() const {
    if (fault_) return Failure{*fault_};
    if (multipart_) return multipart_->finish();
    if (left_ != 0) return Failure{"часть файла короче, чем просили"};
    return {};
  }
  const std::optional<std::string>& fault() const { return fault_; }

 private:
  bool fail(std::string text) {
    fault_ = std::move(text);
    return false;
  }

  const RangeRequest& request_;
  RangeSink& sink_;
  std::optional<MultipartRanges> multipart_;
  std::uint64_t offset_ = 0;
  std::uint64_t left_ = 0;
  std::optional<std::string> fault_;
};

}  // namespace

std::string range_header(std::span<const ByteRange> ranges) {
  std::string header = "bytes=";
  for (const ByteRange& range : ranges) {
    // More than the six characters of "bytes=" means a range is already there, so a comma is due.
    if (header.size() > 6) header += ',';
    header += text_of_range(range);
  }
  return header;
}

std::string multipart_boundary(std::string_view content_type) {
  // The lowered copy serves only the search; the boundary is cut from the original text, because
  // its case matters when delimiters are compared.
  const std::string lower = to_lower_ascii(content_type);
  if (!std::string_view(lower).starts_with("multipart/byteranges")) return {};
  const auto at = lower.find("boundary=");
  if (at == std::string::npos) return {};
  std::string_view boundary = content_type.substr(at + 9);
  boundary = boundary.substr(0, boundary.find(';'));
  boundary = trim(boundary);
  if (boundary.size() >= 2 && boundary.front() == '"' && boundary.back() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  // RFC 2046: 1 to 70 characters.
  if (boundary.empty() || boundary.size() > 70) return {};
  return std::string(boundary);
}

MultipartRanges::MultipartRanges(std::string boundary, std::span<const ByteRange> ranges,
                                 std::uint64_t file_size, RangeSink& sink)
    : delimiter_("\r\n--" + boundary), ranges_(ranges), file_size_(file_size), sink_(sink) {}

Result<void> MultipartRanges::feed(const char* data, std::size_t size) {
  // Input may be cut at any byte: state_, held_ and the counters carry over between calls, so a
  // delimiter split across two calls is still recognised. Outside the data and done states one
  // byte is taken at a time, so that none beyond a head or delimiter is swallowed with it.
  while (size > 0) {
    switch (state_) {
      case State::preamble: {
        // The first delimiter may come without its line break, at the very start.
        held_.push_back(*data++);
        --size;
        const std::string_view bare = std::string_view(delimiter_).substr(2);
        const auto at = held_.find(bare);
        // Waits for the two bytes after the boundary: CR LF opens the first part, while "--" would
        // close a body without parts.
        if (at != std::string::npos && held_.size() >= at + bare.size() + 2) {
          if (held_.compare(at + bare.size(), 2, "\r\n") != 0)
            return Failure{"multipart: нет частей"};
          held_.clear();
          state_ = State::headers;
        } else if (held_.size() > max_preamble) {
          return Failure{"multipart: нет границы"};
        }
        break;
      }
      case State::headers: {
        held_.push_back(*data++);
        --size;
        if (held_.ends_with("\r\n\r\n")) {
          if (auto taken = take_headers(); !taken) return taken;
        } else if (held_.size() > max_part_head) {
          return Failure{"multipart: заголовок части слишком длинный"};
        }
        break;
      }
      case State::data: {
        // A piece may run past the end of this part: with left_ = 10 and size = 50, 10 bytes go to
        // the sink and 40 stay for the delimiter state.
        const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(size, left_));
        if (auto written = sink_.range_data(offset_, data, take); !written) return written;
        data += take;
        size -= take;
        offset_ += take;
        left_ -= take;
        if (left_ == 0) state_ = State::delimiter;
        break;
      }
      case State::delimiter: {
        held_.push_back(*data++);
        --size;
        const std::size_t n = std::min(held_.size(), delimiter_.size());
        // Comparing the collected prefix after each byte reports a wrong delimiter at its first
        // wrong byte.
        if (held_.compare(0, n, delimiter_, 0, n) != 0) return Failure{"multipart: нет границы"};
        if (held_.size() < delimiter_.size() + 2) break;
        const std::string_view after = std::string_view(held_).substr(delimiter_.size());
        held_.clear();
        if (after == "--") {
          // part_ advances when a head is accepted, so at a delimiter it equals the number of
          // parts fully received.
          if (part_ != ranges_.size()) return Failure{"multipart: не все части"};
          state_ = State::done;
        } else if (after == "\r\n") {
          // Refusing here keeps take_headers from indexing ranges_ past its end.
          if (part_ == ranges_.size()) return Failure{"multipart: лишняя часть"};
          state_ = State::headers;
        } else {
          return Failure{"multipart: нет границы"};
        }
        break;
      }
      case State::done:
        // Bytes after the closing delimiter are dropped, but counted over all calls.
        epilogue_ += size;
        if (epilogue_ > max_epilogue) return Failure{"multipart: лишние данные"};
        size = 0;
        break;
    }
  }
  return {};
}

Result<void> MultipartRanges::take_headers() {
  const ByteRange& range = ranges_[part_];
  bool named = false;
  std::string_view rest = held_;
  while (!rest.empty()) {
    const auto end = rest.find("\r\n");
    const std::string_view line = rest.substr(0, end);
    // held_ ends with CR LF CR LF, so each find succeeds and end + 2 stays within rest. The last,
    // empty line has no colon and is skipped.
    rest.remove_prefix(end + 2);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (to_lower_ascii(trim(line.substr(0, colon))) != "content-range") continue;
    // A second Content-Range in the same head is refused even when it names the right range.
    if (named || !names_range(line.substr(colon + 1), range, file_size_))
      return Failure{"multipart: Content-Range " + std::string(trim(line.substr(colon + 1))) +
                     " вместо " + text_of_range(range)};
    named = true;
  }
  if (!named) return Failure{"multipart: часть без Content-Range"};
  // held_ must be empty before the data state, since the next delimiter is collected in it from
  // its first byte.
  held_.clear();
  offset_ = range.begin;
  left_ = range.size();
  ++part_;
  state_ = State::data;
  return {};
}

Result<void> MultipartRanges::finish() const {
  // done is entered only when all parts have been received, so the state alone proves
  // completeness.
  if (state_ != State::done) return Failure{"multipart: ответ оборван"};
  return {};
}

Result<void> fetch_ranges(const HttpAgent& agent, const RangeRequest& request, RangeSink& sink) {
  std::vector<HttpHeader> headers{{"Range", range_header(request.ranges)},
                                  {"Accept-Encoding", "identity"}};
  if (!request.validator->empty()) headers.push_back({"If-Range", *request.validator});
  RangeReceiver receiver(request, sink);
  const HttpStreamResult streamed = http_get_stream(agent, request.url, headers, receiver);
  // The receiver's own reason goes first, since it says exactly what was wrong with the answer; a
  // transfer error comes next, and only a transfer without one is tested for a short body.
  if (receiver.fault()) return Failure{*receiver.fault()};
  if (streamed.error) return Failure{http_error_text(*streamed.error)};
  return receiver.finish();
}

}  // namespace kw
