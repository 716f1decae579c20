/*
 * Checks that an error stays recognisable through wrapping. The text grows with each layer, but
 * sentinel identity and the system error number are carried beside it, and the tests show that
 * callers must ask for those and not compare messages.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace {

const base::Error kSentinel = base::Error::Sentinel("not the open incident");

TEST(Error, WrapsWithPrefixAndKeepsSentinel) {
  // WrapText supplies the whole message itself, while Wrap joins its prefix and the inner text
  // with a colon.
  base::Error inner =
      base::Error::WrapText("inc-5: not the open incident (open: inc-7)", kSentinel);
  base::Error outer = base::Error::Wrap("acknowledge", inner);
  EXPECT_EQ(outer.text(), "acknowledge: inc-5: not the open incident (open: inc-7)");
  EXPECT_TRUE(outer.Is(kSentinel));
  EXPECT_FALSE(base::Error("not the open incident").Is(kSentinel));  // same text, not the value
  EXPECT_FALSE(outer.Is(base::Error::Sentinel("not the open incident")));
}

TEST(Error, KeepsTheSystemErrorNumberThroughWrapping) {
  base::Error e = base::Error::FromErrno("open", "/x", ENOENT);
  EXPECT_EQ(e.text(), "open /x: No such file or directory");
  EXPECT_EQ(base::Error::Wrap("opening event log", e).errnum(), ENOENT);
}

TEST(Error, OutOfResourcesGoesByTheSystemErrorNumberNotTheText) {
  for (int errnum : {ENOSPC, ENOMEM, EMFILE, ENFILE}) {
    SCOPED_TRACE(errnum);
    base::Error e = base::Error::FromErrno("posix_fallocate", "/x", errnum);
    EXPECT_TRUE(e.OutOfResources());
    EXPECT_TRUE(base::Error::Wrap("shared memory unavailable", e).OutOfResources());
  }
  for (int errnum : {0, EACCES, ENOENT, EEXIST, ETIMEDOUT, EIO}) {
    SCOPED_TRACE(errnum);
    EXPECT_FALSE(base::Error::FromErrno("open", "/x", errnum).OutOfResources());
  }
  // This is the message ENOSPC produces, but without a number behind it the answer is no.
  EXPECT_FALSE(base::Error("write /x: No space left on device").OutOfResources());
}

}  // namespace
