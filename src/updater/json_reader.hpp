// Strict reading of the launcher's JSON documents (manifests, the settings file, the news feed,
// the launcher version record), and a plain validity check for any JSON text.
//
// read_document parses a text once into a compact tree (nlohmann/json's SAX parser keeps its
// stack on the heap, so deep input cannot overflow ours) and hands the root to a walker written
// for that document. The tree enforces the rules all documents share: one value followed only by
// whitespace, no key twice in any object (skipped ones included), at most 127 levels of arrays
// and objects (skipped values included), at most 1,000,000 values and 65,536 distinct keys, so
// that reading a document of any shape takes memory in proportion to what it really holds. The
// walker adds the rest through read_object, read_record, read_array and ObjectReader: exact keys,
// unknown keys skipped, exact types, unsigned 64-bit integers taken from the number's own text.
//
// The first fault wins; later reads become no-ops and the document fails. Every fault text names
// the fault and ends with " at line L, column C" (both from 1, columns in characters).
//
// Example, for {"title": "Hi", "note": null, "links": [{"label": "a", "url": "b"}]}:
//
//   struct Link { std::string label, url; };
//   struct Page { std::string title = "untitled"; std::optional<std::string> note;
//                 std::vector<Link> links; };
//
//   Result<Page> parse_page(std::string_view text) {
//     Page page;
//     Result<void> read = json::read_document(text, [&](json::Value root) {
//       json::read_object(root, "page", [&](json::ObjectReader& r) {
//         r.field("title", page.title);  // missing: stays "untitled"; null or a number: fault
//         r.field("note", page.note);    // missing: untouched; null: none
//         r.field("links", page.links, [](json::Value v, Link& link) {
//           json::read_object(v, "link", [&](json::ObjectReader& l) {
//             l.require("label", link.label);  // missing or null: fault
//             l.require("url", link.url);
//           });
//         });
//       });
//     });
//     if (!read) return Failure{read.error()};
//     return page;
//   }
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"

namespace kw::json {

class Document;

// One value of a parsed document: a view, valid only inside the walker of read_document.
class Value {
 public:
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

  Kind kind() const;
  // Elements of an array, or member values of an object; 0 for other kinds.
  std::size_t size() const;
  // The decoded text of a string; none for other kinds.
  std::optional<std::string_view> text() const;

  // Records a fault at this value: "<description> at line L, column C". The first fault wins.
  void fail(std::string_view description) const;
  bool failed() const;

  // The elements of an array (or member values of an object), in document order.
  class Iterator;
  struct Elements;
  Elements elements() const;

 private:
  friend class Document;
  friend class ObjectReader;
  Value(Document* document, std::uint32_t index) : document_(document), index_(index) {}
  Value next_sibling() const;

  Document* document_;
  std::uint32_t index_;
};

class Value::Iterator {
 public:
  Value operator*() const { return current_; }
  Iterator& operator++() {
    current_ = current_.next_sibling();
    return *this;
  }
  bool operator!=(const Iterator& other) const { return current_.index_ != other.current_.index_; }

 private:
  friend class Value;
  explicit Iterator(Value current) : current_(current) {}
  Value current_;
};

struct Value::Elements {
  Iterator first, last;
  Iterator begin() const { return first; }
  Iterator end() const { return last; }
};

// How many elements of an array are kept, and what becomes of the others.
struct ArrayLimit {
  std::size_t count = SIZE_MAX;
  bool keep_first = false;  // false: more elements are a fault "more than {count} {what}"
  std::string_view what = "elements";
};

// Reads the fields of one record, either by key (an object) or by position (an array given in
// its place, see read_record). Each call takes one field; a field never given leaves its output
// untouched, so outputs start out holding their defaults.
class ObjectReader {
 public:
  // A string. Null or another type: fault.
  void field(std::string_view key, std::string& out);
  // A string, or null for none. Another type: fault.
  void field(std::string_view key, std::optional<std::string>& out);
  // An unsigned integer: digits only (no sign, fraction or exponent), at most
  // 18446744073709551615; or null for none. Another value: fault.
  void field(std::string_view key, std::optional<std::uint64_t>& out);
  // One string under any of several keys; two of them given: fault.
  void field(std::initializer_list<std::string_view> keys, std::string& out);
  // An array whose elements read_element(Value, T&) reads. Null or another type: fault. On a
  // fault `out` keeps its earlier content.
  template <class T, class ReadElement>
  void field(std::string_view key, std::vector<T>& out, ReadElement&& read_element);
  // The same with a bound on what is kept: `limit.count` elements at most; past them the
  // others are a fault, or, with `limit.keep_first`, read (their faults count) and dropped.
  template <class T, class ReadElement>
  void field(std::string_view key, std::vector<T>& out, ReadElement&& read_element,
             ArrayLimit limit);
  // A string that must be given: missing, null or another type: fault.
  void require(std::string_view key, std::string& out);
  // A string under a key that only the object form carries: records read by position never
  // give it, and their positions are not used up. Missing or null: `out` stays none, a fault
  // when `required`. Another type, or a text `accept` refuses: the fault "<key>: expected
  // <expected>".
  void keyed_field(std::string_view key, std::optional<std::string>& out, bool required,
                   bool (*accept)(std::string_view), std::string_view expected);
  // The same for a key whose other values mean nothing to the reader: a text `accept` refuses,
  // or another type, is skipped like an unknown key's value and leaves `out` none.
  void keyed_field_or_skip(std::string_view key, std::optional<std::string>& out,
                           bool (*accept)(std::string_view));
  // The value under a key that only the object form carries, for a field read its own way;
  // none when missing, and always by position.
  std::optional<Value> keyed(std::string_view key);

