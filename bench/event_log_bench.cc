// Cost of reading the newest entries back from the event log as the file grows: a
// get_events of 500 on a small log and on one at the rotation size, and the get_events
// of 5 a client polling for news sends again and again.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "eventlog/event_log.h"

namespace {

// A directory holding an "events.jsonl" of about `bytes` of realistic lines; removed
// with the object.
class LogDir {
 public:
  explicit LogDir(int64_t bytes) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "korvalen_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    path_ = tmpl;
    std::string block;
    for (int i = 0; block.size() < (1 << 20); ++i) {
      if (i % 7 == 0) {
        block += fmt::format(
            R"({{"type":"event","timestamp":"2026-05-01T09:{:02}:{:02}Z","trigger":"usb_connect","severity":"high","details":{{"name":"Keyboard {}","vendor":"0x046d"}}}})"
            "\n",
            i / 60 % 60, i % 60, i);
      } else {
        block += fmt::format(
            R"({{"type":"event","timestamp":"2026-05-01T09:{:02}:{:02}Z","amplitude":0.{:03},"severity":"moderate"}})"
            "\n",
            i / 60 % 60, i % 60, i % 1000);
      }
    }
    int fd = ::open((path_ + "/events.jsonl").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) std::abort();
    for (int64_t written = 0; written < bytes; written += static_cast<int64_t>(block.size())) {
      if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size()))
        std::abort();
    }
    ::close(fd);
  }
  ~LogDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// range(0): how many entries; range(1): the log's size in MiB.
void BM_ReadLast(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  LogDir dir(state.range(1) << 20);
  auto log = eventlog::NewEventLog(dir.path());
  if (!log) std::abort();
  for (auto _ : state) {
    auto entries = (*log)->ReadLast(n);
    if (!entries || entries->size() != static_cast<size_t>(n)) std::abort();
    benchmark::DoNotOptimize(entries);
  }
  state.SetLabel(fmt::format("{} of a {} MiB log", n, state.range(1)));
}
BENCHMARK(BM_ReadLast)
    ->Args({500, 1})
    ->Args({500, 50})
    ->Args({5, 50})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
