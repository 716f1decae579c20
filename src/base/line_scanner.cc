/*
 * Cuts byte streams into lines under a fixed memory cap, forwards for live descriptors and
 * backwards for files. The forward scanner keeps pending bytes in one buffer: a caller drains it
 * through Next() until that asks for more, fills Space(), then reports the count with Commit().
 * Feed() and ReadLine() are two such loops, one over a caller's memory and one over poll and read.
 * The reverse scanner fills its buffer from the back, so each older block lands directly in front
 * of the partial line it completes.
 */
#include "base/line_scanner.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace base {

LineScanner::LineScanner(size_t max, OverLong over_long) : max_(max), over_long_(over_long) {}

Error LineScanner::tooLong() const {
  return Error::WrapText(fmt::format("line longer than {} bytes", max_ - 1), kLineTooLong);
}

// Slides the pending bytes to the front so that the whole tail is free. After Next() has asked for
// more, fewer than max_ bytes are pending, so at least one byte is free. Draining first matters:
// with a full buffer the span would be empty, and a read of zero bytes would look like the end of
// the stream.
std::span<char> LineScanner::Space() {
  if (buf_.empty()) buf_.resize(max_);
  if (start_ > 0) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    checked_ -= start_;
    start_ = 0;
  }
  return std::span<char>(buf_.data() + end_, buf_.size() - end_);
}

void LineScanner::Commit(size_t n) { end_ += std::min(n, buf_.size() - end_); }

void LineScanner::MarkEnd() { end_of_stream_ = true; }

Result<std::optional<std::string>> LineScanner::Next() {
  if (failed_) return std::unexpected(tooLong());
  // Copies the line out, because the next Space() may move the buffer. `stop` is where the text
  // ends and `next` is where the following line begins; they differ by the line feed, and are
  // equal for an unterminated last line.
  auto take = [&](size_t stop, size_t next) {
    size_t len = stop - start_;
    if (len > 0 && buf_[start_ + len - 1] == '\r') --len;
    std::string line(buf_.data() + start_, len);
    start_ = checked_ = next;
    return line;
  };
  for (;;) {
    const char* nl = nullptr;
    if (checked_ < end_) {
      nl = static_cast<const char*>(std::memchr(buf_.data() + checked_, '\n', end_ - checked_));
    }
    if (nl != nullptr) {
      size_t at = static_cast<size_t>(nl - buf_.data());
      if (skipping_) {
        skipping_ = false;
        start_ = checked_ = at + 1;
        continue;
      }
      return take(at, at + 1);
    }
    // Remembers that these bytes hold no line feed, so a line arriving in many small pieces is
    // searched once and not from its start each time.
    checked_ = end_;
    if (skipping_) {
      // The rest of an over-long line is thrown away as it comes, which frees the buffer for the
      // search for its line feed.
      start_ = checked_ = end_ = 0;
    } else if (end_ - start_ >= max_) {
      if (over_long_ == OverLong::kFail) {
        failed_ = true;
        return std::unexpected(tooLong());
      }
      ++skipped_;
      skipping_ = true;
      start_ = checked_ = end_ = 0;
    }
    // Tested after the length check, so an unterminated last line of max_ bytes is over-long too.
    // A line being skipped has left nothing pending here and yields no last line.
    if (end_of_stream_) {
      skipping_ = false;
      if (end_ > start_) return take(end_, end_);
      return std::nullopt;
    }
    return std::nullopt;
  }
}

// Drains before each copy, so Space() has room and each round consumes some of `data`. An
// unfinished line stays buffered for the next call, and lines cut before an error remain in `out`.
Status LineScanner::Feed(std::string_view data, std::vector<std::string>& out) {
  for (;;) {
    for (;;) {
      auto line = Next();
      if (!line) return std::unexpected(line.error());
      if (!*line) break;
      out.push_back(std::move(**line));
    }
    if (data.empty()) return {};
    std::span<char> space = Space();
    size_t n = std::min(space.size(), data.size());
    std::memcpy(space.data(), data.data(), n);
    Commit(n);
    data.remove_prefix(n);
  }
}

