/*
 * Checks symbol lookup in a loaded library: a name that exists fills a typed function pointer, and
 * a binder remembers the first name it could not find.
 */
#include "base/symbols.h"

#include <dlfcn.h>

#include <cstddef>

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(SymbolBinder, BindsWhatTheLibraryHasAndNamesTheFirstItLacks) {
  // A null path opens the running program itself, whose lookup also covers the C library it is
  // linked to.
  void* self = ::dlopen(nullptr, RTLD_NOW);
  ASSERT_NE(self, nullptr);
  size_t (*length)(const char*) = nullptr;
  int (*absent)() = nullptr;
  int (*also_absent)() = nullptr;
  SymbolBinder bind(self);
  bind("strlen", length);
  bind("korvalen_no_such_function", absent);
  bind("korvalen_nor_this_one", also_absent);
  ASSERT_NE(length, nullptr);
  EXPECT_EQ(length("four"), 4u);
  EXPECT_EQ(absent, nullptr);
  EXPECT_EQ(bind.missing(), "korvalen_no_such_function");

  SymbolBinder whole(self);
  whole("strlen", length);
  EXPECT_EQ(whole.missing(), "");
  ::dlclose(self);
}

TEST(SymbolBinder, NoLibraryHasNothingAndLeavesTheSlot) {
  // The slot starts non-null, so a failed bind that cleared it would show.
  int (*slot)() = [] { return 7; };
  EXPECT_FALSE(BindSymbol(nullptr, "strlen", slot));
  ASSERT_NE(slot, nullptr);
  EXPECT_EQ(slot(), 7);
  EXPECT_EQ(LibrarySymbol(nullptr, "strlen"), nullptr);
}

}  // namespace
}  // namespace base
