#include "platform/shm/ring_buffer.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/build_os.h"
#include "support/test_util.h"

namespace shm {
namespace {

std::string uniqueName() {
  static std::atomic<int> next{0};
  return fmt::format("korvalen_ring_test_{}_{}", ::getpid(), next++);
}

// Record number j written so that a reader can tell its number and spot a torn record.
int32_t tagX(uint64_t j) { return static_cast<int32_t>(static_cast<uint32_t>(j)); }
int32_t tagY(uint64_t j) { return ~tagX(j); }
int32_t tagZ(uint64_t j) { return tagX(j) ^ 0x5a5a5a5a; }
bool hasTag(const Sample& s, uint64_t j) {
  return s.X == tagX(j) && s.Y == tagY(j) && s.Z == tagZ(j);
}

template <class T>
T at(std::span<const std::byte> b, size_t off) {
  T v;
  std::memcpy(&v, b.data() + off, sizeof v);
  return v;
}

class RingTest : public testing::Test {
 protected:
  void TearDown() override {
    for (const auto& n : names_) ::shm_unlink(("/" + n).c_str());
  }
  std::string Name() {
    names_.push_back(uniqueName());
    return names_.back();
  }
  // The size fstat gives a ring's segment made through `sys`: XNU rounds it up to whole
  // pages, a Mac's own calls and the stand-in for them alike.
  static off_t RingSize(const Syscalls& sys) {
    static_assert(DarwinSegmentSize(SegmentSize) == 98304);
    const bool xnu = base::kBuiltForMacOS || &sys == &DarwinCalls();
    return xnu ? DarwinSegmentSize(SegmentSize) : static_cast<off_t>(SegmentSize);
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
    void* p = ::mmap(nullptr, SegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ::close(fd);
    EXPECT_NE(p, MAP_FAILED);
    maps_.push_back(p);
    return static_cast<std::byte*>(p);
  }
  // A counter in memory shared with the children the test forks.
  std::atomic<int>* SharedCounter(int value) {
    void* p = ::mmap(nullptr, sizeof(std::atomic<int>), PROT_READ | PROT_WRITE,
                     MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) std::abort();
    counters_.push_back(p);
    return new (p) std::atomic<int>(value);
  }
  ~RingTest() override {
    for (void* p : maps_) ::munmap(p, SegmentSize);
    for (void* p : counters_) ::munmap(p, sizeof(std::atomic<int>));
  }
  void ReadInAnotherProcess(const Syscalls& sys);

 private:
  std::vector<std::string> names_;
  std::vector<void*> maps_;
  std::vector<void*> counters_;
};

TEST_F(RingTest, FreshSegmentIsZeroedAndReadsNothing) {
  RingBuffer ring = Create(Name());
  ASSERT_EQ(ring.bytes().size(), SegmentSize);
  for (std::byte b : ring.bytes()) ASSERT_EQ(b, std::byte{0});
  NewSamples got = ring.ReadNew(0, RawScale).value();
  EXPECT_TRUE(got.Samples.empty());
  EXPECT_EQ(got.Total, 0u);
}

TEST_F(RingTest, SegmentLayoutAndScaling) {
  RingBuffer ring = Create(Name());
  ring.SetRestarts(-2);
  ring.WriteSample(65536, -32768, 7);
  ring.WriteSample(1, 2, 3);

  auto b = ring.bytes();
  EXPECT_EQ(at<uint32_t>(b, 0), 2u);  // writeIndex
  EXPECT_EQ(at<uint64_t>(b, 4), 2u);  // totalCount, unaligned
  EXPECT_EQ(at<int32_t>(b, 12), -2);  // restarts
  EXPECT_EQ(at<int32_t>(b, 16), 65536);
  EXPECT_EQ(at<int32_t>(b, 20), -32768);
  EXPECT_EQ(at<int32_t>(b, 24), 7);
  EXPECT_EQ(at<int32_t>(b, 28), 1);
  EXPECT_EQ(at<int32_t>(b, 36), 3);
  // Little-endian on the wire: 65536 is 00 00 01 00.
  EXPECT_EQ(b[16 + 2], std::byte{1});

  NewSamples got = ring.ReadNew(0, RawScale).value();
  ASSERT_EQ(got.Samples.size(), 2u);
  EXPECT_EQ(got.Total, 2u);
  EXPECT_DOUBLE_EQ(got.Samples[0].X, 1.0);
  EXPECT_DOUBLE_EQ(got.Samples[0].Y, -0.5);
  EXPECT_DOUBLE_EQ(got.Samples[0].Z, 7 / 65536.0);
  EXPECT_DOUBLE_EQ(got.Samples[1].Z, 3 / 65536.0);

  // Nothing new since the total just seen; a total beyond the segment's (the caller
  // saw an earlier segment of the name) gives nothing and the segment's total.
  for (uint64_t last : {2u, 100u}) {
    got = ring.ReadNew(last, RawScale).value();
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
  for (Case c : {Case{0, 1000}, Case{999, 1000}, Case{1000, 1000}, Case{8990, 8990}}) {
    NewSamples got = ring.ReadNew(c.last, 1.0).value();
    EXPECT_EQ(got.Total, 9000u);
    ASSERT_EQ(got.Samples.size(), 9000 - c.firstExpected) << c.last;
    for (size_t k = 0; k < got.Samples.size(); ++k) {
      ASSERT_TRUE(hasTag(got.Samples[k], c.firstExpected + k)) << c.last << " " << k;
    }
  }
}

// A writer stopped inside a record (here by a fault on the record's page) has not yet
// counted it or moved writeIndex past it, so no reader, whichever word it trusts, takes
// the unwritten slot for a record.
TEST_F(RingTest, AWriterStoppedInsideARecordHasNotPublishedIt) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  ASSERT_EQ((page - HeaderSize) % RecordSize, 0u);
  const uint32_t slot =
      static_cast<uint32_t>((page - HeaderSize) / RecordSize);  // starts the 2nd page
  std::string name = Name();
  RingBuffer ring = Create(name);
  for (uint32_t j = 0; j < slot; ++j) ring.WriteSample(tagX(j), tagY(j), tagZ(j));

  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto* second = const_cast<std::byte*>(ring.bytes().data()) + page;
    if (::mprotect(second, page, PROT_READ) != 0) _exit(10);
    ::signal(SIGSEGV, SIG_DFL);
    ring.WriteSample(tagX(slot), tagY(slot), tagZ(slot));
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 10) << "mprotect";
  ASSERT_FALSE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the store did not fault";

