// The one JSON encoder of the program, and helpers that decode records.
//
// Output is byte-exact: record fields in the order they are written, map keys sorted,
// "<", ">" and "&" escaped as \u003c, \u003e and \u0026, floats in shortest round-trip
// form (FormatFloatJSON), integers as integers. Indented output uses two spaces a level;
// empty objects and arrays stay "{}" and "[]".
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace base::json {

class Writer {
 public:
  // indent 0 writes compact JSON; 2 writes two spaces per level.
  explicit Writer(int indent = 0) : indent_(indent) {}

  Writer& BeginObject();
  Writer& EndObject();
  Writer& BeginArray();
  Writer& EndArray();
  Writer& Key(std::string_view key);

  Writer& String(std::string_view s);
  Writer& Int(int64_t v);
  Writer& Uint(uint64_t v);
  Writer& Double(double v);
  Writer& Bool(bool v);
  Writer& Null();
  // A generic value; its objects are written with sorted keys.
  Writer& Value(const nlohmann::json& v);
  Writer& StringMap(const std::map<std::string, std::string>& m);
  Writer& StringList(const std::optional<std::vector<std::string>>& list);  // absent: null
  // JSON text written as it stands, for text that Compact has made.
  Writer& Raw(std::string_view json);

  // key and value in one call, for records.
  Writer& Field(std::string_view key, std::string_view v) { return Key(key).String(v); }
  Writer& Field(std::string_view key, const char* v) { return Key(key).String(v); }
  Writer& Field(std::string_view key, const std::string& v) { return Key(key).String(v); }
  Writer& Field(std::string_view key, bool v) { return Key(key).Bool(v); }
  Writer& Field(std::string_view key, double v) { return Key(key).Double(v); }
  Writer& Field(std::string_view key, int v) { return Key(key).Int(v); }
  Writer& Field(std::string_view key, long v) { return Key(key).Int(v); }
  Writer& Field(std::string_view key, long long v) { return Key(key).Int(v); }
  Writer& Field(std::string_view key, unsigned v) { return Key(key).Uint(v); }
  Writer& Field(std::string_view key, unsigned long v) { return Key(key).Uint(v); }
  Writer& Field(std::string_view key, unsigned long long v) { return Key(key).Uint(v); }

  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  void Newline(size_t depth);

  struct Level {
    bool object;
    bool empty = true;
  };
  int indent_;
  std::string out_;
  std::vector<Level> stack_;
  bool after_key_ = false;
};

// Appends s as a JSON string literal, quotes included.
void AppendQuoted(std::string& out, std::string_view s);

// Encodes a generic value compactly or with two-space indentation, keys sorted.
std::string Encode(const nlohmann::json& v, int indent = 0);

// Parses one JSON text. The error reads like "invalid character 'x' ...".
Result<nlohmann::json> Parse(std::string_view text);

// One JSON text passed through as written, only compacted: whitespace outside strings
// removed, and "<", ">", "&", U+2028 and U+2029 escaped as this encoder escapes them.
// Key order, duplicate keys, number forms and other escapes stay as they are. The error
// is Parse's when text is not exactly one JSON value.
Result<std::string> Compact(std::string_view text);

// The value under `key` in `obj`, matched exactly first, else ignoring ASCII letter
// case (the first such key); nullptr when `obj` is not an object or has no such key.
const nlohmann::json* FindKey(const nlohmann::json& obj, std::string_view key);

// Decodes the fields of one JSON object into a record, the way the configuration file is
// read: a key matches its field exactly first, else ignoring letter case; unknown keys
// are ignored; a value of the wrong type is an error; null leaves a scalar or a record
// unchanged and makes a list absent. The first error stops all further reads.
class ObjectReader {
 public:
  // `value` must outlive the reader. A null value reads nothing; a value that is not an
  // object is an error.
  ObjectReader(const nlohmann::json& value, std::string type_name);

  ObjectReader& Read(std::string_view key, bool& out);
  ObjectReader& Read(std::string_view key, double& out);
  ObjectReader& Read(std::string_view key, int64_t& out);
  ObjectReader& Read(std::string_view key, std::string& out);
  ObjectReader& Read(std::string_view key, std::optional<std::vector<std::string>>& out);
  // A nested record: `fn` reads its fields.
  ObjectReader& Object(std::string_view key, std::string type_name,
                       const std::function<void(ObjectReader&)>& fn);

  Status status() const;

 private:
  const nlohmann::json* Find(std::string_view key) const;
  void TypeError(std::string_view key, const nlohmann::json& v, std::string_view want);

  const nlohmann::json* obj_ = nullptr;
  std::string type_name_;
  std::shared_ptr<std::optional<Error>> error_;  // shared with nested readers
};

}  // namespace base::json
