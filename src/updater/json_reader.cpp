// The strict JSON reader: a SAX handler that builds a flat tree (values in document order, each
// knowing where its subtree ends), and the walkers over that tree.
//
// Index of this file:
// [SECTION] The tree
// [SECTION] Values
// [SECTION] Records
// [SECTION] Documents
#include "updater/json_reader.hpp"

#include <algorithm>
#include <deque>
#include <limits>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "updater/text.hpp"

namespace kw::json {

namespace {

constexpr std::size_t max_depth = 127;
// Every document the launcher reads is far smaller. A text made to cost a reader the most memory
// per byte (a value every two bytes, a new key for every value) is refused before its tree
// outgrows a few tens of MiB: a value takes 24 bytes, a distinct key about a hundred.
constexpr std::size_t max_values = 1'000'000;
constexpr std::size_t max_distinct_keys = 65'536;
constexpr std::uint32_t no_key = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint32_t no_object = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

// Fault texts quote keys from the document: control characters escaped, and a long key cut so
// that the text stays one short line.
std::string quote_key(std::string_view key) {
  constexpr std::size_t max_bytes = 60;
  std::size_t shown = std::min(key.size(), max_bytes);
  // Never cut inside a UTF-8 sequence.
  while (shown < key.size() && shown > 0 && (static_cast<unsigned char>(key[shown]) & 0xC0) == 0x80)
    --shown;
  std::string out = "\"";
  for (const char ch : key.substr(0, shown)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c < 0x20) {
      constexpr char hex[] = "0123456789abcdef";
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  if (shown < key.size()) out += "…";
  out += '"';
  return out;
}

std::string at_line_column(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  const std::size_t column = 1 + count_code_points(text.substr(line_start, offset - line_start));
  return " at line " + std::to_string(line) + ", column " + std::to_string(column);
}

// nlohmann's text reads "[json.exception.parse_error.101] parse error at line 1, column 4:
// syntax error while parsing value - <fault>; last read: '<input>'; expected <token>". Keep the
// fault and the expectation; the quoted input may hold any bytes, which a status line cannot show.
std::string syntax_fault(const std::string& message, const std::string& last_token) {
  std::string fault = message;
  if (const auto syntax = fault.find("syntax error "); syntax != std::string::npos) {
    if (const auto dash = fault.find("- ", syntax); dash != std::string::npos)
      fault.erase(0, dash + 2);
  }
  const std::string echo = "; last read: '" + last_token + "'";
  if (const auto at = fault.find(echo); at != std::string::npos) fault.erase(at, echo.size());
  return fault;
}

std::optional<std::uint64_t> unsigned_value(std::string_view digits) {
  constexpr std::string_view largest = "18446744073709551615";
  if (digits.empty() || digits.size() > largest.size()) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  if (digits.size() == largest.size() && digits > largest) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) value = value * 10 + static_cast<std::uint64_t>(c - '0');
  return value;
}

// [SECTION] The tree

struct Node {
  std::uint32_t offset = 0;  // where the value's token starts in the text
  std::uint32_t end = 0;     // index one past the last node of this value's subtree
  std::uint32_t key = no_key;
  std::uint32_t data = 0;    // string: start of its bytes (text or arena); number: start in the
                             // text; array or object: number of elements
  std::uint32_t length = 0;  // string or number: length in bytes
  Value::Kind kind = Value::Kind::null;
  bool in_arena = false;  // a string with escapes, decoded into the arena
};

}  // namespace

class Document {
 public:
  explicit Document(std::string_view text) : text_(text) {}

  bool parse();
  Value root() { return Value(this, 0); }
  const Node& node(std::uint32_t index) const { return nodes_[index]; }

  std::string_view bytes(const Node& node) const {
    const std::string_view source = node.in_arena ? std::string_view(arena_) : text_;
    return source.substr(node.data, node.length);
  }
  std::optional<std::uint32_t> find_key(std::string_view key) const {
    const auto found = key_ids_.find(key);
    if (found == key_ids_.end()) return std::nullopt;
    return found->second;
  }

