/*
 * Builds errors that hold a copy of the error they wrap. Identity and errno are looked up by
 * walking from the outermost error inwards, so wrapping changes the text but loses neither.
 */
#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace base {

Error Error::Sentinel(std::string text) {
  Error e(std::move(text));
  // The address of this allocation is the identity: copies of the sentinel share it, while another
  // sentinel with the same text stays distinct.
  e.identity_ = std::make_shared<const int>(0);
  return e;
}

Error Error::FromErrno(std::string_view op, std::string_view subject, int errnum) {
  std::string text(op);
  if (!subject.empty()) {
    text += ' ';
    text += subject;
  }
  text += ": ";
  text += std::strerror(errnum);
  Error e(std::move(text));
  e.errnum_ = errnum;
  return e;
}

Error Error::Wrap(std::string_view prefix, const Error& inner) {
  return WrapText(fmt::format("{}: {}", prefix, inner.text()), inner);
}

Error Error::WrapText(std::string text, const Error& inner) {
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(inner);
  return e;
}

bool Error::Is(const Error& sentinel) const {
  // Without this check, plain errors would match each other, since their identities are both null.
  if (!sentinel.identity_) return false;
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->identity_ == sentinel.identity_) return true;
  }
  return false;
}

int Error::errnum() const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->errnum_ != 0) return e->errnum_;
  }
  return 0;
}

bool Error::OutOfResources() const {
  const int e = errnum();
  return e == ENOSPC || e == ENOMEM || e == EMFILE || e == ENFILE;
}

}  // namespace base