 private:
  template <class Fields>
  friend void read_object(Value value, std::string_view what, Fields&& fields);
  template <class Fields>
  friend void read_record(Value value, std::string_view what, Fields&& fields);

  enum class Form { members, positions };
  ObjectReader(Value record, Form form);
  // The value for a field: a member by key, or the next element by position.
  std::optional<Value> take(std::string_view key);
  void read_string(Value value, std::string_view key, std::string& out);
  // The member or element for an array field, when given; another kind: fault.
  std::optional<Value> take_array(std::string_view key);
  // By position: a fault when elements are left over after the last field.
  void finish(std::string_view what);

  Value record_;
  Form form_;
  Value next_;  // by position: the next element to take
  std::size_t taken_ = 0;
};

namespace detail {
bool expect_kind(Value value, Value::Kind kind, std::string_view what);
bool expect_record(Value value, std::string_view what);
void fail_too_many(Value array, const ArrayLimit& limit);

template <class T, class ReadElement>
void read_elements(Value array, std::vector<T>& out, ReadElement& read_element,
                   const ArrayLimit& limit = {}) {
  if (array.size() > limit.count && !limit.keep_first) return fail_too_many(array, limit);
  std::vector<T> items;
  items.reserve(std::min(array.size(), limit.count));
  for (Value element : array.elements()) {
    if (items.size() < limit.count) {
      read_element(element, items.emplace_back());
    } else {
      T dropped{};
      read_element(element, dropped);
    }
    if (array.failed()) return;
  }
  out = std::move(items);
}
}  // namespace detail

// Parses `text` strictly and calls `walk` with its root value. Fails with the first fault of the
// parse or of the walk.
Result<void> read_document(std::string_view text, const std::function<void(Value)>& walk);

// An object whose fields `fields(ObjectReader&)` reads; another kind: fault "<what>: ...".
template <class Fields>
void read_object(Value value, std::string_view what, Fields&& fields) {
  if (!detail::expect_kind(value, Value::Kind::object, what)) return;
  ObjectReader reader(value, ObjectReader::Form::members);
  fields(reader);
}

// Like read_object, but an array is also accepted in its place: its elements are the fields in
// the order `fields` reads them, the missing last ones count as not given, and more elements
// than fields are a fault.
template <class Fields>
void read_record(Value value, std::string_view what, Fields&& fields) {
  if (!detail::expect_record(value, what)) return;
  const bool positional = value.kind() == Value::Kind::array;
  ObjectReader reader(value,
                      positional ? ObjectReader::Form::positions : ObjectReader::Form::members);
  fields(reader);
  if (positional) reader.finish(what);
}

// An array whose elements read_element(Value, T&) reads; another kind: fault "<what>: ...".
template <class T, class ReadElement>
void read_array(Value value, std::string_view what, std::vector<T>& out, ReadElement&& read_element,
                const ArrayLimit& limit = {}) {
  if (!detail::expect_kind(value, Value::Kind::array, what)) return;
  detail::read_elements(value, out, read_element, limit);
}

template <class T, class ReadElement>
void ObjectReader::field(std::string_view key, std::vector<T>& out, ReadElement&& read_element) {
  if (const std::optional<Value> array = take_array(key))
    detail::read_elements(*array, out, read_element);
}

template <class T, class ReadElement>
void ObjectReader::field(std::string_view key, std::vector<T>& out, ReadElement&& read_element,
                         ArrayLimit limit) {
  if (const std::optional<Value> array = take_array(key))
    detail::read_elements(*array, out, read_element, limit);
}

// Any single JSON value (RFC 8259) followed only by whitespace: no limit on depth, duplicate keys
// allowed. A leading UTF-8 byte-order mark is ignored; a NUL byte anywhere is invalid.
bool is_valid_json(std::string_view text);

}  // namespace kw::json