  void fail_at(std::size_t offset, std::string_view description) {
    if (fault_) return;
    fault_ = std::string(description) + at_line_column(text_, offset);
  }
  bool failed() const { return fault_.has_value(); }
  const std::string& fault() const { return *fault_; }

 private:
  friend class TreeBuilder;

  std::uint32_t intern(const std::string& key) {
    if (const auto found = key_ids_.find(key); found != key_ids_.end()) return found->second;
    const auto id = static_cast<std::uint32_t>(keys_.size());
    keys_.push_back(key);  // a deque never moves its elements: the map's views stay valid
    key_ids_.emplace(keys_.back(), id);
    return id;
  }

  std::string_view text_;
  std::vector<Node> nodes_;
  std::string arena_;
  std::deque<std::string> keys_;
  std::unordered_map<std::string_view, std::uint32_t> key_ids_;
  std::optional<std::string> fault_;
};

// The SAX events carry no positions, so the builder walks the text beside the parser: between two
// events there is only whitespace, ',' and ':', and each token's end is found from its start.
// nlohmann has validated every token before it reports it.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  explicit TreeBuilder(Document& doc) : doc_(doc), text_(doc.text_) {
    if (text_.starts_with(utf8_bom)) cursor_ = utf8_bom.size();  // nlohmann skips it too
  }

  bool null() { return literal(Value::Kind::null, 4); }
  bool boolean(bool value) { return literal(Value::Kind::boolean, value ? 4 : 5); }
  bool number_integer(json::number_integer_t) { return number(); }
  bool number_unsigned(json::number_unsigned_t) { return number(); }
  bool number_float(json::number_float_t, const json::string_t&) { return number(); }
  bool string(json::string_t& decoded) {
    const std::size_t start = token_start();
    if (!room_for_value(start)) return false;
    const bool escaped = skip_string();
    Node& node = add(Value::Kind::string, start);
    if (escaped) {
      node.in_arena = true;
      node.data = static_cast<std::uint32_t>(doc_.arena_.size());
      doc_.arena_ += decoded;
      node.length = static_cast<std::uint32_t>(decoded.size());
    } else {
      node.data = static_cast<std::uint32_t>(start + 1);
      node.length = static_cast<std::uint32_t>(cursor_ - start - 2);
    }
    return true;
  }
  // Only binary formats (CBOR, MessagePack, …) produce this event; JSON text never does.
  bool binary(json::binary_t&) { return false; }

  bool start_object(std::size_t) { return open(Value::Kind::object); }
  bool start_array(std::size_t) { return open(Value::Kind::array); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& key) {
    const std::size_t start = token_start();
    skip_string();
    if (doc_.keys_.size() == max_distinct_keys && !doc_.find_key(key)) {
      doc_.fail_at(start, "more than " + std::to_string(max_distinct_keys) + " distinct keys");
      return false;
    }
    const std::uint32_t id = doc_.intern(key);
    if (id >= seen_in_.size()) seen_in_.resize(id + 1, no_object);
    const std::uint32_t object = open_.back().node;
    if (seen_in_[id] == object) {
      doc_.fail_at(start, quote_key(key) + " given twice");
      return false;
    }
    shadowed_.push_back({id, seen_in_[id]});
    seen_in_[id] = object;
    pending_key_ = id;
    return true;
  }

  bool parse_error(std::size_t position, const std::string& last_token,
                   const nlohmann::detail::exception& error) {
    // nlohmann refuses numbers beyond the range of a double (1e400), even where they would only be
    // skipped. The number has not been reported yet, so the cursor finds its start.
    if (error.id == number_overflow) {
      doc_.fail_at(token_start(), "number out of range");
      return false;
    }
    // position counts the bytes read, the offending one included.
    doc_.fail_at(position == 0 ? 0 : position - 1, syntax_fault(error.what(), last_token));
    return false;
  }

 private:
  static constexpr int number_overflow = 406;  // nlohmann's out_of_range.406

  struct Open {
    std::uint32_t node;
    std::uint32_t count;
    std::size_t shadowed_base;
  };
  struct Shadowed {
    std::uint32_t key;
    std::uint32_t object;  // the object that held this key before the inner one took it
  };

  std::size_t token_start() {
    while (cursor_ < text_.size()) {
      const char c = text_[cursor_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ',' && c != ':') break;
      ++cursor_;
    }
    return cursor_;
  }
  // Moves past a string token starting at the cursor; tells whether it holds an escape.
  bool skip_string() {
    bool escaped = false;
    std::size_t i = cursor_ + 1;
    while (text_[i] != '"') {
      if (text_[i] == '\\') {
        escaped = true;
        ++i;
      }
      ++i;
    }
    cursor_ = i + 1;
    return escaped;
  }

  bool room_for_value(std::size_t start) {
    if (doc_.nodes_.size() < max_values) return true;
    doc_.fail_at(start, "more than " + std::to_string(max_values) + " values");
    return false;
  }
  Node& add(Value::Kind kind, std::size_t start) {
    if (!open_.empty()) ++open_.back().count;
    Node& node = doc_.nodes_.emplace_back();
    node.kind = kind;
    node.offset = static_cast<std::uint32_t>(start);
    node.end = static_cast<std::uint32_t>(doc_.nodes_.size());
    node.key = pending_key_;
    pending_key_ = no_key;
    return node;
  }
  bool literal(Value::Kind kind, std::size_t length) {
    const std::size_t start = token_start();
    if (!room_for_value(start)) return false;
    cursor_ += length;
    add(kind, start);
    return true;
  }
  bool number() {
    const std::size_t start = token_start();
    if (!room_for_value(start)) return false;
    while (cursor_ < text_.size()) {
      const char c = text_[cursor_];
      if ((c < '0' || c > '9') && c != '-' && c != '+' && c != '.' && c != 'e' && c != 'E') break;
      ++cursor_;
    }
    Node& node = add(Value::Kind::number, start);
    node.data = static_cast<std::uint32_t>(start);
    node.length = static_cast<std::uint32_t>(cursor_ - start);
    return true;
  }
  bool open(Value::Kind kind) {
    const std::size_t start = token_start();
    ++cursor_;
    if (open_.size() == max_depth) {
      doc_.fail_at(start, "nesting deeper than " + std::to_string(max_depth) + " levels");
      return false;
    }
    if (!room_for_value(start)) return false;
    add(kind, start);
    open_.push_back({static_cast<std::uint32_t>(doc_.nodes_.size() - 1), 0, shadowed_.size()});
    return true;
  }
  bool close() {
    token_start();
    ++cursor_;
    const Open done = open_.back();
    open_.pop_back();
    Node& node = doc_.nodes_[done.node];
    node.end = static_cast<std::uint32_t>(doc_.nodes_.size());
    node.data = done.count;
    // Hand the keys of this object back to the objects around it, for their duplicate checks.
    while (shadowed_.size() > done.shadowed_base) {
      seen_in_[shadowed_.back().key] = shadowed_.back().object;
      shadowed_.pop_back();
    }
    return true;
  }

  Document& doc_;
  std::string_view text_;
  std::size_t cursor_ = 0;
  std::vector<Open> open_;
  std::uint32_t pending_key_ = no_key;
  // For each key id, the innermost open object that holds it: a key met again while its object
  // is still the same one is a duplicate. Linear in the document, whatever its shape.
  std::vector<std::uint32_t> seen_in_;
  std::vector<Shadowed> shadowed_;
};

