/*
 * Writes JSON text piece by piece, parses and compacts it, and reads typed fields out of parsed
 * objects. On the writing side, values pass through BeforeValue, which places separators from a
 * stack of open containers, and strings and keys go through AppendQuoted. On the reading side,
 * ObjectReader looks fields up by key and stores them in the caller's variables. Its first error
 * is kept in a slot shared with nested readers and turns later reads into no-ops, so a chain of
 * reads needs just one check of status() at the end.
 */
#include "base/json.h"

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "base/format.h"
#include "base/utf8.h"

namespace base::json {

// --- Writer ---

void Writer::Newline(size_t depth) {
  out_ += '\n';
  out_.append(depth * static_cast<size_t>(indent_), ' ');
}

// Separators belong to the key, not to its value. In {"a":1,"b":2} the comma is written by
// Key("b"); the value 2 finds after_key_ set, clears it and adds nothing. At the top level no
// separator is written.
void Writer::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (!top.empty) out_ += ',';
  top.empty = false;
  if (indent_ > 0) Newline(stack_.size());
}

Writer& Writer::BeginObject() {
  BeforeValue();
  out_ += '{';
  // Marked empty so that the first key gets no comma and an object without keys closes as {} on
  // one line.
  stack_.push_back({true});
  return *this;
}

Writer& Writer::EndObject() {
  bool empty = stack_.back().empty;
  // Popped before the newline so that the brace lines up with the line that opened the object: at
  // indent 2, members of a second-level object sit at 4 spaces and its closing brace at 2.
  stack_.pop_back();
  if (!empty && indent_ > 0) Newline(stack_.size());
  out_ += '}';
  return *this;
}

Writer& Writer::BeginArray() {
  BeforeValue();
  out_ += '[';
  stack_.push_back({false});
  return *this;
}

Writer& Writer::EndArray() {
  bool empty = stack_.back().empty;
  stack_.pop_back();
  if (!empty && indent_ > 0) Newline(stack_.size());
  out_ += ']';
  return *this;
}

Writer& Writer::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_ += indent_ > 0 ? ": " : ":";
  // Exactly one value must follow; it clears this flag.
  after_key_ = true;
  return *this;
}

Writer& Writer::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
  return *this;
}

Writer& Writer::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

Writer& Writer::Double(double v) {
  BeforeValue();
  // Not-a-number and infinities come out as null, since JSON has no form for them.
  out_ += FormatFloatJSON(v);
  return *this;
}

Writer& Writer::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

Writer& Writer::Value(const nlohmann::json& v) {
  using T = nlohmann::json::value_t;
  switch (v.type()) {
    case T::null:
    // A discarded value, like the binary one below, has no JSON form and is written as null so
    // that the surrounding text stays well formed.
    case T::discarded:
      return Null();
    case T::boolean:
      return Bool(v.get<bool>());
    case T::number_integer:
      return Int(v.get<int64_t>());
    // Kept apart from signed integers because values above INT64_MAX do not fit in Int.
    case T::number_unsigned:
      return Uint(v.get<uint64_t>());
    case T::number_float:
      return Double(v.get<double>());
    case T::string:
      return String(v.get_ref<const std::string&>());
    case T::binary:
      return Null();
    case T::array:
      BeginArray();
      for (const auto& e : v) Value(e);
      return EndArray();
    case T::object:
      // nlohmann::json keeps object keys in a std::map, so iteration is sorted.
      BeginObject();
      for (const auto& [k, e] : v.items()) Key(k).Value(e);
      return EndObject();
  }
  return Null();
}

Writer& Writer::Raw(std::string_view json) {
  // The text is neither checked nor re-indented: the caller must pass exactly one complete JSON
  // value.
  BeforeValue();
  out_ += json;
  return *this;
}

Writer& Writer::StringMap(const std::map<std::string, std::string>& m) {
  BeginObject();
  for (const auto& [k, v] : m) Key(k).String(v);
  return EndObject();
}

Writer& Writer::StringList(const std::optional<std::vector<std::string>>& list) {
  // An absent list is null, which a reader can tell from a list that is present but has no
  // elements.
  if (!list) return Null();
  BeginArray();
  for (const auto& s : *list) String(s);
  return EndArray();
}

namespace {
constexpr char kHex[] = "0123456789abcdef";
}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = DecodeUtf8(s, i, &cp);
    if (n == 0) {  // invalid byte: the replacement character
      out += "\\ufffd";
      // Advances by a single byte, so each undecodable byte gives its own replacement character
      // and decoding resumes at the next one.
      ++i;
      continue;
    }
    switch (cp) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out += kHex[cp >> 4];
        out += kHex[cp & 0xF];
        break;
      case 0x2028:
        out += "\\u2028";
        break;
      case 0x2029:
        out += "\\u2029";
        break;
      default:
        if (cp < 0x20) {
          out += "\\u00";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
}

std::string Encode(const nlohmann::json& v, int indent) {
  // Going through Writer instead of the library's dump() gives the same escapes and number forms
  // as text written by hand with Writer.
  Writer w(indent);
  w.Value(v);
  return w.Take();
}

Result<nlohmann::json> Parse(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    std::string msg = e.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (auto pos = msg.find("] "); msg.starts_with("[json.exception") && pos != std::string::npos) {
      msg = msg.substr(pos + 2);
    }
    return Fail(msg);
  }
}

