// Binding the functions of a shared library opened at run time (dlopen) by name, for
// the libraries the program only uses when they are there: the macOS frameworks, and
// libcurl and libcrypto for notify.
#pragma once

#include <string>

namespace base {

// The address of `name` in the library `handle` (dlsym); null when the library lacks
// it or `handle` is null.
void* LibrarySymbol(void* handle, const char* name);

// Points `slot` at the function `name` of the library `handle`; false, leaving the slot
// as it was, when the library lacks it.
template <class F>
bool BindSymbol(void* handle, const char* name, F*& slot) {
  void* p = LibrarySymbol(handle, name);
  if (p == nullptr) return false;
  slot = reinterpret_cast<F*>(p);
  return true;
}

// Binds slot after slot from one library and remembers the first name it lacked, so a
// loader binds a whole table and then names what is missing once.
class SymbolBinder {
 public:
  explicit SymbolBinder(void* handle) : handle_(handle) {}
  template <class F>
  void operator()(const char* name, F*& slot) {
    if (!BindSymbol(handle_, name, slot) && missing_.empty()) missing_ = name;
  }
  // The first name the library lacked; empty when it had every one.
  const std::string& missing() const { return missing_; }

 private:
  void* handle_;
  std::string missing_;
};

}  // namespace base