bool Document::parse() {
  // Offsets and lengths are 32-bit; the launcher's documents are far smaller.
  if (text_.size() >= std::numeric_limits<std::uint32_t>::max()) {
    fail_at(0, "document of 4 GiB or more");
    return false;
  }
  // nlohmann takes a NUL byte for the end of the input; JSON allows it nowhere.
  if (const auto nul = text_.find('\0'); nul != std::string_view::npos) {
    fail_at(nul, "NUL byte");
    return false;
  }
  // Every value but the nested openings takes two bytes or more: room for them all at once, so
  // the tree is never copied while it grows (pages are only taken as it fills them).
  nodes_.reserve(std::min(text_.size() / 2 + max_depth + 1, max_values));
  TreeBuilder builder(*this);
  nlohmann::json::sax_parse(text_.data(), text_.data() + text_.size(), &builder);
  return !failed();
}

// [SECTION] Values

Value::Kind Value::kind() const { return document_->node(index_).kind; }

std::optional<std::string_view> Value::text() const {
  if (kind() != Kind::string) return std::nullopt;
  return document_->bytes(document_->node(index_));
}

std::size_t Value::size() const {
  const Node& node = document_->node(index_);
  return node.kind == Kind::array || node.kind == Kind::object ? node.data : 0;
}

