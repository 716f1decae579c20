#include "platform/shm/ring_buffer.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fd.h"
#include "base/log.h"
#include "platform/shm/shm_syscall.h"

// How a reader in another process sees the writer's updates whole and in order.
//
// Every header field and every record value is a 4-byte aligned 32-bit word accessed
// through std::atomic_ref; the 64-bit totalCount at offset 4 is two such words, low half
// at 4 and high half at 8. For each record the single writer (1) stores the record,
// (2) advances writeIndex, (3) publishes the new totalCount; its stores are releases
// and a reader's loads acquires, so a reader that trusts either word never reads a slot
// before it is written. The low half of totalCount changes on every record; when it
// wraps, the writer first sets the top bit of the high half (a "carrying" mark; no
// count reaches 2^63), then stores the low half, then the new high half without the
// mark. A reader takes high, low, high and retries while the mark is set or the two
// highs differ, so it never joins halves of different counts. A reader places record j
// in slot j % RingCapacity from totalCount alone and copies the records it wants; then
// it reads totalCount again. If the count moved, the writer refilled the oldest slots
// meanwhile and may be refilling the next one: those records are dropped, so a reader
// that falls behind while the writer runs never returns a torn or reordered record.
// If the count did not move, a write stalled inside the slot of the oldest record of a
// full-ring read cannot be seen (the layout has no mark for it); that one record is
// kept, as by every reader of this layout.
//
// A reader that may not map the segment (where it could shrink under the mapping)
// reads the same words in the same order with pread: the high half alone, then
// writeIndex, the low half and the high half again in one ascending copy, then the
// records. The kernel copies 4-byte aligned words whole, and a fence after each copy
// keeps the order on weakly ordered hosts.

static_assert(std::endian::native == std::endian::little,
              "the segment is little-endian and is mapped as native words");

namespace shm {
namespace {

constexpr size_t kWriteIndexAt = 0;
constexpr size_t kTotalLowAt = 4;
constexpr size_t kTotalHighAt = 8;
constexpr size_t kRestartsAt = 12;
constexpr uint32_t kCarrying = 0x8000'0000u;
// A count that is still inconsistent after this many tries belongs to a writer that
// died mid-carry or to a segment someone scribbled on: a read error, not a spin.
constexpr int kMaxTotalTries = 100;

template <class T>
std::atomic_ref<T> word(std::byte* buf, size_t offset) {
  static_assert(sizeof(T) == 4 && std::atomic_ref<T>::required_alignment <= 4);
  return std::atomic_ref<T>(*reinterpret_cast<T*>(buf + offset));
}

std::byte* recordAt(std::byte* buf, uint64_t slot) { return buf + HeaderSize + slot * RecordSize; }

// totalCount from its high half, the low half and the high half again, read in that
// order; nothing while a carry is in flight or the halves belong to different counts.
std::optional<uint64_t> joinTotal(uint32_t h1, uint32_t l, uint32_t h2) {
  if (h1 != h2 || (h1 & kCarrying) != 0) return std::nullopt;
  return (uint64_t{h1} << 32) | l;
}

struct header {
  uint32_t writeIndex = 0;
  uint64_t total = 0;
};

// Where a read takes the segment's bytes from: the mapping, or the descriptor.
class source {
 public:
  source(std::byte* buf, int fd, const std::string& name) : buf_(buf), fd_(fd), name_(name) {}

  // writeIndex and a consistent totalCount, writeIndex read first.
  base::Result<header> Header() const {
    for (int tries = 0; tries < kMaxTotalTries; ++tries) {
      base::Result<std::optional<header>> h = buf_ ? mappedHeader() : copiedHeader();
      if (!h) return std::unexpected(h.error());
      if (*h) return **h;
      if (tries >= 8) std::this_thread::yield();
    }
    return base::Fail(fmt::format("shm segment {}: count did not settle", name_));
  }

  // Records first .. first + out.size() - 1, each value divided by scale.
  base::Status Records(uint64_t first, std::span<Sample> out, double scale) const {
    if (buf_) {
      for (size_t k = 0; k < out.size(); ++k) {
        std::byte* rec = recordAt(buf_, (first + k) % RingCapacity);
        out[k] = {load(rec, 0) / scale, load(rec, 4) / scale, load(rec, 8) / scale};
      }
      return {};
    }
    std::vector<std::byte> bytes(out.size() * RecordSize);
    const size_t slot = first % RingCapacity;
    const size_t head = std::min(out.size(), RingCapacity - slot);
    if (auto st = copy(bytes.data(), head * RecordSize, HeaderSize + slot * RecordSize); !st)
      return st;
    if (head < out.size()) {
      if (auto st =
              copy(bytes.data() + head * RecordSize, (out.size() - head) * RecordSize, HeaderSize);
          !st)
        return st;
    }
    for (size_t k = 0; k < out.size(); ++k) {
      int32_t v[3];
      std::memcpy(v, bytes.data() + k * RecordSize, sizeof v);
      out[k] = {v[0] / scale, v[1] / scale, v[2] / scale};
    }
    return {};
  }

