#include "accel/shm/ring_buffer.h"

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
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "accel/shm/shm_syscall.h"

// How a reader in another process sees the writer's updates whole and in order.
//
// Every header field and every record value is a 4-byte aligned 32-bit word accessed
// through std::atomic_ref; the 64-bit totalCount at offset 4 is two such words, low half
// at 4 and high half at 8. For each record the single writer (1) advances writeIndex,
// which claims the slot, (2) stores the record, (3) publishes the new totalCount; every
// store is a release and every reader load an acquire. The low half of totalCount
// changes on every record; when it wraps, the writer first sets the top bit of the high
// half (a "carrying" mark no real count reaches below 2^63), then stores the low half,
// then the new high half without the mark. A reader takes high, low, high and retries
// while the mark is set or the two highs differ, so it never joins halves of different
// counts. A reader places record j in slot j % RingCapacity from totalCount alone and
// copies the records it wants; then it reads writeIndex and totalCount again. A record
// whose slot a later write had claimed by then (the writer refills the oldest slot
// next) may be half overwritten and is dropped, so no torn or reordered record is ever
// returned. Claiming before storing is what makes a refill in progress visible.

static_assert(std::endian::native == std::endian::little,
              "the segment is little-endian and is mapped as native words");

namespace shm {
namespace {

constexpr size_t kWriteIndexAt = 0;
constexpr size_t kTotalLowAt = 4;
constexpr size_t kTotalHighAt = 8;
constexpr size_t kRestartsAt = 12;
constexpr uint32_t kCarrying = 0x8000'0000u;
constexpr int kMaxTotalTries = 1 << 16;

template <class T>
std::atomic_ref<T> word(std::byte* buf, size_t offset) {
  static_assert(sizeof(T) == 4 && std::atomic_ref<T>::required_alignment <= 4);
  return std::atomic_ref<T>(*reinterpret_cast<T*>(buf + offset));
}

std::byte* recordAt(std::byte* buf, uint64_t slot) {
  return buf + HeaderSize + slot * RecordSize;
}

// totalCount as a reader sees it; nullopt only if a writer died in the middle of a
// carry, which leaves the mark set for good.
std::optional<uint64_t> loadTotal(std::byte* buf) {
  auto high = word<uint32_t>(buf, kTotalHighAt);
  auto low = word<uint32_t>(buf, kTotalLowAt);
  for (int tries = 0; tries < kMaxTotalTries; ++tries) {
    uint32_t h1 = high.load(std::memory_order_acquire);
    uint32_t l = low.load(std::memory_order_acquire);
    uint32_t h2 = high.load(std::memory_order_acquire);
    if (h1 == h2 && (h1 & kCarrying) == 0) return (uint64_t{h1} << 32) | l;
    if (tries >= 64) std::this_thread::yield();
  }
  return std::nullopt;
}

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

NewSamples RingBuffer::ReadNew(uint64_t last, double scale) const {
  NewSamples out;
  out.Total = last;
  if (buf_ == nullptr) return out;
  std::optional<uint64_t> total = loadTotal(buf_);
  if (!total) return out;
  out.Total = *total;
  int64_t n = static_cast<int64_t>(*total - last);
  if (n < 1) return out;
  n = std::min<int64_t>(n, RingCapacity);
  const uint64_t first = *total - static_cast<uint64_t>(n);

  out.Samples.resize(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) {
    std::byte* rec = recordAt(buf_, (first + static_cast<uint64_t>(k)) % RingCapacity);
    Sample& s = out.Samples[static_cast<size_t>(k)];
    s.X = static_cast<double>(word<int32_t>(rec, 0).load(std::memory_order_acquire)) / scale;
    s.Y = static_cast<double>(word<int32_t>(rec, 4).load(std::memory_order_acquire)) / scale;
    s.Z = static_cast<double>(word<int32_t>(rec, 8).load(std::memory_order_acquire)) / scale;
  }

  // Which writes may have reached the slots just copied: all up to the last claimed one.
  uint32_t w = word<uint32_t>(buf_, kWriteIndexAt).load(std::memory_order_acquire);
  std::optional<uint64_t> after = loadTotal(buf_);
  if (!after) {
    out.Samples.clear();
    out.Total = last;
    return out;
  }
  uint64_t claimed = (w == (*after + 1) % RingCapacity) ? *after : *after - 1;
  // Record j is intact unless write j + RingCapacity (or a later one) was claimed.
  uint64_t firstIntact = claimed >= RingCapacity ? claimed - RingCapacity + 1 : 0;
  if (firstIntact > first) {
    uint64_t drop = std::min<uint64_t>(firstIntact - first, out.Samples.size());
    out.Samples.erase(out.Samples.begin(), out.Samples.begin() + static_cast<ptrdiff_t>(drop));
  }
  return out;
}

void RingBuffer::WriteSample(int32_t x, int32_t y, int32_t z) {
  if (!writable_) return;
  auto writeIndex = word<uint32_t>(buf_, kWriteIndexAt);
  auto low = word<uint32_t>(buf_, kTotalLowAt);
  auto high = word<uint32_t>(buf_, kTotalHighAt);

  // Only this thread stores these words, so its own relaxed loads are current.
  uint32_t i = writeIndex.load(std::memory_order_relaxed) % RingCapacity;
  writeIndex.store(static_cast<uint32_t>((i + 1) % RingCapacity), std::memory_order_release);

  std::byte* rec = recordAt(buf_, i);
  word<int32_t>(rec, 0).store(x, std::memory_order_release);
  word<int32_t>(rec, 4).store(y, std::memory_order_release);
  word<int32_t>(rec, 8).store(z, std::memory_order_release);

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

base::Status RingBuffer::ShareWithGroup(gid_t gid) {
  if (::fchown(fd_, static_cast<uid_t>(-1), gid) != 0) return base::Errno("fchown", name_);
  if (::fchmod(fd_, 0640) != 0) return base::Errno("fchmod", name_);
  return {};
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

base::Result<RingBuffer> CreateRing(std::string_view name) {
  (void)shmUnlink(name);
  // O_EXCL: /dev/shm is writable by everyone, and a segment someone else created under
  // the name between the unlink and here must not become the root writer's ring.
  base::Result<int> fd = shmOpen(name, O_RDWR | O_CREAT | O_EXCL, 0600);
  if (!fd) return base::Wrapped(fmt::format("shm_open {}", name), fd.error());
  auto fail = [&](std::string_view op) {
    base::Error e = base::Error::FromErrno(op, name, errno);
    ::close(*fd);
    (void)shmUnlink(name);
    return std::unexpected(e);
  };
  if (::ftruncate(*fd, static_cast<off_t>(SegmentSize)) != 0) return fail("ftruncate");
  void* p = ::mmap(nullptr, SegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, *fd, 0);
  if (p == MAP_FAILED) return fail("mmap");
  std::memset(p, 0, SegmentSize);
  return RingBuffer(static_cast<std::byte*>(p), std::string(name), *fd, true);
}

base::Result<RingBuffer> OpenRing(std::string_view name) {
  base::Result<int> fd = shmOpen(name, O_RDONLY, 0);
  if (!fd) return base::Wrapped(fmt::format("shm_open {}", name), fd.error());
  struct stat st {};
  if (::fstat(*fd, &st) != 0) {
    base::Error e = base::Error::FromErrno("fstat", name, errno);
    ::close(*fd);
    return std::unexpected(e);
  }
  if (st.st_size < static_cast<off_t>(SegmentSize)) {
    ::close(*fd);
    return base::Fail(fmt::format("shm segment {} is {} bytes, want {}", name,
                                  static_cast<long long>(st.st_size), SegmentSize));
  }
  void* p = ::mmap(nullptr, SegmentSize, PROT_READ, MAP_SHARED, *fd, 0);
  if (p == MAP_FAILED) {
    base::Error e = base::Error::FromErrno("mmap", name, errno);
    ::close(*fd);
    return std::unexpected(e);
  }
  return RingBuffer(static_cast<std::byte*>(p), std::string(name), *fd, false);
}

}  // namespace shm
