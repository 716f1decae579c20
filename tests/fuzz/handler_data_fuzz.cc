// The "data" of each command that takes one, as a client sends it. The first byte picks
// the command, the rest is the data's bytes; a lone byte sends no data at all.
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/fake_clock.h"
#include "config/config.h"
#include "control/engine_handler.h"
#include "core/monitor.h"
#include "fakes/detector_fakes.h"
#include "fuzz_util.h"

namespace {

struct Daemon {
  Daemon() {
    home = fuzz::ScratchDir() + "/home";
    live = core::NewReloadableConfig<config::Config>(
        config::DefaultConfig(), [this] { return store.Load(); }, nullptr);
    core::DetectorDeps deps;
    deps.Clock = &clock;
    monitor = core::NewMonitor(core::DetectorConfig{0.05, 2000, true}, nullptr,
                               std::make_unique<fakes::FakeMotionSource>(),
                               std::make_unique<fakes::FakeLockMonitor>(),
                               core::IncidentConfig{true, 60000, true}, {}, deps);
    h = std::make_unique<control::EngineHandler>(
        control::EngineHandlerDeps{.Monitor = monitor.get(),
                                   .Detector = &monitor->Detector(),
                                   .Config = live,
                                   .Store = &store,
                                   .Clock = &clock});
  }

  std::string home;
  config::Store store{[this] { return base::Result<std::string>(home); }};
  base::FakeClock clock;
  std::shared_ptr<core::ReloadableConfig<config::Config>> live;
  std::unique_ptr<core::Monitor> monitor;
  std::unique_ptr<control::EngineHandler> h;
};

constexpr const char* kCommands[] = {"set_config",    "apply_profile", "get_events",
                                     "export_events", "test_event",    "acknowledge_incident"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Daemon* d = new Daemon();  // never destroyed: the fuzzer exits with it alive
  if (size == 0) return 0;
  control::Command cmd{"1", kCommands[data[0] % std::size(kCommands)], std::nullopt};
  if (size > 1) cmd.Data = std::string(fuzz::Bytes(data + 1, size - 1));
  control::Response r = d->h->Handle(cmd);
  (void)control::EncodeResponse(r);
  return 0;
}
