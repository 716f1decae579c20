// The control socket's request line, as any local client can send it.
#include <cstdint>

#include "control/command.h"
#include "fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cmd = control::DecodeCommand(fuzz::Bytes(data, size));
  if (cmd) {
    // What the daemon does next with a decoded line: echo the id in a reply.
    control::Response r{cmd->ID, false, {}, cmd->Cmd};
    (void)control::EncodeResponse(r);
  }
  return 0;
}
