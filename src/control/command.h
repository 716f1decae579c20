// The control socket's wire records: a Command from a client, the Response the daemon
// sends back, and the CommandHandler that turns one into the other. Each travels as one
// compact JSON object on a line of its own.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace control {

// Writes one JSON value (an object, a string, ...) into a Writer. How results and
// broadcasts carry their payload, so that records keep their field order.
using WriteJsonFunc = std::function<void(base::json::Writer&)>;

// {"id": ..., "cmd": ..., "data": ...}
struct Command {
  std::string ID;   // chosen by the client, echoed in the reply
  std::string Cmd;  // command name
  // The exact bytes of the "data" value as the client sent them (a JSON text, "null"
  // included); nullopt when the key is missing.
  std::optional<std::string> Data;
};

// Encoded in the order id, ok, data, error; "id", "data" and "error" are left out when
// empty.
struct Response {
  std::string ID;
  bool OK = false;
  WriteJsonFunc Data;  // the command's result; empty when there is none
  std::string Err;
};

// Executes commands. The control socket runs the quick ones on its serving task, one
// at a time, and the slow ones on workers beside it, so calls may overlap.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  virtual Response Handle(const Command& cmd) = 0;
  // Whether `cmd` may take long (a read of the event log): it then runs on a worker, so
  // that the other clients are served meanwhile.
  virtual bool Slow(const Command& cmd) const {
    (void)cmd;
    return false;
  }
};

// The reply to a line that is not a Command.
inline constexpr std::string_view kInvalidJSON = "invalid JSON";

// Decodes one request line. Keys match "id", "cmd" and "data" exactly or else ignoring
// letter case; a later key wins over an earlier one; other keys are ignored; a JSON null
// as the whole line or as "id"/"cmd" leaves those fields empty. Anything that is not one
// valid JSON object (or null), or an "id"/"cmd" that is not a string, is an error.
// Never throws and accepts any byte sequence.
base::Result<Command> DecodeCommand(std::string_view line);

// The response as one compact JSON object, without a line feed.
std::string EncodeResponse(const Response& r);

// Writes `value` compactly; empty when the function wrote nothing.
std::string EncodeValue(const WriteJsonFunc& value);

}  // namespace control
