// The ring reader over whatever is in the segment: a reader must stay within the mapping
// and return at most a ring's worth of records whatever the header says. The input is
// the reader's previous total (8 bytes) and then the segment's first bytes; the rest of
// the segment is zero.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/shm/ring_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string name = "korvalen_fuzz_ring_" + std::to_string(getpid());
  static shm::RingBuffer writer = [] {
    auto r = shm::CreateRing(name);
    if (!r) abort();
    return std::move(*r);
  }();
  static shm::RingBuffer reader = [] {
    auto r = shm::OpenRing(name);
    if (!r) abort();
    (void)writer.Unlink();  // the mappings stay; nothing is left behind on exit
    return std::move(*r);
  }();
  static std::byte* segment = [] {
    void* p = mmap(nullptr, shm::SegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, writer.fd(), 0);
    if (p == MAP_FAILED) abort();
    return static_cast<std::byte*>(p);
  }();

  // The first 8 bytes pick the caller's previous total, the rest overwrite the segment.
  uint64_t last = 0;
  if (size >= sizeof last) {
    std::memcpy(&last, data, sizeof last);
    data += sizeof last;
    size -= sizeof last;
  }
  std::memset(segment, 0, shm::SegmentSize);
  std::memcpy(segment, data, size < shm::SegmentSize ? size : shm::SegmentSize);
  // Whatever the bytes, a read ends: with records no more than the ring holds, or with
  // an error (a count that never settles, a torn header).
  auto got = reader.ReadNew(last, 65536.0);
  if (got && got->Samples.size() > shm::RingCapacity) abort();
  return 0;
}
