// The shared-memory ring of raw accelerometer records that joins the one privileged
// writer (the accelerometer reader) to readers in this and other processes.
//
// One named POSIX segment of SegmentSize bytes, little-endian throughout:
//
//   offset  width  field
//   0       u32    writeIndex   slot the next record goes to, 0..7999
//   4       u64    totalCount   records written since creation (not aligned to 8)
//   12      i32    restarts     stored once by the writer; no reader interprets it
//   16      8000 records of 12 bytes: x, y, z as i32, 65536 counts per g
//
// Writer and readers never lock or signal each other: a reader finds what is new by
// comparing totalCount with the total it saw last. A segment is born zeroed, so record
// number j (counting from 0) always sits in slot j % RingCapacity.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "platform/shm/shm_syscall.h"

namespace shm {

inline constexpr size_t HeaderSize = 16;
inline constexpr size_t RingCapacity = 8000;
inline constexpr size_t RecordSize = 12;
inline constexpr size_t SegmentSize = HeaderSize + RingCapacity * RecordSize;
static_assert(SegmentSize == 96016);

// What every reader in this system divides raw values by: counts per g.
inline constexpr double RawScale = 65536.0;

// The one segment this system uses, without the slash the system name adds.
inline constexpr std::string_view SegmentName = "vib_detect_shm";

// One record converted to g.
struct Sample {
  double X = 0, Y = 0, Z = 0;
};

// The answer of ReadNew: the new records, oldest first, and the total to pass next time.
struct NewSamples {
  std::vector<Sample> Samples;
  uint64_t Total = 0;
};

// The handle of one mapped segment. The task that created or opened it owns it and alone
// calls Close; it is used by one task at a time. Move-only; a handle must not be moved
// while a reader is attached to it. Destroying an open handle closes it.
class RingBuffer {
 public:
  RingBuffer() = default;
  RingBuffer(RingBuffer&& o) noexcept;
  RingBuffer& operator=(RingBuffer&& o) noexcept;
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;
  ~RingBuffer();

  // The records written since the caller's previous total `last` (0 at first), each raw
  // value divided by `scale`, and the current total. At most RingCapacity records come
  // back: older ones were overwritten and are skipped, as is a record whose slot the
  // writer was refilling while it was copied. A total below `last` (a re-created
  // segment) gives no records and that smaller total. A closed handle gives nothing and
  // `last`. Errors: "shm segment %s: count did not settle" when totalCount stays
  // inconsistent (mid-carry) through a bounded number of tries, and for a handle that
  // copies rather than maps, "shm segment %s shrank below 96016 bytes" or
  // "pread %s: %w".
  base::Result<NewSamples> ReadNew(uint64_t last, double scale) const;

  // Appends one raw record. Writer only: one thread, on a handle from CreateRing; a
  // read-only handle ignores it. Allocation-free.
  void WriteSample(int32_t x, int32_t y, int32_t z);

  // Stores n in the header field restarts. Writer only.
  void SetRestarts(int32_t n);

  // Removes the segment's name from the system; mappings stay valid. Also works after
  // Close. Error: shm_unlink("/name") returned -1.
  base::Status Unlink() const;

  // Unmaps the segment, then closes its descriptor; returns the unmapping error if
  // there was one, else the closing error. Closing a closed handle does nothing.
  base::Status Close();

  bool is_open() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }
  int fd() const { return fd_; }
  // The mapped segment, for inspection; empty for a reader that copies.
  std::span<const std::byte> bytes() const;

 private:
  friend base::Result<RingBuffer> CreateRing(std::string_view, std::optional<Owner>,
                                             const Syscalls&);
  friend base::Result<RingBuffer> OpenRing(std::string_view, const Syscalls&);
  RingBuffer(std::byte* buf, std::string name, int fd, bool writable)
      : buf_(buf), name_(std::move(name)), fd_(fd), writable_(writable) {}

  // Null for a reader that copies with pread instead of mapping.
  std::byte* buf_ = nullptr;
  std::string name_;
  int fd_ = -1;
  bool writable_ = false;
};

// How many times CreateRing removes the name and tries again when someone else's
// segment takes the name between its removal and the exclusive create, or the child
// creating it for its owner does not answer in time. Each lost round is logged at WARN.
inline constexpr int CreateTries = 4;

// For the writer: removes any segment of that name, creates a fresh one with mode 0400
// owned by `owner` (the user whose unprivileged reader it serves) or, without one, by
// the caller, refusing one that someone else slipped in under the name meanwhile (then
// it removes the name and tries again, CreateTries times in all, as it does when the
// creating child is stopped), sizes it, reserves its pages, maps it read-write and
// zeroes it. The writer writes through its own descriptor, so no one ever needs to
// open the segment for writing; nor does it change owner or mode later, which XNU
// would refuse. Errors: "shm_open %s: %w", "ftruncate %s: %w", "posix_fallocate %s: %w"
// (errnum ENOSPC when another user has filled the shared-memory filesystem),
// "mmap %s: %w"; on failure no descriptor stays open and the new name is removed.
base::Result<RingBuffer> CreateRing(std::string_view name,
                                    std::optional<Owner> owner = std::nullopt,
                                    const Syscalls& sys = HostCalls());

// For a reader: opens the existing segment read-only. Creates, sizes and clears
// nothing. It trusts only a segment owned by root or by the calling user and writable by
// neither group nor others: anyone else's could feed it false samples. Where a segment
// can shrink (sys.ReadersMap false) the handle copies with pread, so a segment cut
// short under it gives a read error instead of SIGBUS; elsewhere it maps the segment
// read-only. A segment shorter than SegmentSize is refused rather than read past.
// Errors: "shm_open %s: %w", "fstat %s: %w",
// "shm segment %s is owned by uid %d, neither root nor this user",
// "shm segment %s is writable by group or others (mode %04o)",
// "shm segment %s is %d bytes, want 96016", "mmap %s: %w"; on failure no descriptor
// stays open.
base::Result<RingBuffer> OpenRing(std::string_view name, const Syscalls& sys = HostCalls());

}  // namespace shm