void Value::fail(std::string_view description) const {
  document_->fail_at(document_->node(index_).offset, description);
}

bool Value::failed() const { return document_->failed(); }

Value::Elements Value::elements() const {
  const Node& node = document_->node(index_);
  const bool container = node.kind == Kind::array || node.kind == Kind::object;
  const std::uint32_t first = container ? index_ + 1 : node.end;
  return {Iterator(Value(document_, first)), Iterator(Value(document_, node.end))};
}

Value Value::next_sibling() const { return Value(document_, document_->node(index_).end); }

// [SECTION] Records

namespace detail {

void fail_too_many(Value array, const ArrayLimit& limit) {
  array.fail("more than " + std::to_string(limit.count) + " " + std::string(limit.what));
}

bool expect_kind(Value value, Value::Kind kind, std::string_view what) {
  if (value.failed()) return false;
  if (value.kind() == kind) return true;
  value.fail(std::string(what) +
             (kind == Value::Kind::object ? ": expected an object" : ": expected an array"));
  return false;
}

bool expect_record(Value value, std::string_view what) {
  if (value.failed()) return false;
  if (value.kind() == Value::Kind::object || value.kind() == Value::Kind::array) return true;
  value.fail(std::string(what) + ": expected an object or an array");
  return false;
}

}  // namespace detail

ObjectReader::ObjectReader(Value record, Form form)
    : record_(record), form_(form), next_(*record.elements().begin()) {}

std::optional<Value> ObjectReader::take(std::string_view key) {
  const Document& doc = *record_.document_;
  const std::uint32_t end = doc.node(record_.index_).end;
  if (form_ == Form::positions) {
    if (next_.index_ == end) return std::nullopt;
    const Value value = next_;
    next_ = next_.next_sibling();
    ++taken_;
    return value;
  }
  const auto id = doc.find_key(key);
  if (!id) return std::nullopt;
  for (std::uint32_t i = record_.index_ + 1; i < end; i = doc.node(i).end)
    if (doc.node(i).key == *id) return Value(record_.document_, i);
  return std::nullopt;
}

void ObjectReader::read_string(Value value, std::string_view key, std::string& out) {
  if (value.kind() != Value::Kind::string)
    return value.fail(quote_key(key) + ": expected a string");
  out = record_.document_->bytes(record_.document_->node(value.index_));
}

void ObjectReader::field(std::string_view key, std::string& out) {
  if (record_.failed()) return;
  if (const std::optional<Value> value = take(key)) read_string(*value, key, out);
}

void ObjectReader::field(std::string_view key, std::optional<std::string>& out) {
  if (record_.failed()) return;
  const std::optional<Value> value = take(key);
  if (!value) return;
  if (value->kind() == Value::Kind::null) {
    out.reset();
  } else if (value->kind() == Value::Kind::string) {
    out = record_.document_->bytes(record_.document_->node(value->index_));
  } else {
    value->fail(quote_key(key) + ": expected a string or null");
  }
}

