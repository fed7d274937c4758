// The strict JSON reader under walkers of every shape. The input's last byte is the length of a
// script just before it; the rest is the document. The script decides, value by value, which
// reader calls the walker makes (once it runs out, the walker visits every value), so the
// fuzzer explores the readers' calls as well as the texts they read.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "updater/json_reader.hpp"

namespace kw::fuzz {
namespace {

constexpr std::string_view keys[] = {"",      "a",    "b",    "path",    "size",  "url",
                                     "items", "body", "text", "version", "label", "\xC3\xA9"};

class Script {
 public:
  explicit Script(std::string_view bytes) : bytes_(bytes) {}
  // The next byte; 0 once the script has run out.
  std::uint8_t next() {
    if (at_ == bytes_.size()) return 0;
    return static_cast<std::uint8_t>(bytes_[at_++]);
  }
  std::string_view key() { return keys[next() % std::size(keys)]; }

 private:
  std::string_view bytes_;
  std::size_t at_ = 0;
};

struct Element {};

class Walker {
 public:
  explicit Walker(Script& script) : script_(script) {}

  void walk(json::Value value) {
    const bool failed_before = value.failed();
    check_shape(value);
    switch (script_.next() % 7) {
      case 0:
        for (json::Value element : value.elements()) walk(element);
        break;
      case 1:
        json::read_object(value, "object", [&](json::ObjectReader& r) { fields(r); });
        break;
      case 2:
        json::read_record(value, "record", [&](json::ObjectReader& r) { fields(r); });
        break;
      case 3: {
        std::vector<Element> items;
        json::read_array(value, "array", items, [&](json::Value v, Element&) { walk(v); });
        KW_FUZZ_CHECK(value.failed() || items.size() == value.size());
        break;
      }
      case 4:
        value.fail("fault of the walker");
        KW_FUZZ_CHECK(value.failed());
        break;
      case 5: {
        // A bound on the elements kept: past it the others are dropped, or a fault.
        const json::ArrayLimit limit{script_.next() % 4u, script_.next() % 2 == 0, "elements"};
        std::vector<Element> items;
        json::read_array(
            value, "array", items, [&](json::Value v, Element&) { walk(v); }, limit);
        KW_FUZZ_CHECK(items.size() <= limit.count);
        KW_FUZZ_CHECK(value.failed() ||
                      items.size() == std::min<std::size_t>(value.size(), limit.count));
        KW_FUZZ_CHECK(limit.keep_first || value.size() <= limit.count || value.failed());
        break;
      }
      default:
        break;
    }
    // The first fault wins: nothing clears it.
    KW_FUZZ_CHECK(!failed_before || value.failed());
  }

 private:
  // size() is the number of elements (members) of a container and 0 for anything else.
  static void check_shape(json::Value value) {
    std::size_t count = 0;
    for (json::Value element : value.elements()) {
      (void)element;
      ++count;
    }
    KW_FUZZ_CHECK(count == value.size());
    const bool container =
        value.kind() == json::Value::Kind::array || value.kind() == json::Value::Kind::object;
    KW_FUZZ_CHECK(container || count == 0);
  }

  void fields(json::ObjectReader& r) {
    for (int n = script_.next() % 8; n > 0; --n) {
      switch (script_.next() % 6) {
        case 0: {
          std::string out = "untouched";
          r.field(script_.key(), out);
          KW_FUZZ_CHECK(is_utf8(out));
          break;
        }
        case 1: {
          std::optional<std::string> out;
          r.field(script_.key(), out);
          KW_FUZZ_CHECK(!out || is_utf8(*out));
          break;
        }
        case 2: {
          std::optional<std::uint64_t> out;
          r.field(script_.key(), out);
          break;
        }
        case 3: {
          std::string out;
          const std::string_view a = script_.key(), b = script_.key(), c = script_.key();
          r.field({a, b, c}, out);
          KW_FUZZ_CHECK(is_utf8(out));
          break;
        }
        case 4: {
          std::vector<Element> items;
          r.field(script_.key(), items, [&](json::Value v, Element&) { walk(v); });
          break;
        }
        default: {
          std::string out;
          r.require(script_.key(), out);
          KW_FUZZ_CHECK(is_utf8(out));
          break;
        }
      }
    }
  }

  Script& script_;
};

}  // namespace
}  // namespace kw::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kw;
  using namespace kw::fuzz;
  std::string_view text = as_text(data, size);
  std::string_view script_bytes;
  if (!text.empty()) {
    const std::size_t script_size =
        std::min<std::size_t>(static_cast<std::uint8_t>(text.back()), text.size() - 1);
    script_bytes = text.substr(text.size() - 1 - script_size, script_size);
    text = text.substr(0, text.size() - 1 - script_size);
  }

  Script script(script_bytes);
  Walker walker(script);
  const Result<void> walked =
      json::read_document(text, [&](json::Value root) { walker.walk(root); });
  const Result<void> parsed = json::read_document(text, [](json::Value) {});
  const bool valid = json::is_valid_json(text);

  if (!walked) KW_FUZZ_CHECK(is_json_fault_text(walked.error()));
  // A walker only adds faults; a text that does not parse fails the same way whatever reads it.
  KW_FUZZ_CHECK(parsed || (!walked && walked.error() == parsed.error()));
  // The strict rules only narrow plain JSON, by duplicate keys and by depth.
  if (parsed) KW_FUZZ_CHECK(valid);
  if (valid && !parsed)
    KW_FUZZ_CHECK(parsed.error().find(" given twice at line ") != std::string::npos ||
                  parsed.error().starts_with("nesting deeper than 127 levels"));
  return 0;
}