  EXPECT_EQ(at<uint32_t>(ring.bytes(), 0), slot);  // writeIndex
  NewSamples got = ring.ReadNew(0, 1.0).value();
  EXPECT_EQ(got.Total, slot);
  ASSERT_EQ(got.Samples.size(), slot);
  EXPECT_TRUE(hasTag(got.Samples.back(), slot - 1));
}

TEST_F(RingTest, ReadAcrossTheWrapKeepsWrittenOrder) {
  RingBuffer ring = Create(Name());
  for (uint64_t j = 0; j < 7998; ++j) ring.WriteSample(tagX(j), tagY(j), tagZ(j));
  NewSamples first = ring.ReadNew(0, 1.0).value();
  ASSERT_EQ(first.Samples.size(), 7998u);
  for (uint64_t j = 7998; j < 8003; ++j) ring.WriteSample(tagX(j), tagY(j), tagZ(j));
  EXPECT_EQ(at<uint32_t>(ring.bytes(), 0), 3u);  // writeIndex went 7999 -> 0 -> 2 -> 3

  NewSamples got = ring.ReadNew(first.Total, 1.0).value();
  EXPECT_EQ(got.Total, 8003u);
  ASSERT_EQ(got.Samples.size(), 5u);
  for (size_t k = 0; k < 5; ++k) EXPECT_TRUE(hasTag(got.Samples[k], 7998 + k)) << k;
}

// The low half of totalCount wraps once per 2^32 records; a reader polling meanwhile
// must see every total whole and never move backwards, whether it maps or copies.
TEST_F(RingTest, TotalCountCarriesIntoItsHighHalfWithoutTearing) {
  for (const Syscalls* sys : {&LinuxCalls(), &DarwinCalls()}) {
    SCOPED_TRACE(sys->ReadersMap ? "mapping reader" : "copying reader");
    std::string name = Name();
    RingBuffer ring = Create(name);
    const uint64_t start = (uint64_t{1} << 32) - 3000;
    std::byte* w = MapWritable(name);
    uint32_t index = static_cast<uint32_t>(start % RingCapacity);
    uint32_t low = static_cast<uint32_t>(start);
    std::memcpy(w + 0, &index, 4);
    std::memcpy(w + 4, &low, 4);

    const uint64_t end = start + 6000;
    auto view = OpenRing(name, *sys);
    ASSERT_TRUE(view.has_value()) << view.error().text();
    ASSERT_EQ(view->bytes().empty(), !sys->ReadersMap);
    std::atomic<bool> bad{false};
    std::jthread reader([&] {
      uint64_t last = start;
      while (last < end && !bad) {
        auto got = view->ReadNew(last, 1.0);
        if (!got || got->Total < last || got->Total > end) {
          bad = true;
          break;
        }
        uint64_t first = got->Total - got->Samples.size();
        for (size_t k = 0; k < got->Samples.size(); ++k) {
          if (!hasTag(got->Samples[k], first + k)) bad = true;
        }
        last = got->Total;
      }
    });
    for (uint64_t j = start; j < end; ++j) ring.WriteSample(tagX(j), tagY(j), tagZ(j));
    reader.join();
    EXPECT_FALSE(bad);
    EXPECT_EQ(at<uint64_t>(ring.bytes(), 4), end);
    EXPECT_EQ(at<uint32_t>(ring.bytes(), 0), end % RingCapacity);
    NewSamples got = view->ReadNew(end - 2, 1.0).value();
    ASSERT_EQ(got.Samples.size(), 2u);
    EXPECT_TRUE(hasTag(got.Samples[1], end - 1));
  }
}

// A reader in another process, started before the writer, sees every record it gets in
// written order and untorn, also when it falls a full ring behind.
TEST_F(RingTest, ReaderInAnotherProcessSeesRecordsInOrder) {
  for (const Syscalls* sys : {&LinuxCalls(), &DarwinCalls()}) {
    SCOPED_TRACE(sys->ReadersMap ? "mapping reader" : "copying reader");
    ReadInAnotherProcess(*sys);
  }
}

void RingTest::ReadInAnotherProcess(const Syscalls& sys) {
  std::string name = Name();
  RingBuffer ring = Create(name);
  constexpr uint64_t kRecords = 300'000;
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    auto r = OpenRing(name, sys);
    if (!r) _exit(10);
    (void)!::write(ready[1], "x", 1);
    uint64_t last = 0, received = 0;
    while (last < kRecords) {
      auto read = r->ReadNew(last, 1.0);
      if (!read) _exit(15);
      NewSamples& got = *read;
      if (got.Total < last || got.Total > kRecords) _exit(11);
      uint64_t first = got.Total - got.Samples.size();
      if (got.Samples.size() > RingCapacity || first < last) _exit(12);
      for (size_t k = 0; k < got.Samples.size(); ++k) {
        // The one record the layout cannot vouch for: the oldest of a full-ring read,
        // whose slot a writer stalled mid-store (preempted here) may be refilling.
        bool unknowable = k == 0 && got.Samples.size() == RingCapacity;
        if (!hasTag(got.Samples[k], first + k) && !unknowable) _exit(13);
      }
      received += got.Samples.size();
      if (got.Samples.empty()) std::this_thread::yield();
      last = got.Total;
    }
    _exit(received > 0 ? 0 : 14);
  }
  ::close(ready[1]);
  char c;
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

