/*
 * Checks a ring of three-axis samples in shared memory, with one writer and readers that each
 * remember the total they last saw. The writer advances a write index and a running total in a
 * 16-byte header; a reader passes its last total to ReadNew and gets the records written since, at
 * most one ring's worth, plus the new total. Many tests tag each record with its number, so that
 * order, loss and tearing can be read off the data. Others cover the byte layout, replacing,
 * closing and unlinking a segment, and who may open it.
 */
#include "accel/shm/ring_buffer.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace shm {
namespace {

// The process id keeps test processes running at the same time apart, and the counter keeps names
// within one process apart.
std::string uniqueName() {
  static std::atomic<int> next{0};
  return fmt::format("korvalen_ring_test_{}_{}", ::getpid(), next++);
}

// Record number j written so that a reader can tell its number and spot a torn record.
int32_t tagX(uint64_t j) { return static_cast<int32_t>(static_cast<uint32_t>(j)); }
// Y and Z are derived from the same number as X, so a record mixing axes of two writes fails
// hasTag. Only the low 32 bits count: numbers 2^32 apart share a tag.
int32_t tagY(uint64_t j) { return ~tagX(j); }
int32_t tagZ(uint64_t j) { return tagX(j) ^ 0x5a5a5a5a; }
// Meant for samples read with scale 1.0, since any other scale changes the values away from their
// tags.
bool hasTag(const Sample& s, uint64_t j) {
  return s.X == tagX(j) && s.Y == tagY(j) && s.Z == tagZ(j);
}

// Copies the bytes out because a field may be unaligned, as the 8-byte total at offset 4 is;
// reading it through a cast pointer would be undefined.
template <class T>
T at(std::span<const std::byte> b, size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

class RingTest : public testing::Test {
 protected:
  // Names that were never created or are already unlinked just make the call fail, which is
  // ignored here. Unlinking removes the name only; mappings stay valid until the destructor unmaps
  // them.
  void TearDown() override {
    for (const auto& n : names_) ::shm_unlink(("/" + n).c_str());
  }
  // The name is recorded before any segment exists, so cleanup also happens when a test stops
  // halfway.
  std::string Name() {
    names_.push_back(uniqueName());
    return names_.back();
  }
  RingBuffer Create(const std::string& name) {
    auto r = CreateRing(name);
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return std::move(*r);
  }
  // A second, writable mapping of the segment, to set the header up as a long-running
  // writer would have left it.
  std::byte* MapWritable(const std::string& name) {
    int fd = ::shm_open(("/" + name).c_str(), O_RDWR, 0);
    EXPECT_GE(fd, 0);
    // The mapping outlives its descriptor, so the descriptor can be closed at once and just the
    // address is kept for unmapping.
    void* p = ::mmap(nullptr, SegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    EXPECT_NE(p, MAP_FAILED);
    maps_.push_back(p);
    return static_cast<std::byte*>(p);
  }
  ~RingTest() override {
    for (void* p : maps_) ::munmap(p, SegmentSize);
  }

 private:
  std::vector<std::string> names_;
  std::vector<void*> maps_;
};

TEST_F(RingTest, FreshSegmentIsZeroedAndReadsNothing) {
  RingBuffer ring = Create(Name());
  ASSERT_EQ(ring.bytes().size(), SegmentSize);
  for (std::byte b : ring.bytes()) ASSERT_EQ(b, std::byte{0});
  NewSamples got = ring.ReadNew(0, RawScale);
  EXPECT_TRUE(got.Samples.empty());
  EXPECT_EQ(got.Total, 0u);
}

TEST_F(RingTest, SegmentLayoutAndScaling) {
  RingBuffer ring = Create(Name());
  ring.SetRestarts(-2);
  ring.WriteSample(65536, -32768, 7);
  ring.WriteSample(1, 2, 3);

  auto b = ring.bytes();
  EXPECT_EQ(at<uint32_t>(b, 0), 2u);   // writeIndex
  EXPECT_EQ(at<uint64_t>(b, 4), 2u);   // totalCount, unaligned
  EXPECT_EQ(at<int32_t>(b, 12), -2);   // restarts
  // Records start after the 16-byte header and take three 4-byte axes each, so the second one
  // starts at 28 and its Z is at 36.
  EXPECT_EQ(at<int32_t>(b, 16), 65536);
  EXPECT_EQ(at<int32_t>(b, 20), -32768);
  EXPECT_EQ(at<int32_t>(b, 24), 7);
  EXPECT_EQ(at<int32_t>(b, 28), 1);
  EXPECT_EQ(at<int32_t>(b, 36), 3);
  // Little-endian on the wire: 65536 is 00 00 01 00.
  EXPECT_EQ(b[16 + 2], std::byte{1});

  NewSamples got = ring.ReadNew(0, RawScale);
  ASSERT_EQ(got.Samples.size(), 2u);
  EXPECT_EQ(got.Total, 2u);
  // RawScale turns a raw 65536 into 1.0, so -32768 becomes -0.5.
  EXPECT_DOUBLE_EQ(got.Samples[0].X, 1.0);
  EXPECT_DOUBLE_EQ(got.Samples[0].Y, -0.5);
  EXPECT_DOUBLE_EQ(got.Samples[0].Z, 7 / 65536.0);
  EXPECT_DOUBLE_EQ(got.Samples[1].Z, 3 / 65536.0);

  // Nothing new since the total just seen; a total beyond the segment's (the caller
  // saw an earlier segment of the name) gives nothing and the segment's total.
  for (uint64_t last : {2u, 100u}) {
    got = ring.ReadNew(last, RawScale);
    EXPECT_TRUE(got.Samples.empty()) << last;
    EXPECT_EQ(got.Total, 2u) << last;
  }
}

TEST_F(RingTest, ReturnsAtMostTheNewestCapacityRecordsInOrder) {
  RingBuffer ring = Create(Name());
  for (uint64_t j = 0; j < 9000; ++j) ring.WriteSample(tagX(j), tagY(j), tagZ(j));

  struct Case {
    uint64_t last;
    uint64_t firstExpected;
  };
  // With 9000 records written into 8000 places, numbers 0 to 999 are gone. A reader at 0 or 999
  // therefore starts at 1000, one at 1000 misses nothing, and one at 8990 gets the last ten.
  for (Case c : {Case{0, 1000}, Case{999, 1000}, Case{1000, 1000}, Case{8990, 8990}}) {
    NewSamples got = ring.ReadNew(c.last, 1.0);
    EXPECT_EQ(got.Total, 9000u);
    ASSERT_EQ(got.Samples.size(), 9000 - c.firstExpected) << c.last;
    for (size_t k = 0; k < got.Samples.size(); ++k) {
      ASSERT_TRUE(hasTag(got.Samples[k], c.firstExpected + k)) << c.last << " " << k;
    }
  }
}

TEST_F(RingTest, ReadAcrossTheWrapKeepsWrittenOrder) {
  RingBuffer ring = Create(Name());
  for (uint64_t j = 0; j < 7998; ++j) ring.WriteSample(tagX(j), tagY(j), tagZ(j));
  NewSamples first = ring.ReadNew(0, 1.0);
  ASSERT_EQ(first.Samples.size(), 7998u);
  // The first batch stopped two places short of the end, so these five land in places 7998, 7999,
  // 0, 1 and 2.
  for (uint64_t j = 7998; j < 8003; ++j) ring.WriteSample(tagX(j), tagY(j), tagZ(j));
  EXPECT_EQ(at<uint32_t>(ring.bytes(), 0), 3u);  // writeIndex went 7999 -> 0 -> 2 -> 3

  NewSamples got = ring.ReadNew(first.Total, 1.0);
  EXPECT_EQ(got.Total, 8003u);
  ASSERT_EQ(got.Samples.size(), 5u);
  for (size_t k = 0; k < 5; ++k) EXPECT_TRUE(hasTag(got.Samples[k], 7998 + k)) << k;
}

// The low half of totalCount wraps once per 2^32 records; a reader polling meanwhile
// must see every total whole and never move backwards.
TEST_F(RingTest, TotalCountCarriesIntoItsHighHalfWithoutTearing) {
  std::string name = Name();
  RingBuffer ring = Create(name);
  // Starting 3000 records below 2^32 puts the carry in the middle of the 6000 written.
  const uint64_t start = (uint64_t{1} << 32) - 3000;
  std::byte* w = MapWritable(name);
  // The index must match the total modulo the capacity, or the newest records would be looked for
  // in the wrong place. Here it starts at 4296 and ends at 2296, so the ring wraps during the run
  // as well.
  uint32_t index = static_cast<uint32_t>(start % RingCapacity);
  uint32_t low = static_cast<uint32_t>(start);
  std::memcpy(w + 0, &index, 4);
  // Only the low half is set; the high half is still zero from the fresh segment.
  std::memcpy(w + 4, &low, 4);

  const uint64_t end = start + 6000;
  auto view = OpenRing(name);
  ASSERT_TRUE(view.has_value());
  std::atomic<bool> bad{false};
  std::jthread reader([&] {
    uint64_t last = start;
    while (last < end && !bad) {
      NewSamples got = view->ReadNew(last, 1.0);
      // A torn total falls outside these bounds: the old high half with a new low half of 0 reads
      // as 0, below last, and the new high half with the old low half reads as almost 2^33, above
      // end.
      if (got.Total < last || got.Total > end) bad = true;
      // The samples are the newest ones up to Total, so the first number is counted back from it.
      // It can lie beyond last when the reader fell behind.
      uint64_t first = got.Total - got.Samples.size();
      for (size_t k = 0; k < got.Samples.size(); ++k) {
        if (!hasTag(got.Samples[k], first + k)) bad = true;
      }
      last = got.Total;
    }
  });
  for (uint64_t j = start; j < end; ++j) ring.WriteSample(tagX(j), tagY(j), tagZ(j));
  reader.join();
  EXPECT_FALSE(bad);
  EXPECT_EQ(at<uint64_t>(ring.bytes(), 4), end);
  EXPECT_EQ(at<uint32_t>(ring.bytes(), 0), end % RingCapacity);
  NewSamples got = ring.ReadNew(end - 2, 1.0);
  ASSERT_EQ(got.Samples.size(), 2u);
  EXPECT_TRUE(hasTag(got.Samples[1], end - 1));
}

// A reader in another process, started before the writer, sees every record it gets in
// written order and untorn, also when it falls a full ring behind.
TEST_F(RingTest, ReaderInAnotherProcessSeesRecordsInOrder) {
  std::string name = Name();
  RingBuffer ring = Create(name);
  // This is 37.5 times the ring's 8000 places, so a slow reader can be overtaken many times.
  constexpr uint64_t kRecords = 300'000;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves only through _exit, so it never runs the fixture's TearDown, which would
  // unlink the segment under the parent. Each exit code names the check that failed.
  if (pid == 0) {
    ::close(ready[0]);
    auto r = OpenRing(name);
    if (!r) _exit(10);
    (void)!::write(ready[1], "x", 1);
    uint64_t last = 0, received = 0;
    while (last < kRecords) {
      NewSamples got = r->ReadNew(last, 1.0);
      if (got.Total < last || got.Total > kRecords) _exit(11);
      uint64_t first = got.Total - got.Samples.size();
      // A first number below last would mean records delivered twice; one above last is allowed
      // and means some were overwritten before they were read.
      if (got.Samples.size() > RingCapacity || first < last) _exit(12);
      for (size_t k = 0; k < got.Samples.size(); ++k) {
        if (!hasTag(got.Samples[k], first + k)) _exit(13);
      }
      received += got.Samples.size();
      if (got.Samples.empty()) std::this_thread::yield();
      last = got.Total;
    }
    // Code 14 catches a run in which the total advanced but no sample was ever delivered.
    _exit(received > 0 ? 0 : 14);
  }
  ::close(ready[1]);
  char c;
  // Waits until the child has the segment open. The parent has closed its own write end, so if the
  // child dies early this returns 0 instead of blocking forever.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  for (uint64_t j = 0; j < kRecords; ++j) ring.WriteSample(tagX(j), tagY(j), tagZ(j));
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(RingTest, RecreatingKeepsAnOldReaderOnItsOwnView) {
  std::string name = Name();
  RingBuffer first = Create(name);
  first.WriteSample(1, 1, 1);
  auto oldView = OpenRing(name);
  ASSERT_TRUE(oldView.has_value()) << oldView.error().text();

  // The name now leads to a new segment, while oldView still maps the earlier one, which lives on
  // without a name.
  RingBuffer second = Create(name);
  EXPECT_EQ(second.ReadNew(0, 1.0).Total, 0u);
  second.WriteSample(2, 2, 2);
  second.WriteSample(3, 3, 3);

  NewSamples old = oldView->ReadNew(0, 1.0);
  ASSERT_EQ(old.Samples.size(), 1u);
  EXPECT_EQ(old.Samples[0].X, 1);
  auto newView = OpenRing(name);
  ASSERT_TRUE(newView.has_value());
  EXPECT_EQ(newView->ReadNew(0, 1.0).Total, 2u);
}

TEST_F(RingTest, ReadOnlyHandleIgnoresWrites) {
  std::string name = Name();
  RingBuffer writer = Create(name);
  auto view = OpenRing(name);
  ASSERT_TRUE(view.has_value());
  view->WriteSample(1, 2, 3);
  view->SetRestarts(9);
  // Checked through the writer's handle, so the whole segment, header included, must be untouched.
  for (std::byte b : writer.bytes()) ASSERT_EQ(b, std::byte{0});
}

TEST_F(RingTest, CloseThenUnlinkAndTheirErrors) {
  std::string name = Name();
  RingBuffer ring = Create(name);
  ASSERT_TRUE(ring.Close().has_value());
  EXPECT_FALSE(ring.is_open());
  EXPECT_TRUE(ring.Close().has_value());  // closing twice does nothing
  EXPECT_TRUE(ring.ReadNew(5, 1.0).Samples.empty());
  ring.WriteSample(1, 2, 3);              // a closed handle touches nothing
  // Unlinking works by name, so it still succeeds after the handle is closed. The streamed second
  // call is evaluated only if the first one fails.
  ASSERT_TRUE(ring.Unlink().has_value()) << ring.Unlink().error().text();

  auto gone = OpenRing(name);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text(),
            fmt::format("shm_open {0}: shm_open(\"/{0}\") returned -1", name));
  EXPECT_EQ(gone.error().errnum(), ENOENT);
  auto again = ring.Unlink();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), fmt::format("shm_unlink(\"/{}\") returned -1", name));
}

TEST_F(RingTest, OpenRingRefusesAShorterSegment) {
  // A full segment is 16 + 8000 * 12 = 96016 bytes, so the last size is a single byte short.
  for (off_t size : {off_t{0}, off_t{100}, off_t{SegmentSize - 1}}) {
    std::string name = Name();
    int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    auto r = OpenRing(name);
    ASSERT_FALSE(r.has_value()) << size;
    EXPECT_EQ(r.error().text(),
              fmt::format("shm segment {} is {} bytes, want 96016", name, size));
  }
}

TEST_F(RingTest, CreateRingReplacesAnyExistingSegment) {
  std::string name = Name();
  // The leftover differs in size and is created with wider permission bits, so reusing it instead
  // of replacing it would show in the checks below.
  int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 10), 0);
  ::close(fd);
  RingBuffer ring = Create(name);
  struct stat st {};
  ASSERT_EQ(::fstat(ring.fd(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(SegmentSize));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Without sharing, only the creator can open the segment; shared with a group, a member
// of that group who is not the owner can read it, and nobody else.
TEST_F(RingTest, PermissionRule) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr uid_t kNobody = 65534;
  constexpr gid_t kGroup = 65534;
  std::string privateName = Name(), sharedName = Name();
  RingBuffer priv = Create(privateName);
  RingBuffer shared = Create(sharedName);
  ASSERT_TRUE(shared.ShareWithGroup(kGroup).has_value());

  struct stat st {};
  ASSERT_EQ(::fstat(priv.fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::fstat(shared.fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_gid, kGroup);
  EXPECT_EQ(st.st_uid, 0u);

  // {group member?, name, expect open}
  struct Case {
    gid_t gid;
    std::string name;
    bool opens;
  };
  // The private segment has mode 0600, so even a member of kGroup is refused; the last case has
  // the right segment but a different group.
  std::vector<Case> cases = {{kGroup, sharedName, true},
                             {kGroup, privateName, false},
                             {kGroup - 1, sharedName, false}};
  for (const Case& c : cases) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // The user id must change last, because dropping root first would take away the right to
      // change groups. Clearing the supplementary groups keeps an inherited membership from
      // granting access. Code 2 separates a failed setup from a refused open, which is 1.
      if (::setgroups(0, nullptr) != 0 || ::setgid(c.gid) != 0 || ::setuid(kNobody) != 0) _exit(2);
      auto r = OpenRing(c.name);
      _exit(r.has_value() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.opens ? 0 : 1) << c.name << " gid " << c.gid;
  }
}

}  // namespace
}  // namespace shm
