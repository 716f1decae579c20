#include "core/reader_task.h"

#include <utility>

#include "base/thread_name.h"

namespace core {

ReaderTask::ReaderTask(std::unique_ptr<sensor::Reader> reader, shm::RingBuffer* ring)
    : reader_(std::move(reader)) {
  thread_ = std::jthread([this, ring](std::stop_token stop) {
    base::SetThreadName("kv-reader");
    if (auto st = reader_->Run(stop, ring, 0); !st) failure_.TrySend(st.error());
  });
}

ReaderTask::~ReaderTask() { Stop(); }

void ReaderTask::Stop() {
  // Detach first: the reader may be inside a write, and a reader with no prompt stop
  // could write again before it notices the request.
  reader_->Detach();
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

SettleEnd Settle(std::stop_token st, base::Clock& clock, base::Duration d, ReaderTask& task,
                 base::Error* failure) {
  base::Ticker settle(clock, d);
  SettleEnd end = SettleEnd::kStopped;
  base::Select(st,
               base::On(task.Failure(),
                        [&](base::Error e) {
                          *failure = std::move(e);
                          end = SettleEnd::kReaderFailed;
                        }),
               base::On(settle.C, [&](base::TimePoint) { end = SettleEnd::kSettled; }));
  return end;
}

}  // namespace core