  RingBuffer second = Create(name);
  EXPECT_EQ(second.ReadNew(0, 1.0).value().Total, 0u);
  second.WriteSample(2, 2, 2);
  second.WriteSample(3, 3, 3);

  NewSamples old = oldView->ReadNew(0, 1.0).value();
  ASSERT_EQ(old.Samples.size(), 1u);
  EXPECT_EQ(old.Samples[0].X, 1);
  auto newView = OpenRing(name);
  ASSERT_TRUE(newView.has_value());
  EXPECT_EQ(newView->ReadNew(0, 1.0).value().Total, 2u);
}

TEST_F(RingTest, ReadOnlyHandleIgnoresWrites) {
  std::string name = Name();
  RingBuffer writer = Create(name);
  auto view = OpenRing(name);
  ASSERT_TRUE(view.has_value());
  view->WriteSample(1, 2, 3);
  view->SetRestarts(9);
  for (std::byte b : writer.bytes()) ASSERT_EQ(b, std::byte{0});
}

TEST_F(RingTest, CloseThenUnlinkAndTheirErrors) {
  std::string name = Name();
  RingBuffer ring = Create(name);
  ASSERT_TRUE(ring.Close().has_value());
  EXPECT_FALSE(ring.is_open());
  EXPECT_TRUE(ring.Close().has_value());  // closing twice does nothing
  EXPECT_TRUE(ring.ReadNew(5, 1.0).value().Samples.empty());
  ring.WriteSample(1, 2, 3);  // a closed handle touches nothing
  ASSERT_TRUE(ring.Unlink().has_value()) << ring.Unlink().error().text();

  auto gone = OpenRing(name);
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().text(), fmt::format("shm_open {0}: shm_open(\"/{0}\") returned -1", name));
  EXPECT_EQ(gone.error().errnum(), ENOENT);
  auto again = ring.Unlink();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), fmt::format("shm_unlink(\"/{}\") returned -1", name));
}

