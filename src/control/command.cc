/*
 * Turns a request line into a Command and a Response into a reply line. Decoding first has
 * nlohmann accept the whole line, then walks its top-level keys with a scanner that only finds
 * where each token ends, so that the data value can be kept as the client's exact bytes instead of
 * being parsed and written again. Encoding runs the payload function straight into the reply's own
 * writer.
 */
#include "control/command.h"

#include <nlohmann/json.hpp>

#include "base/ascii.h"

namespace control {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Walks the tokens of a text that nlohmann has already accepted as JSON, to find where
// each top-level value starts and ends. Every step still checks its bounds, so if the
// two ever disagreed the result would be an error, never a read past the end.
class TokenScanner {
 public:
  explicit TokenScanner(std::string_view s) : s_(s) {}

  void SkipSpace() {
    while (i_ < s_.size() && IsSpace(s_[i_])) ++i_;
  }
  bool Take(char c) {
    if (i_ >= s_.size() || s_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool Peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool AtEnd() const { return i_ >= s_.size(); }
  size_t pos() const { return i_; }

  // Skips one value starting at the current position.
  bool SkipValue() {
    if (i_ >= s_.size()) return false;
    char c = s_[i_];
    if (c == '"') return SkipString();
    if (c == '{' || c == '[') {
      // Depth counts both bracket kinds together, which is enough for text already accepted as
      // JSON: {"a":[1]} goes 1, 2, 1, 0 and ends there. Strings are skipped whole, so a brace
      // inside one is not counted.
      size_t depth = 0;
      while (i_ < s_.size()) {
        char d = s_[i_];
        if (d == '"') {
          if (!SkipString()) return false;
          continue;
        }
        ++i_;
        if (d == '{' || d == '[') {
          ++depth;
        } else if ((d == '}' || d == ']') && depth > 0 && --depth == 0) {
          return true;
        }
      }
      return false;
    }
    size_t start = i_;
    while (i_ < s_.size() && !IsSpace(s_[i_]) && s_[i_] != ',' && s_[i_] != '}' && s_[i_] != ']') {
      ++i_;
    }
    // A number, true, false or null must take at least one character; stopping at once on a comma
    // or bracket means there was no value.
    return i_ > start;
  }

 private:
  bool SkipString() {
    if (!Take('"')) return false;
    while (i_ < s_.size()) {
      char c = s_[i_++];
      if (c == '\\') {
        // The character after a backslash is stepped over unseen, so an escaped quote does not end
        // the string.
        if (i_ >= s_.size()) return false;
        ++i_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }

  std::string_view s_;
  size_t i_ = 0;
};

std::optional<std::string> DecodeString(std::string_view token) {
  auto v = nlohmann::json::parse(token.begin(), token.end(), nullptr, false);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

base::Result<Command> DecodeUnchecked(std::string_view line) {
  auto invalid = [](std::string_view why) {
    return base::Fail(fmt::format("decoding command: {}", why));
  };
  if (!nlohmann::json::accept(line.begin(), line.end())) return invalid("not valid JSON");

  Command cmd;
  TokenScanner sc(line);
  sc.SkipSpace();
  // The line is known to be valid JSON, so a leading n can only be null.
  if (sc.Peek('n')) return cmd;  // a bare null decodes to an empty command
  if (!sc.Take('{')) return invalid("not an object");
  sc.SkipSpace();
  if (sc.Take('}')) return cmd;
  for (;;) {
    sc.SkipSpace();
    size_t key_start = sc.pos();
    if (!sc.SkipValue()) return invalid("bad key");
    auto key = DecodeString(line.substr(key_start, sc.pos() - key_start));
    if (!key) return invalid("bad key");
    sc.SkipSpace();
    if (!sc.Take(':')) return invalid("missing colon");
    sc.SkipSpace();
    size_t value_start = sc.pos();
    if (!sc.SkipValue()) return invalid("bad value");
    std::string_view value = line.substr(value_start, sc.pos() - value_start);

    std::string name = base::AsciiLower(std::move(*key));
    if (name == "id" || name == "cmd") {
      std::string& field = name == "id" ? cmd.ID : cmd.Cmd;
      // Compared as raw text: a bare null is skipped, while "null" in quotes is an ordinary
      // string.
      if (value != "null") {
        auto s = DecodeString(value);
        if (!s) return invalid(fmt::format("\"{}\" is not a string", name));
        field = std::move(*s);
      }
    } else if (name == "data") {
      cmd.Data = std::string(value);
    }

    sc.SkipSpace();
    if (sc.Take(',')) continue;
    if (sc.Take('}')) break;
    return invalid("bad object");
  }
  sc.SkipSpace();
  if (!sc.AtEnd()) return invalid("trailing data");
  return cmd;
}

}  // namespace

base::Result<Command> DecodeCommand(std::string_view line) {
  try {
    return DecodeUnchecked(line);
  } catch (const std::exception& e) {
    return base::Fail(fmt::format("decoding command: {}", e.what()));
  }
}

std::string EncodeResponse(const Response& r) {
  base::json::Writer w;
  w.BeginObject();
  if (!r.ID.empty()) w.Field("id", r.ID);
  w.Field("ok", r.OK);
  if (r.Data) {
    w.Key("data");
    // Measured after the key is written, so an unchanged size means that the key still lacks a
    // value.
    size_t before = w.str().size();
    r.Data(w);
    // A result function that wrote nothing still leaves a valid line.
    if (w.str().size() == before) w.Null();
  }
  if (!r.Err.empty()) w.Field("error", r.Err);
  w.EndObject();
  return w.Take();
}

std::string EncodeValue(const WriteJsonFunc& value) {
  base::json::Writer w;
  if (value) value(w);
  return w.Take();
}

}  // namespace control
