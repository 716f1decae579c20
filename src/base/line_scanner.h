// Lines of a byte stream, cut with a fixed maximum so that no input, however long its
// lines, makes a reader hold more than that much memory.
//
// Every reader of lines in the program cuts them the same way: at line feeds, with the
// line feed and one carriage return before it removed; a last line without a line feed
// is still a line; a line of `max` or more bytes (a carriage return before its line
// feed counted) is over-long, so a line and its line feed always fit in `max` bytes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {

// Every over-long line error wraps this, whatever its text.
inline const Error kLineTooLong = Error::Sentinel("line too long");

// What a forward scanner does with an over-long line.
enum class OverLong {
  kFail,  // the scan stops with an error, for good
  kSkip,  // the line is dropped whole, through its line feed, and counted
};

// Splits a stream read front to back. The caller reads into Space(), reports the bytes
// with Commit(), and takes lines with Next(); MarkEnd() once the stream has ended. Not
// thread-safe: one reader owns it.
class LineScanner {
 public:
  LineScanner(size_t max, OverLong over_long);
  LineScanner(const LineScanner&) = delete;
  LineScanner& operator=(const LineScanner&) = delete;

  // Where the next bytes go; never empty while Next() has answered "need more".
  std::span<char> Space();
  void Commit(size_t n);
  // Copies `data` in, taking lines out as the buffer fills; the lines go to `out`.
  // For sources that hand over their own buffers. Fails as Next() does.
  Status Feed(std::string_view data, std::vector<std::string>& out);
  // The stream has ended: what is left becomes the last line.
  void MarkEnd();

  // The next whole line; nullopt when more bytes are needed or, after MarkEnd(), when
  // no line is left. Errors (OverLong::kFail only): "line longer than N bytes", N being
  // max - 1; every later call repeats it.
  Result<std::optional<std::string>> Next();

  // How many over-long lines were dropped so far (OverLong::kSkip).
  size_t skipped() const { return skipped_; }
  bool ended() const { return end_of_stream_; }

 private:
  Error tooLong() const;

  const size_t max_;
  const OverLong over_long_;
  std::vector<char> buf_;
  // Bytes [start_, end_) are pending, and [start_, checked_) holds no line feed.
  size_t start_ = 0;
  size_t checked_ = 0;
  size_t end_ = 0;
  bool skipping_ = false;  // inside a line already found over-long
  bool end_of_stream_ = false;
  bool failed_ = false;
  size_t skipped_ = 0;
};

// Reads the next line of a non-blocking descriptor through `scanner`, waiting for bytes
// until `deadline`; nullopt at the end of the stream once no line is left. Errors: the
// scanner's, a failed read or poll ("read <what>: ..."), and "read <what>: i/o timeout"
// when the deadline passes first.
Result<std::optional<std::string>> ReadLine(int fd, LineScanner& scanner,
                                            std::chrono::steady_clock::time_point deadline,
                                            std::string_view what);

// Splits the first `size` bytes of a file newest line first, reading backwards in
// blocks with pread, so a reader that wants only the last few lines never touches the
// rest. Lines are cut as the forward scanner cuts them; an over-long line stops the
// scan. Holds at most `max` bytes and one block.
class ReverseLineScanner {
 public:
  static constexpr size_t kBlock = 64 * 1024;

  // `fd` must stay open while the scanner is used; `path` names it in errors.
  ReverseLineScanner(int fd, off_t size, size_t max, std::string path);

  // The next older line (valid until the next call), or nullopt at the start of the
  // file or after an error (see error()).
  std::optional<std::string_view> Next();
  const std::optional<Error>& error() const { return error_; }

 private:
  bool fill();
  std::optional<std::string_view> checked(std::string_view line);
  bool fail(Error e);

  int fd_;
  size_t max_;
  std::string path_;
  std::vector<char> buf_;
  off_t pos_;       // file offset of buf_[lo_]: everything before it is unread
  size_t lo_, hi_;  // the buffered bytes not yet handed out
  bool started_ = false;
  bool done_ = false;
  std::optional<Error> error_;
};

}  // namespace base