void ObjectReader::field(std::string_view key, std::optional<std::uint64_t>& out) {
  if (record_.failed()) return;
  const std::optional<Value> value = take(key);
  if (!value) return;
  if (value->kind() == Value::Kind::null) return out.reset();
  std::optional<std::uint64_t> number;
  if (value->kind() == Value::Kind::number)
    number = unsigned_value(record_.document_->bytes(record_.document_->node(value->index_)));
  if (!number) return value->fail(quote_key(key) + ": expected an unsigned integer");
  out = number;
}

void ObjectReader::field(std::initializer_list<std::string_view> keys, std::string& out) {
  if (record_.failed() || keys.size() == 0) return;
  if (form_ == Form::positions) return field(*keys.begin(), out);
  // The key given first in the document reads; any other one is the fault.
  std::optional<Value> first;
  std::string_view first_key;
  std::optional<Value> second;
  std::string_view second_key;
  for (std::string_view key : keys) {
    const std::optional<Value> value = take(key);
    if (!value) continue;
    if (!first || value->index_ < first->index_) {
      second = first;
      second_key = first_key;
      first = value;
      first_key = key;
    } else if (!second || value->index_ < second->index_) {
      second = value;
      second_key = key;
    }
  }
  if (second)
    return second->fail(quote_key(second_key) + " given together with " + quote_key(first_key));
  if (first) read_string(*first, first_key, out);
}

void ObjectReader::require(std::string_view key, std::string& out) {
  if (record_.failed()) return;
  const std::optional<Value> value = take(key);
  if (!value) return record_.fail("missing " + quote_key(key));
  read_string(*value, key, out);
}

void ObjectReader::keyed_field(std::string_view key, std::optional<std::string>& out, bool required,
                               bool (*accept)(std::string_view), std::string_view expected) {
  if (record_.failed() || form_ == Form::positions) return;
  const std::optional<Value> value = take(key);
  if (!value || value->kind() == Value::Kind::null) {
    if (required) record_.fail("missing " + quote_key(key));
    return;
  }
  if (value->kind() == Value::Kind::string) {
    const std::string_view text = record_.document_->bytes(record_.document_->node(value->index_));
    if (accept(text)) {
      out = std::string(text);
      return;
    }
  }
  value->fail(quote_key(key) + ": expected " + std::string(expected));
}

void ObjectReader::keyed_field_or_skip(std::string_view key, std::optional<std::string>& out,
                                       bool (*accept)(std::string_view)) {
  if (record_.failed() || form_ == Form::positions) return;
  const std::optional<Value> value = take(key);
  if (!value || value->kind() != Value::Kind::string) return;
  const std::string_view text = record_.document_->bytes(record_.document_->node(value->index_));
  if (accept(text)) out = std::string(text);
}

std::optional<Value> ObjectReader::keyed(std::string_view key) {
  if (record_.failed() || form_ == Form::positions) return std::nullopt;
  return take(key);
}

std::optional<Value> ObjectReader::take_array(std::string_view key) {
  if (record_.failed()) return std::nullopt;
  std::optional<Value> value = take(key);
  if (!value || value->kind() == Value::Kind::array) return value;
  value->fail(quote_key(key) + ": expected an array");
  return std::nullopt;
}

void ObjectReader::finish(std::string_view what) {
  if (record_.failed() || next_.index_ == record_.document_->node(record_.index_).end) return;
  next_.fail(std::string(what) + ": more than " + std::to_string(taken_) + " elements");
}

// [SECTION] Documents

Result<void> read_document(std::string_view text, const std::function<void(Value)>& walk) {
  Document doc(text);
  if (doc.parse()) walk(doc.root());
  if (doc.failed()) return Failure{doc.fault()};
  return {};
}

bool is_valid_json(std::string_view text) {
  return text.find('\0') == std::string_view::npos &&
         nlohmann::json::accept(text.data(), text.data() + text.size());
}

}  // namespace kw::json