Result<std::string> Compact(std::string_view text) {
  // Parsed only to validate; the result is dropped and the original text is copied below. Numbers
  // therefore keep their spelling (1.0 stays 1.0), and key order and duplicate keys survive. The
  // scan relies on this check and does none of its own.
  if (auto v = Parse(text); !v) return Fail(v.error());
  constexpr std::string_view kBom = "\xEF\xBB\xBF";  // the parser skips it too
  if (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
      in_string = c == '"';
      out += c;
      continue;
    }
    switch (c) {
      case '\\':  // an escape is copied whole, so its character cannot end the string
        out += c;
        // In range, because valid JSON cannot end right after a backslash.
        out += text[++i];
        break;
      case '"':
        in_string = false;
        out += c;
        break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out += kHex[static_cast<unsigned char>(c) >> 4];
        out += kHex[c & 0xF];
        break;
      default:
        // U+2028 and U+2029 are E2 80 A8 and E2 80 A9.
        if (c == '\xE2' && text.substr(i + 1, 2) == "\x80\xA8") {
          out += "\\u2028";
          // Skips the last two bytes of the sequence; the loop's own increment covers the first.
          i += 2;
        } else if (c == '\xE2' && text.substr(i + 1, 2) == "\x80\xA9") {
          out += "\\u2029";
          i += 2;
        } else {
          out += c;
        }
    }
  }
  return out;
}

// --- ObjectReader ---

namespace {

const char* KindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

}  // namespace

ObjectReader::ObjectReader(const nlohmann::json& value, std::string type_name)
    : type_name_(std::move(type_name)), error_(std::make_shared<std::optional<Error>>()) {
  if (value.is_object()) {
    // Only a pointer is kept, so the parsed value must outlive the reader. For null the pointer
    // stays unset without an error, and the object reads as if it had no fields.
    obj_ = &value;
  } else if (!value.is_null()) {
    *error_ = Error(fmt::format("json: cannot unmarshal {} into Go value of type {}",
                                KindName(value), type_name_));
  }
}

Status ObjectReader::status() const {
  if (*error_) return Fail(**error_);
  return {};
}

const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  const nlohmann::json* folded = nullptr;
  for (const auto& [k, v] : obj.items()) {
    // An exact match wins wherever it stands; otherwise the first key equal but for case is used.
    // With "Name" and "name" present, looking up "name" passes over "Name", and "NAME" finds
    // "Name", which sorts first. The result points into obj.
    if (k == key) return &v;
    if (folded == nullptr && EqualFold(k, key)) folded = &v;
  }
  return folded;
}

const nlohmann::json* ObjectReader::Find(std::string_view key) const {
  // After an error each lookup finds nothing, so later reads leave their outputs alone and cannot
  // replace the first error.
  if (obj_ == nullptr || *error_) return nullptr;
  return FindKey(*obj_, key);
}

void ObjectReader::TypeError(std::string_view key, const nlohmann::json& v, std::string_view want) {
  std::string what = KindName(v);
  if (v.is_number()) {
    // Appended piece by piece: " " + dump() trips a false -Wrestrict in GCC 12 at -O3.
    what += ' ';
    what += v.dump();
  }
  *error_ = Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}",
                              what, type_name_, key, want));
}

ObjectReader& ObjectReader::Read(std::string_view key, bool& out) {
  const nlohmann::json* v = Find(key);
  // An absent or null field leaves out as it was, so callers can set defaults before reading.
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_boolean()) {
    TypeError(key, *v, "bool");
  } else {
    out = v->get<bool>();
  }
  return *this;
}

ObjectReader& ObjectReader::Read(std::string_view key, double& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  // Integers are accepted as well: 3 reads as 3.0.
  if (!v->is_number()) {
    TypeError(key, *v, "float64");
  } else {
    out = v->get<double>();
  }
  return *this;
}

ObjectReader& ObjectReader::Read(std::string_view key, int64_t& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (v->is_number_integer()) {
    out = v->get<int64_t>();
  } else if (v->is_number_unsigned() && v->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->get<uint64_t>());
  } else {
    TypeError(key, *v, "int64");
  }
  return *this;
}

ObjectReader& ObjectReader::Read(std::string_view key, std::string& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_string()) {
    TypeError(key, *v, "string");
  } else {
    out = v->get<std::string>();
  }
  return *this;
}

ObjectReader& ObjectReader::Read(std::string_view key,
                                 std::optional<std::vector<std::string>>& out) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr) return *this;
  if (v->is_null()) {
    // Unlike the scalar reads, an explicit null clears the output, while an absent key keeps it.
    out.reset();
    return *this;
  }
  if (!v->is_array()) {
    TypeError(key, *v, "[]string");
    return *this;
  }
  // Collected separately so that a wrong element halfway leaves the caller's list unchanged.
  std::vector<std::string> list;
  for (const auto& e : *v) {
    if (!e.is_string()) {
      TypeError(key, e, "string");
      return *this;
    }
    list.push_back(e.get<std::string>());
  }
  out = std::move(list);
  return *this;
}

ObjectReader& ObjectReader::Object(std::string_view key, std::string type_name,
                                   const std::function<void(ObjectReader&)>& fn) {
  const nlohmann::json* v = Find(key);
  if (v == nullptr || v->is_null()) return *this;
  if (!v->is_object()) {
    TypeError(key, *v, type_name);
    return *this;
  }
  // The path grows with nesting: inside key "tls" of "Config", a bad "port" is reported as
  // Config.tls.port. The type_name argument appears only in the mismatch error above.
  ObjectReader nested(*v, type_name_ + "." + std::string(key));
  // Sharing the slot makes an error inside fn stop the outer reader too, and show in its status().
  nested.error_ = error_;
  fn(nested);
  return *this;
}

}  // namespace base::json
