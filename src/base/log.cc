/*
 * Turns a message and its attributes into one text line and hands it to the installed sink or,
 * without one, to standard error. The level functions all pass through Write(), which filters, has
 * FormatRecord() build the complete line, and delivers it under a mutex so that lines from
 * different threads don't mix. The verbose flag picks both the format and whether debug records
 * appear. Quoting keeps attribute keys and values separable, as text with spaces, quotes, equals
 * signs or unprintable characters is wrapped and escaped.
 */
#include "base/log.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/format.h"
#include "base/utf8.h"

namespace base::log {
namespace {

// Held while the sink runs as well, and not recursive, so a sink must not log or call SetSink()
// itself.
std::mutex g_mu;
std::function<void(std::string_view)> g_sink;  // guarded by g_mu
std::atomic<bool> g_verbose{false};

const char* LevelWord(Level l) {
  switch (l) {
    case Level::kDebug:
      return "DEBUG";
    case Level::kInfo:
      return "INFO";
    case Level::kWarn:
      return "WARN";
    case Level::kError:
      return "ERROR";
  }
  return "INFO";
}

// Rejects the ASCII and C1 control characters, the line and paragraph separators, and the byte
// order mark, which would break a line or be invisible in it.
bool Printable(uint32_t cp) {
  if (cp < 0x20 || cp == 0x7F) return false;
  if (cp >= 0x80 && cp < 0xA0) return false;
  return cp != 0x2028 && cp != 0x2029 && cp != 0xFEFF;
}

// An empty string needs quotes to show up as a value at all. A backslash alone does not call for
// them, so a\b is written bare, though inside quotes it would be doubled.
bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = DecodeUtf8(s, i, &cp);
    if (n == 0) return true;
    if (cp == ' ' || cp == '"' || cp == '=' || !Printable(cp) || cp == 0xA0 || cp == 0x85) {
      return true;
    }
    i += n;
  }
  return false;
}

void AppendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size();) {
    uint32_t cp;
    size_t n = DecodeUtf8(s, i, &cp);
    // A byte that does not decode is written as hex and skipped alone, so decoding resumes at the
    // next byte: 0xFF becomes \xff.
    if (n == 0) {
      auto b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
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
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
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
      case '\v':
        out += "\\v";
        break;
      default:
        if (Printable(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          out += "\\x";
          out += kHex[cp >> 4];
          out += kHex[cp & 0xF];
        } else {
          out += fmt::format("\\u{:04x}", cp);
        }
    }
    i += n;
  }
  out += '"';
}

void AppendTime(std::string& out, std::chrono::system_clock::time_point now, bool verbose) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  if (!verbose) {
    out += fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    return;
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // The remainder of a negative count is negative in C++, so this folds it into 0 to 999: -1
  // becomes 999.
  ms = ((ms % 1000) + 1000) % 1000;
  out += fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms);
  // Seconds east of UTC. The sign is taken off before dividing so that it prints once: 19800 gives
  // +05:30 and -12600 gives -03:30.
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    off = off < 0 ? -off : off;
    out += fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
  }
}

// write may accept only part of the line, so the loop goes on with the rest. On an error other
// than EINTR the remainder is dropped silently, and the caller is not told.
void WriteAll(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    line.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

// Gives plain text without quotes; FormatRecord() decides on quoting once the text is known.
std::string Value::Text() const {
  struct Visitor {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return FormatFloatShort(d); }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::chrono::nanoseconds d) const { return FormatDuration(d); }
  };
  return std::visit(Visitor{}, v_);
}

std::string Quote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

void AppendMaybeQuoted(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    AppendQuoted(out, s);
  } else {
    out.append(s);
  }
}

// Verbose lines are key=value throughout, such as level=INFO msg="disk full" path=/tmp. Otherwise
// the message is written as it stands, as in INFO disk full path=/tmp, with only the attributes
// quoted where needed.
std::string FormatRecord(Level level, std::string_view msg, std::span<const Attr> attrs,
                         bool verbose, std::chrono::system_clock::time_point now) {
  std::string out;
  out.reserve(96);
  if (verbose) {
    out += "time=";
    AppendTime(out, now, true);
    out += " level=";
    out += LevelWord(level);
    out += " msg=";
    AppendMaybeQuoted(out, msg);
  } else {
    AppendTime(out, now, false);
    out += ' ';
    out += LevelWord(level);
    out += ' ';
    out += msg;
  }
  for (const Attr& a : attrs) {
    out += ' ';
    AppendMaybeQuoted(out, a.key);
    out += '=';
    AppendMaybeQuoted(out, a.value.Text());
  }
  out += '\n';
  return out;
}

void Write(Level level, std::string_view msg, std::span<const Attr> attrs) {
  // Read once, so that the filter and the format agree even if another thread switches the flag
  // meanwhile. Relaxed order is enough, as the flag guards no other data.
  bool verbose = g_verbose.load(std::memory_order_relaxed);
  if (level == Level::kDebug && !verbose) return;
  // Formatted before the lock is taken, which keeps the time other threads wait down to the
  // delivery itself.
  std::string line = FormatRecord(level, msg, attrs, verbose, std::chrono::system_clock::now());
  std::lock_guard lock(g_mu);
  if (g_sink) {
    g_sink(line);
  } else {
    WriteAll(line);
  }
}

void Debug(std::string_view msg, std::initializer_list<Attr> attrs) {
  Write(Level::kDebug, msg, {attrs.begin(), attrs.size()});
}
void Info(std::string_view msg, std::initializer_list<Attr> attrs) {
  Write(Level::kInfo, msg, {attrs.begin(), attrs.size()});
}
void Warn(std::string_view msg, std::initializer_list<Attr> attrs) {
  Write(Level::kWarn, msg, {attrs.begin(), attrs.size()});
}
void Error(std::string_view msg, std::initializer_list<Attr> attrs) {
  Write(Level::kError, msg, {attrs.begin(), attrs.size()});
}

void SetVerbose(bool verbose) { g_verbose.store(verbose); }
bool Verbose() { return g_verbose.load(); }

// Returns the previous sink so that a caller can put it back; an empty function restores output to
// standard error. The lock waits for a delivery in progress, so Write() no longer uses the old
// sink once this returns.
std::function<void(std::string_view)> SetSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(g_mu);
  std::swap(g_sink, sink);
  return sink;
}

// Joins items as they are, so {"a", "b"} gives [a b]. As an attribute value that is then quoted
// for its space, while [a] stays bare.
std::string List(const std::vector<std::string>& items) {
  return fmt::format("[{}]", fmt::join(items, " "));
}

// Entries come out in key order, since std::map is sorted: map[a:1 b:2]. An empty map gives map[].
std::string Map(const std::map<std::string, std::string>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + v;
  }
  return out + "]";
}

}  // namespace base::log
