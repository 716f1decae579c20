// The event log file, which lives in the console user's directory: its lines are read
// back by get_events and export_events. The input is the whole file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "eventlog/event_log.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = fuzz::ScratchDir() + "/log";
  static std::unique_ptr<eventlog::EventLog> log = [] {
    auto l = eventlog::NewEventLog(dir);
    if (!l) abort();
    return std::move(*l);
  }();
  static const std::string path = dir + "/events.jsonl";

  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW);
  if (fd < 0) abort();
  size_t done = 0;
  while (done < size) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) abort();
    done += static_cast<size_t>(n);
  }
  close(fd);
  (void)log->ReadLast(1000);
  return 0;
}