 private:
  static double load(std::byte* rec, size_t at) {
    return static_cast<double>(word<int32_t>(rec, at).load(std::memory_order_acquire));
  }

  base::Result<std::optional<header>> mappedHeader() const {
    uint32_t w = word<uint32_t>(buf_, kWriteIndexAt).load(std::memory_order_acquire);
    uint32_t h1 = word<uint32_t>(buf_, kTotalHighAt).load(std::memory_order_acquire);
    uint32_t l = word<uint32_t>(buf_, kTotalLowAt).load(std::memory_order_acquire);
    uint32_t h2 = word<uint32_t>(buf_, kTotalHighAt).load(std::memory_order_acquire);
    std::optional<uint64_t> total = joinTotal(h1, l, h2);
    if (!total) return std::optional<header>();
    return std::optional<header>(header{w, *total});
  }

  base::Result<std::optional<header>> copiedHeader() const {
    uint32_t h1 = 0;
    if (auto st = copy(&h1, sizeof h1, kTotalHighAt); !st) return std::unexpected(st.error());
    uint32_t words[3];  // writeIndex, low, high
    if (auto st = copy(words, sizeof words, kWriteIndexAt); !st) return std::unexpected(st.error());
    std::optional<uint64_t> total = joinTotal(h1, words[1], words[2]);
    if (!total) return std::optional<header>();
    return std::optional<header>(header{words[0], *total});
  }

  // Exactly n bytes at offset `at`; a segment cut short under the reader is an error.
  base::Status copy(void* to, size_t n, size_t at) const {
    ssize_t got;
    while ((got = ::pread(fd_, to, n, static_cast<off_t>(at))) < 0 && errno == EINTR) {
    }
    std::atomic_thread_fence(std::memory_order_acquire);
    if (got < 0) return base::Errno("pread", name_);
    if (static_cast<size_t>(got) != n) {
      return base::Fail(fmt::format("shm segment {} shrank below {} bytes", name_, SegmentSize));
    }
    return {};
  }

