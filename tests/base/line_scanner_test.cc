#include "base/line_scanner.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd.h"
#include "support/test_util.h"

namespace {

using Lines = std::vector<std::string>;

struct Outcome {
  Lines lines;
  bool failed = false;
  size_t skipped = 0;
  bool timed_out = false;
};

// Feeds `text` in pieces of `chunk` bytes, as a reader of a pipe would see it.
Outcome ScanInChunks(const std::string& text, size_t max, base::OverLong policy, size_t chunk,
                     bool ends) {
  base::LineScanner s(max, policy);
  Outcome out;
  for (size_t at = 0; at < text.size() && !out.failed; at += chunk) {
    out.failed = !s.Feed(std::string_view(text).substr(at, chunk), out.lines);
  }
  if (!out.failed && ends) {
    s.MarkEnd();
    out.failed = !s.Feed({}, out.lines);
  }
  if (out.failed) {
    auto again = s.Next();  // a failed scan stays failed
    EXPECT_FALSE(again);
    if (!again) {
      EXPECT_TRUE(again.error().Is(base::kLineTooLong)) << again.error().text();
    }
  }
  out.skipped = s.skipped();
  return out;
}

// Writes `text` into a pipe (closing it when `ends`) and reads it with ReadLine.
Outcome ScanPipe(const std::string& text, size_t max, base::OverLong policy, bool ends) {
  auto p = base::MakePipe();
  EXPECT_TRUE(p);
  EXPECT_TRUE(base::SetFdFlags(p->first.get(), /*nonblocking=*/true));
  EXPECT_TRUE(base::WriteAll(p->second.get(), text));
  if (ends) p->second.Reset();
  base::LineScanner s(max, policy);
  Outcome out;
  for (;;) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
    auto line = base::ReadLine(p->first.get(), s, deadline, "test pipe");
    if (!line) {
      out.timed_out = line.error().text() == "read test pipe: i/o timeout";
      out.failed = !out.timed_out;
      if (out.failed) {
        EXPECT_TRUE(line.error().Is(base::kLineTooLong)) << line.error().text();
      }
      break;
    }
    if (!*line) break;
    out.lines.push_back(**line);
  }
  out.skipped = s.skipped();
  return out;
}

// Reads `text` from a file backwards, then puts the lines back in file order.
Outcome ScanBackwards(const std::string& text, size_t max) {
  testutil::TempDir tmp;
  std::string path = tmp.Join("lines");
  testutil::WriteFile(path, text, 0600);
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  base::ReverseLineScanner s(fd.get(), static_cast<off_t>(text.size()), max, path);
  Outcome out;
  while (auto line = s.Next()) out.lines.emplace_back(*line);
  std::reverse(out.lines.begin(), out.lines.end());
  out.failed = s.error().has_value();
  if (out.failed) {
    EXPECT_TRUE(s.error()->Is(base::kLineTooLong)) << s.error()->text();
  }
  return out;
}