TEST_F(RingTest, OpenRingRefusesAShorterSegment) {
  for (off_t size : {off_t{0}, off_t{100}, off_t{SegmentSize - 1}}) {
    std::string name = Name();
    int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    auto r = OpenRing(name);
    ASSERT_FALSE(r.has_value()) << size;
    EXPECT_EQ(r.error().text(), fmt::format("shm segment {} is {} bytes, want 96016", name, size));
  }
}

TEST_F(RingTest, CreateRingReplacesAnyExistingSegment) {
  std::string name = Name();
  int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 10), 0);
  ::close(fd);
  RingBuffer ring = Create(name);
  struct stat st{};
  ASSERT_EQ(::fstat(ring.fd(), &st), 0);
  EXPECT_EQ(st.st_size, RingSize(HostCalls()));
  EXPECT_EQ(st.st_mode & 0777, 0400u);
}

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

// The segment belongs to the user it serves, with mode 0400, however the host's calls
// behave: XNU's refuse fchown and fchmod on a segment and size it once only, so the
// owner must be right from the create. That user can read it; a member of its group
// and any other user cannot; without an owner it is root's alone.
TEST_F(RingTest, OwnerRule) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  for (const Syscalls* sys : {&LinuxCalls(), &DarwinCalls()}) {
    SCOPED_TRACE(sys->ReadersMap ? "darwin calls" : "linux calls");
    std::string served = Name(), rootOnly = Name();
    auto user = CreateRing(served, Owner{kNobody, kNogroup}, *sys);
    ASSERT_TRUE(user.has_value()) << user.error().text();
    auto root = CreateRing(rootOnly, std::nullopt, *sys);
    ASSERT_TRUE(root.has_value()) << root.error().text();
    user->WriteSample(7, 8, 9);

    struct stat st{};
    ASSERT_EQ(::fstat(user->fd(), &st), 0);
    EXPECT_EQ(st.st_uid, kNobody);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    EXPECT_EQ(st.st_size, RingSize(*sys));
    ASSERT_EQ(::fstat(root->fd(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0400u);

    struct Case {
      uid_t uid;
      gid_t gid;
      std::string name;
      int want;  // 0 reads the sample, 1 cannot open
    };
    std::vector<Case> cases = {{kNobody, kNogroup, served, 0},
                               {kNobody, kNogroup, rootOnly, 1},
                               {kNobody - 1, kNogroup, served, 1},
                               {0, 0, rootOnly, 0}};
    for (const Case& c : cases) {
      int got = testutil::RunAs(c.uid, c.gid, [&] {
        auto r = OpenRing(c.name, *sys);
        if (!r) return 1;
        auto read = r->ReadNew(0, 1.0);
        return read && read->Samples.size() <= 1 &&
                       (read->Samples.empty() || read->Samples[0].X == 7)
                   ? 0
                   : 2;
      });
      EXPECT_EQ(got, c.want) << c.name << " as uid " << c.uid;
    }
  }
}

// What a Mac does to a segment descriptor, modelled so that code that changes a
// segment's owner or mode, or sizes it twice, fails on this host too.
TEST_F(RingTest, DarwinCallsRefuseWhatXnuRefuses) {
  std::string name = Name();
  RingBuffer ring = Create(name);
  const Syscalls& mac = DarwinCalls();
  errno = 0;
  EXPECT_EQ(mac.Chown(ring.fd(), 0, 0), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(mac.Chmod(ring.fd(), 0444), -1);
  EXPECT_EQ(errno, EINVAL);
  errno = 0;
  EXPECT_EQ(mac.Truncate(ring.fd(), static_cast<off_t>(SegmentSize)), -1);
  EXPECT_EQ(errno, EINVAL);
  struct stat st{};
  ASSERT_EQ(::fstat(ring.fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0400u);

  // A segment sized through them reads back rounded up to whole pages, as on a Mac, and
  // the reader takes it.
  const std::string rounded = Name();
  auto made = CreateRing(rounded, std::nullopt, mac);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  ASSERT_EQ(::fstat(made->fd(), &st), 0);
  EXPECT_EQ(st.st_size, off_t{98304});
  made->WriteSample(4, 5, 6);
  auto view = OpenRing(rounded, mac);
  ASSERT_TRUE(view.has_value()) << view.error().text();
  EXPECT_EQ(view->ReadNew(0, 1.0).value().Samples.size(), 1u);
}

// XNU's shm names: at most 31 bytes with the slash (a longer one fails shm_open with
// ENAMETOOLONG and shm_unlink with EINVAL), and a slash inside is part of the name, where
// Linux refuses it. Names here are given without their leading slash.
TEST_F(RingTest, DarwinCallsKeepXnusNameRules) {
  const Syscalls& mac = DarwinCalls();
  const std::string tag = fmt::format("kv{}_", ::getpid());
  struct Case {
    std::string name;
    int open_errno, unlink_errno;  // 0: succeeds
  };
  const Case cases[] = {
      {tag + std::string(30 - tag.size(), 'a'), 0, 0},
      {tag + std::string(31 - tag.size(), 'b'), ENAMETOOLONG, EINVAL},
      {tag + "in/side/slashes", 0, 0},
      {tag + "100%/x", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fd = shmOpen(c.name, O_CREAT | O_EXCL | O_RDWR, 0600, mac);
    if (c.open_errno != 0) {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error().errnum(), c.open_errno);
    } else {
      ASSERT_TRUE(fd) << fd.error().text();
      ::close(*fd);
      auto again = shmOpen(c.name, O_RDONLY, 0, mac);  // the same segment, found by name
      ASSERT_TRUE(again) << again.error().text();
      ::close(*again);
    }
    base::Status gone = shmUnlink(c.name, mac);
    if (c.unlink_errno != 0) {
      ASSERT_FALSE(gone);
      EXPECT_EQ(gone.error().errnum(), c.unlink_errno);
    } else {
      EXPECT_TRUE(gone) << gone.error().text();
      EXPECT_FALSE(shmOpen(c.name, O_RDONLY, 0, mac));
    }
  }
#ifndef __APPLE__
  // What the stand-in hides: glibc refuses the slash.
  EXPECT_FALSE(shmOpen(tag + "in/side", O_CREAT | O_EXCL | O_RDWR, 0600, LinuxCalls()));
#endif
}

// A reader trusts only a segment of root's or its own that no group or other user can
// write: anyone else's could feed it false samples or cut it short.
TEST_F(RingTest, ReaderRefusesASegmentItCannotTrust) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as other users";
  constexpr uid_t kReader = kNobody - 1;
  struct Case {
    uid_t creator;
    mode_t mode;
    std::string want;  // error text after the segment name, empty: opens
  };
  const Case cases[] = {
      {kNobody, 0444, "is owned by uid 65534, neither root nor this user"},
      {0, 0666, "is writable by group or others (mode 0666)"},
      {0, 0624, "is writable by group or others (mode 0624)"},
      {0, 0644, ""},
      {kReader, 0600, ""},
  };
  for (const Case& c : cases) {
    std::string name = Name();
    // The hostile segment is complete, so only its owner and mode can be refused.
    int made = testutil::RunAs(c.creator, kNogroup, [&] {
      int fd = ::shm_open(("/" + name).c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
      if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(SegmentSize)) != 0 ||
          ::fchmod(fd, c.mode) != 0)
        return 1;
      return 0;
    });
    ASSERT_EQ(made, 0) << name;
    for (const Syscalls* sys : {&LinuxCalls(), &DarwinCalls()}) {
      int got = testutil::RunAs(kReader, kReader, [&] {
        auto r = OpenRing(name, *sys);
        if (c.want.empty()) return r ? 0 : 1;
        if (r) return 2;
        return r.error().text() == fmt::format("shm segment {} {}", name, c.want) ? 0 : 3;
      });
      EXPECT_EQ(got, 0) << "creator " << c.creator << " mode " << std::oct << c.mode;
    }
  }
}

// A segment cut short under a reader that copies gives an error, not SIGBUS.
TEST_F(RingTest, SegmentTruncatedUnderACopyingReaderIsAnError) {
  for (off_t size : {off_t{0}, off_t{100}, off_t{SegmentSize - 1}}) {
    std::string name = Name();
    RingBuffer ring = Create(name);
    for (int32_t i = 0; i < 8000; ++i) ring.WriteSample(i, i, i);
    auto view = OpenRing(name, LinuxCalls());
    ASSERT_TRUE(view.has_value()) << view.error().text();
    ASSERT_EQ(view->ReadNew(0, 1.0).value().Samples.size(), 8000u);
    ASSERT_TRUE(ring.Close().has_value());  // the writer's mapping must not fault either
    int fd = ::shm_open(("/" + name).c_str(), O_RDWR, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    auto got = view->ReadNew(0, 1.0);
    ASSERT_FALSE(got.has_value()) << size;
    EXPECT_EQ(got.error().text(), fmt::format("shm segment {} shrank below 96016 bytes", name));
  }
}

// A count whose carry mark never clears (a writer that died mid-carry, or a scribbled
// header) is an error after a bounded number of tries, on each poll, for both readers.
TEST_F(RingTest, CountThatNeverSettlesIsAnError) {
  for (const Syscalls* sys : {&LinuxCalls(), &DarwinCalls()}) {
    std::string name = Name();
    RingBuffer ring = Create(name);
    ring.WriteSample(1, 1, 1);
    uint32_t high = 0x8000'0000u;
    std::memcpy(MapWritable(name) + 8, &high, 4);
    auto view = OpenRing(name, *sys);
    ASSERT_TRUE(view.has_value()) << view.error().text();
    for (int poll = 0; poll < 3; ++poll) {
      auto got = view->ReadNew(0, 1.0);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().text(), fmt::format("shm segment {}: count did not settle", name));
    }
    EXPECT_FALSE(ring.ReadNew(0, 1.0).has_value()) << "the writer's own view as well";
  }
}

// Someone else's segment that takes the name between CreateRing's unlink and its
// exclusive create: the unlink and create are tried again, CreateTries times in all.
// The squatter is played through the calls, in memory shared with the creating child.
std::atomic<int>* squats = nullptr;
int squattingOpen(const char* n, int flags, mode_t mode) {
  if ((flags & O_CREAT) != 0 && squats->fetch_sub(1) > 0) {
    int fd = ::shm_open(n, O_RDWR | O_CREAT, 0666);
    if (fd >= 0) ::close(fd);
  }
  return ::shm_open(n, flags, mode);
}

TEST_F(RingTest, CreateBeatsASquatterByTryingAgain) {
  squats = SharedCounter(0);
  Syscalls squatted = LinuxCalls();
  squatted.Open = squattingOpen;

  std::vector<std::optional<Owner>> owners = {std::nullopt};
  if (::geteuid() == 0) owners.push_back(Owner{kNobody, kNogroup});
  for (const std::optional<Owner>& owner : owners) {
    SCOPED_TRACE(owner ? "made by the owner" : "made by the caller");
    std::string name = Name();
    squats->store(CreateTries - 1);
    testutil::LogCapture logs;
    auto won = CreateRing(name, owner, squatted);
    ASSERT_TRUE(won.has_value()) << won.error().text();
    // Each lost round is visible, so that an attack that goes on is noticed.
    EXPECT_EQ(logs.Lines().size(), size_t{CreateTries - 1}) << logs.Text();
    for (int round = 1; round < CreateTries; ++round) {
      EXPECT_TRUE(logs.Has({"WARN shm segment name taken by someone else, creating again",
                            "name=" + name, fmt::format("try={}", round)}))
          << logs.Text();
    }
    struct stat st{};
    ASSERT_EQ(::fstat(won->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    EXPECT_EQ(st.st_uid, owner ? owner->Uid : ::geteuid());
    EXPECT_EQ(st.st_size, RingSize(squatted));

    squats->store(CreateTries);
    auto lost = CreateRing(name, owner, squatted);
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().errnum(), EEXIST);
    EXPECT_EQ(lost.error().text(),
              fmt::format("shm_open {0}: shm_open(\"/{0}\") returned -1", name));
  }
}

// The child that creates the segment runs as the user it is for, who can stop it and
// so hang the root sensor waiting for its answer. A child that does not answer in time
// is killed and the create tried again.
std::atomic<int>* stops = nullptr;
int stoppingOpen(const char* n, int flags, mode_t mode) {
  if (stops->fetch_sub(1) > 0) ::raise(SIGSTOP);
  return ::shm_open(n, flags, mode);
}

TEST_F(RingTest, CreatorStoppedByItsUserIsKilledAndReplaced) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to create as another user";
  stops = SharedCounter(1);
  Syscalls stopping = LinuxCalls();
  stopping.Open = stoppingOpen;
  const std::string name = Name();
  testutil::LogCapture logs;
  auto ring = CreateRing(name, Owner{kNobody, kNogroup}, stopping);
  ASSERT_TRUE(ring.has_value()) << ring.error().text();
  struct stat st{};
  ASSERT_EQ(::fstat(ring->fd(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_TRUE(logs.Has({"WARN shm segment creator did not answer, creating again", "try=1",
                        "did not answer within 2 s"}))
      << logs.Text();
  // No stopped child is left behind.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

#ifdef __linux__
// Any user can fill /dev/shm. The segment is sized sparse, so the writer's first store
// to a page the tmpfs cannot supply would raise SIGBUS and kill the root daemon; its
// pages are reserved first instead, and a full tmpfs is an error like any other. Played
// in a private mount namespace whose /dev/shm is a tmpfs too small for one segment.
TEST_F(RingTest, FullShmFilesystemIsAnErrorNotACrash) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  constexpr int kNoNamespace = 77;
  const std::string name = Name();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev/shm", "tmpfs", MS_NOSUID | MS_NODEV, "size=16k,mode=1777") != 0) {
      ::_exit(kNoNamespace);
    }
    std::vector<std::optional<Owner>> owners = {std::nullopt, Owner{kNobody, kNogroup}};
    int failures = 0;
    for (const std::optional<Owner>& owner : owners) {
      auto ring = CreateRing(name, owner);
      bool refused = !ring && ring.error().errnum() == ENOSPC &&
                     ring.error().text().starts_with("posix_fallocate " + name + ": ");
      int left = ::shm_open(("/" + name).c_str(), O_RDONLY, 0);
      if (!refused || left >= 0) ++failures;
    }
    ::_exit(failures);
  }
  int status = testutil::WaitChild(pid);
  if (status == kNoNamespace) GTEST_SKIP() << "cannot make a mount namespace here";
  EXPECT_EQ(status, 0) << "failed cases, or 128 + the signal that killed the creator";
}
#endif

}  // namespace
}  // namespace shm