  std::byte* buf_;
  int fd_;
  const std::string& name_;
};

}  // namespace

RingBuffer::RingBuffer(RingBuffer&& o) noexcept
    : buf_(std::exchange(o.buf_, nullptr)),
      name_(std::move(o.name_)),
      fd_(std::exchange(o.fd_, -1)),
      writable_(std::exchange(o.writable_, false)) {}

RingBuffer& RingBuffer::operator=(RingBuffer&& o) noexcept {
  if (this != &o) {
    (void)Close();
    buf_ = std::exchange(o.buf_, nullptr);
    name_ = std::move(o.name_);
    fd_ = std::exchange(o.fd_, -1);
    writable_ = std::exchange(o.writable_, false);
  }
  return *this;
}

RingBuffer::~RingBuffer() { (void)Close(); }

std::span<const std::byte> RingBuffer::bytes() const {
  if (buf_ == nullptr) return {};
  return {buf_, SegmentSize};
}

base::Result<NewSamples> RingBuffer::ReadNew(uint64_t last, double scale) const {
  NewSamples out;
  out.Total = last;
  if (fd_ < 0) return out;
  const source src(buf_, fd_, name_);
  base::Result<header> before = src.Header();
  if (!before) return std::unexpected(before.error());
  const uint64_t total = before->total;
  out.Total = total;
  int64_t n = static_cast<int64_t>(total - last);
  if (n < 1) return out;
  n = std::min<int64_t>(n, RingCapacity);
  const uint64_t first = total - static_cast<uint64_t>(n);

  out.Samples.resize(static_cast<size_t>(n));
  if (auto st = src.Records(first, out.Samples, scale); !st) return std::unexpected(st.error());

  // A write stores its record before it counts it, so every record up to `total` was
  // whole when the copy began. Writes counted during the copy overwrote the oldest
  // slots, and the next one may be under way: records up to now - RingCapacity are
  // dropped. A count that did not move leaves the one case the layout cannot tell: a
  // write stalled in the slot of the oldest record of a full-ring read. It is kept, as
  // any reader of this layout keeps it.
  base::Result<header> after = src.Header();
  if (!after) return std::unexpected(after.error());
  const uint64_t now = after->total;
  if (now != total) {
    uint64_t firstIntact = now >= RingCapacity ? now - RingCapacity + 1 : 0;
    if (firstIntact > first) {
      uint64_t drop = std::min<uint64_t>(firstIntact - first, out.Samples.size());
      out.Samples.erase(out.Samples.begin(), out.Samples.begin() + static_cast<ptrdiff_t>(drop));
    }
  }
  return out;
}

void RingBuffer::WriteSample(int32_t x, int32_t y, int32_t z) {
  if (!writable_) return;
  auto writeIndex = word<uint32_t>(buf_, kWriteIndexAt);
  auto low = word<uint32_t>(buf_, kTotalLowAt);
  auto high = word<uint32_t>(buf_, kTotalHighAt);

  // The record, then writeIndex, then totalCount: a reader that trusts either word
  // never reads a slot before it is written. Only this thread stores these words, so its
  // own relaxed loads are current.
  uint32_t i = writeIndex.load(std::memory_order_relaxed) % RingCapacity;
  std::byte* rec = recordAt(buf_, i);
  word<int32_t>(rec, 0).store(x, std::memory_order_release);
  word<int32_t>(rec, 4).store(y, std::memory_order_release);
  word<int32_t>(rec, 8).store(z, std::memory_order_release);
  writeIndex.store(static_cast<uint32_t>((i + 1) % RingCapacity), std::memory_order_release);

  uint32_t lo = low.load(std::memory_order_relaxed);
  uint32_t hi = high.load(std::memory_order_relaxed);
  if (lo != UINT32_MAX) {
    low.store(lo + 1, std::memory_order_release);
    return;
  }
  high.store(hi | kCarrying, std::memory_order_relaxed);
  low.store(0, std::memory_order_release);
  high.store(hi + 1, std::memory_order_release);
}

void RingBuffer::SetRestarts(int32_t n) {
  if (!writable_) return;
  word<int32_t>(buf_, kRestartsAt).store(n, std::memory_order_release);
}

base::Status RingBuffer::Unlink() const { return shmUnlink(name_); }

base::Status RingBuffer::Close() {
  base::Status result;
  if (buf_ != nullptr) {
    if (::munmap(buf_, SegmentSize) != 0) result = base::Errno("munmap", name_);
    buf_ = nullptr;
  }
  if (fd_ >= 0) {
    if (::close(fd_) != 0 && result) result = base::Errno("close", name_);
    fd_ = -1;
  }
  writable_ = false;
  return result;
}

base::Result<RingBuffer> CreateRing(std::string_view name, std::optional<Owner> owner,
                                    const Syscalls& sys) {
  // O_EXCL: the name space is writable by everyone, and a segment someone else made
  // under the name between the unlink and the create must not become the writer's ring.
  // Losing that race a few times in a row is not worth failing for.
  // So is a creating child that the user it runs as stopped. Each lost round is logged:
  // an attack that goes on must be visible.
  base::Result<int> fd = base::Fail("no attempt");
  for (int attempt = 1; attempt <= CreateTries; ++attempt) {
    (void)shmUnlink(name, sys);
    fd = shmCreate(name, owner, sys);
    if (fd) break;
    const int err = fd.error().errnum();
    if (err != EEXIST && err != ETIMEDOUT) break;
    base::log::Warn(err == EEXIST ? "shm segment name taken by someone else, creating again"
                                  : "shm segment creator did not answer, creating again",
                    {{"name", name}, {"try", attempt}, {"of", CreateTries}, {"error", fd.error()}});
  }
  if (!fd) return base::Wrapped(fmt::format("shm_open {}", name), fd.error());
  auto fail = [&](std::string_view op) {
    base::Error e = base::Error::FromErrno(op, name, errno);
    ::close(*fd);
    (void)shmUnlink(name, sys);
    return std::unexpected(e);
  };
  if (sys.Truncate(*fd, static_cast<off_t>(SegmentSize)) != 0) return fail("ftruncate");
  // Before the first store: zeroing a page the filesystem cannot supply kills the process.
  if (sys.Reserve(*fd, static_cast<off_t>(SegmentSize)) != 0) return fail("posix_fallocate");
  void* p = ::mmap(nullptr, SegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
  if (p == MAP_FAILED) return fail("mmap");
  std::memset(p, 0, SegmentSize);
  return RingBuffer(static_cast<std::byte*>(p), std::string(name), *fd, true);
}

base::Result<RingBuffer> OpenRing(std::string_view name, const Syscalls& sys) {
  base::Result<int> fd = shmOpen(name, O_RDONLY, 0, sys);
  if (!fd) return base::Wrapped(fmt::format("shm_open {}", name), fd.error());
  base::UniqueFd owned(*fd);
  struct stat st{};
  if (::fstat(*fd, &st) != 0) return base::Errno("fstat", name);
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    return base::Fail(fmt::format("shm segment {} is owned by uid {}, neither root nor this user",
                                  name, st.st_uid));
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return base::Fail(fmt::format("shm segment {} is writable by group or others (mode {:04o})",
                                  name, st.st_mode & 07777));
  }
  if (st.st_size < static_cast<off_t>(SegmentSize)) {
    return base::Fail(fmt::format("shm segment {} is {} bytes, want {}", name,
                                  static_cast<long long>(st.st_size), SegmentSize));
  }
  void* p = nullptr;
  if (sys.ReadersMap) {
    p = ::mmap(nullptr, SegmentSize, PROT_READ, MAP_SHARED, *fd, 0);
    if (p == MAP_FAILED) return base::Errno("mmap", name);
  }
  return RingBuffer(static_cast<std::byte*>(p), std::string(name), owned.Release(), false);
}

}  // namespace shm