Result<std::optional<std::string>> ReadLine(int fd, LineScanner& scanner,
                                            std::chrono::steady_clock::time_point deadline,
                                            std::string_view what) {
  for (;;) {
    auto line = scanner.Next();
    // Buffered lines are returned before the clock is looked at, even when the deadline has
    // passed.
    if (!line || *line || scanner.ended()) return line;
    // Rounded up: with 0.4 ms left, truncation would give 0 and report a timeout early, while this
    // polls for 1 ms.
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(fmt::format("read {}: i/o timeout", what));
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT_MAX)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return Errno("read", what);
    if (r == 0) continue;  // the deadline check above ends the wait
    std::span<char> space = scanner.Space();
    ssize_t n = ::read(fd, space.data(), space.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) return Errno("read", what);
    if (n == 0) {
      // Loops back to Next() instead of returning, since an unterminated last line may still be
      // buffered.
      scanner.MarkEnd();
    } else {
      scanner.Commit(static_cast<size_t>(n));
    }
  }
}

ReverseLineScanner::ReverseLineScanner(int fd, off_t size, size_t max, std::string path)
    : fd_(fd), max_(max), path_(std::move(path)), pos_(size), lo_(0), hi_(0) {
  // Without this an empty file would yield one empty line.
  if (size == 0) done_ = true;
}

std::optional<std::string_view> ReverseLineScanner::Next() {
  if (done_) return std::nullopt;
  if (!started_) {
    started_ = true;
    // The final line feed ends the last line rather than opening an empty one after it.
    if (!fill()) return std::nullopt;
    if (buf_[hi_ - 1] == '\n') --hi_;
  }
  for (;;) {
    std::string_view rest(buf_.data() + lo_, hi_ - lo_);
    if (size_t nl = rest.rfind('\n'); nl != std::string_view::npos) {
      // Drops the line and its line feed from the buffered range. For "a\nb\n" the final feed is
      // removed first, then "b" is returned with hi_ at 1, then "a".
      hi_ = lo_ + nl;
      return checked(rest.substr(nl + 1));
    }
    if (pos_ == 0) {
      done_ = true;
      return checked(rest);
    }
    // No line feed in max_ bytes: checked() turns this into the error, which keeps the unfinished
    // line below max_ whenever fill() runs.
    if (hi_ - lo_ >= max_) return checked(rest);
    if (!fill()) return std::nullopt;
  }
}

// Reads the block before the buffered bytes in front of them. The buffer starts at one
// block and grows only while a line is longer than it holds: most readers want a few
// short lines, and a buffer of the whole cap for each of them would cost every reader
// that much memory to clear and the allocator that much to keep.
bool ReverseLineScanner::fill() {
  if (lo_ < kBlock) {
    size_t len = hi_ - lo_;  // below max_: a longer line has already ended the scan
    if (buf_.size() < len + kBlock) {
      // At least doubles, up to the cap. With a 65536-byte buffer full of one line, the new one is
      // 131072 bytes and the old bytes take its upper half, leaving a block free in front.
      std::vector<char> bigger(std::min(max_ + kBlock, std::max(len + kBlock, 2 * buf_.size())));
      if (len > 0) std::memcpy(bigger.data() + bigger.size() - len, buf_.data() + lo_, len);
      buf_.swap(bigger);
    } else {
      std::memmove(buf_.data() + buf_.size() - len, buf_.data() + lo_, len);
    }
    lo_ = buf_.size() - len;
    hi_ = buf_.size();
  }
  size_t want = static_cast<size_t>(std::min<off_t>(pos_, kBlock));
  off_t from = pos_ - static_cast<off_t>(want);
  char* dst = buf_.data() + lo_ - want;
  // pread may return less than asked. lo_ and pos_ move only once the whole block is in, so they
  // keep describing the same byte.
  for (size_t got = 0; got < want;) {
    ssize_t n = ::pread(fd_, dst + got, want - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::FromErrno("read", path_, errno));
    if (n == 0) return fail(Error(fmt::format("read {}: file shrank while reading", path_)));
    got += static_cast<size_t>(n);
  }
  lo_ -= want;
  pos_ = from;
  return true;
}

std::optional<std::string_view> ReverseLineScanner::checked(std::string_view line) {
  // Measured before the carriage return is removed, so that it counts towards the length.
  if (line.size() >= max_) {
    fail(Error::WrapText(fmt::format("line longer than {} bytes", max_ - 1), kLineTooLong));
    return std::nullopt;
  }
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Ends the scan for good. Returns false so that fill() can fail in a single return statement.
bool ReverseLineScanner::fail(Error e) {
  error_ = std::move(e);
  done_ = true;
  return false;
}

}  // namespace base
