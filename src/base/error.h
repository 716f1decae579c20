// Errors are values. An Error carries the text a user reads and, optionally, the error
// it wraps, so that "resolving config dir: resolving home directory: $HOME is not set"
// can still be recognised as the sentinel it started from.
#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/core.h>

namespace base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}

  // A sentinel: an error with an identity, compared by Is() through any wrapping.
  // Declare sentinels as namespace-scope `inline const base::Error kX = Sentinel("...")`.
  static Error Sentinel(std::string text);

  // The system error `errnum` of operation `op` on `subject`: "op subject: reason", or
  // "op: reason" when the subject is empty. errnum() keeps the number.
  static Error FromErrno(std::string_view op, std::string_view subject, int errnum);

  // "prefix: inner", wrapping `inner` so Is() and errnum() still see it.
  static Error Wrap(std::string_view prefix, const Error& inner);
  // Like Wrap, with the complete text given; `inner` stays recognisable.
  static Error WrapText(std::string text, const Error& inner);

  const std::string& text() const { return text_; }
  // True when this error or any error it wraps is `sentinel`.
  bool Is(const Error& sentinel) const;
  // The errno of the innermost system error, or 0.
  int errnum() const;
  // True when that errno is a want of space, memory or descriptors (ENOSPC, ENOMEM,
  // EMFILE, ENFILE): a shortage that may end when another process lets go, unlike a
  // refusal or a missing device.
  bool OutOfResources() const;
  const Error* cause() const { return cause_.get(); }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const int> identity_;  // set for sentinels only
  int errnum_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) {
  return std::unexpected(Error(std::move(text)));
}
inline std::unexpected<Error> Fail(const Error& e) { return std::unexpected(e); }
inline std::unexpected<Error> Wrapped(std::string_view prefix, const Error& inner) {
  return std::unexpected(Error::Wrap(prefix, inner));
}
// The current errno as an Error.
inline std::unexpected<Error> Errno(std::string_view op, std::string_view subject = {}) {
  return std::unexpected(Error::FromErrno(op, subject, errno));
}

}  // namespace base

template <>
struct fmt::formatter<base::Error> : fmt::formatter<std::string_view> {
  auto format(const base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.text(), ctx);
  }
};