// One table for every reader of lines: the forward scanner fed in any pieces, the
// descriptor reader with its deadline, and the backwards file reader must all cut the
// same text into the same lines.
TEST(LineScanner, EveryReaderCutsLinesAlike) {
  constexpr auto kFail = base::OverLong::kFail;
  constexpr auto kSkip = base::OverLong::kSkip;
  const std::string x20(20, 'x');
  struct Case {
    const char* name;
    std::string text;
    base::OverLong policy;
    Outcome want;
    bool ends = true;  // false: the writer stays, so the wait ends at the deadline
  };
  const std::vector<Case> cases = {
      {"plain lines", "a\nbb\n", kFail, {{"a", "bb"}}},
      {"nothing", "", kFail, {}},
      {"blank lines", "\n\r\n\n", kFail, {{"", "", ""}}},
      {"carriage return before the line feed", "a\r\nb\r\n", kFail, {{"a", "b"}}},
      {"carriage return inside a line is kept", "a\rb\n", kFail, {{"a\rb"}}},
      {"only one carriage return is removed", "a\r\r\n", kFail, {{"a\r"}}},
      {"unterminated last line", "a\nlast", kFail, {{"a", "last"}}},
      {"unterminated last line ending in a carriage return", "a\nlast\r", kFail, {{"a", "last"}}},
      // max 8 below: a line and its line feed fit in 8 bytes.
      {"longest line that fits", "1234567\nz\n", kFail, {{"1234567", "z"}}},
      {"longest unterminated line that fits", "a\n1234567", kFail, {{"a", "1234567"}}},
      {"carriage return counts toward the limit", "123456\r\n", kFail, {{"123456"}}},
      {"one byte over fails", "a\n12345678\nb\n", kFail, {{"a"}, true}},
      {"one byte over with its carriage return fails", "a\n1234567\r\nb\n", kFail, {{"a"}, true}},
      {"unterminated over-long last line fails", "a\n12345678", kFail, {{"a"}, true}},
      {"over-long line is skipped whole", "a\n" + x20 + "\nb\n", kSkip, {{"a", "b"}, false, 1}},
      {"over-long lines in a row each count",
       x20 + "\n" + x20 + "\r\nb\n",
       kSkip,
       {{"b"}, false, 2}},
      {"just over the limit is skipped", "12345678\nb\n", kSkip, {{"b"}, false, 1}},
      {"unterminated over-long last line is skipped", "a\n" + x20, kSkip, {{"a"}, false, 1}},
      {"skipping keeps short lines", "1234567\nb", kSkip, {{"1234567", "b"}}},
      {"deadline while a line is incomplete", "a\npart", kFail, {{"a"}, false, 0, true}, false},
      {"deadline with nothing sent", "", kFail, {{}, false, 0, true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome& w = c.want;
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1000}}) {
      Outcome got = ScanInChunks(c.text, 8, c.policy, chunk, c.ends);
      EXPECT_EQ(got.lines, w.lines) << "chunk " << chunk;
      EXPECT_EQ(got.failed, w.failed) << "chunk " << chunk;
      EXPECT_EQ(got.skipped, w.skipped) << "chunk " << chunk;
    }
    Outcome piped = ScanPipe(c.text, 8, c.policy, c.ends);
    EXPECT_EQ(piped.lines, w.lines);
    EXPECT_EQ(piped.failed, w.failed);
    EXPECT_EQ(piped.skipped, w.skipped);
    EXPECT_EQ(piped.timed_out, w.timed_out);
    if (c.policy == kFail && c.ends) {
      // Backwards, an over-long line stops the scan; the lines after it come first.
      Outcome back = ScanBackwards(c.text, 8);
      EXPECT_EQ(back.failed, w.failed);
      if (!w.failed) {
        EXPECT_EQ(back.lines, w.lines);
      }
    }
  }
}

// A timed-out read loses nothing: the part already read is the start of the line that
// a later call completes.
TEST(LineScanner, ReadLineKeepsAPartialLineAcrossADeadline) {
  auto p = base::MakePipe();
  ASSERT_TRUE(p);
  ASSERT_TRUE(base::SetFdFlags(p->first.get(), true));
  base::LineScanner s(64, base::OverLong::kFail);
  auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(20); };
  ASSERT_TRUE(base::WriteAll(p->second.get(), "hel"));
  auto first = base::ReadLine(p->first.get(), s, soon(), "p");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(), "read p: i/o timeout");
  ASSERT_TRUE(base::WriteAll(p->second.get(), "lo\n"));
  auto second = base::ReadLine(p->first.get(), s, soon(), "p");
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_EQ(*second, "hello");
}

// The backwards reader holds one line and one block: a file of many blocks and a line
// that straddles a block boundary still read in order.
TEST(LineScanner, BackwardsAcrossBlocks) {
  std::string text;
  Lines want;
  for (int i = 0; i < 3000; ++i) {
    want.push_back(std::string(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26)));
    text += want.back() + (i % 5 == 0 ? "\r\n" : "\n");
  }
  Outcome got = ScanBackwards(text, 128);
  EXPECT_FALSE(got.failed);
  EXPECT_EQ(got.lines, want);
}

// Lines of several blocks, up to the longest that fits, read whole; one byte more ends
// the scan with the newer lines already given.
TEST(LineScanner, BackwardsLinesLongerThanABlock) {
  constexpr size_t kBlock = base::ReverseLineScanner::kBlock;
  constexpr size_t kMax = 4 * kBlock;
  const Lines want = {
      "first", std::string(kBlock + 1, 'a'), "x",   std::string(3 * kBlock + 7, 'b'),
      "",      std::string(kMax - 1, 'c'),   "last"};
  std::string text;
  for (const auto& line : want) text += line + "\n";
  Outcome got = ScanBackwards(text, kMax);
  EXPECT_FALSE(got.failed);
  EXPECT_TRUE(got.lines == want) << "lines differ";

  Outcome over = ScanBackwards("a\n" + std::string(kMax, 'd') + "\nlast\n", kMax);
  EXPECT_TRUE(over.failed);
  EXPECT_EQ(over.lines, Lines{"last"});
}

}  // namespace
