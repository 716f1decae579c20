// Channel settings, the requests each channel makes, and the webhook signature.
#include "notify/channels.h"

#include <gtest/gtest.h>

namespace {

using notify::Channel;

// Each case starts from a default config, applies one setter, and compares both the usable
// channels and the problem texts exactly, order included.
TEST(Channels, BadSettingsAreNamedWithoutTheirValuesAndSkipped) {
  struct Case {
    std::function<void(config::ActionsConfig&)> set;
    std::vector<Channel> usable;
    std::vector<std::string> problems;
  } cases[] = {
      {[](auto&) {}, {}, {}},  // nothing enabled
      {[](auto& a) { a.Ntfy.Enabled = true; }, {}, {"ntfy: topic is empty"}},
      {[](auto& a) {
         // The exact match on the problem text proves that "secret-host" is not repeated in it,
         // and the webhook stays usable although its secret is empty.
         a.Ntfy = {true, "t", "ftp://secret-host"};
         a.Webhook = {true, "https://h/x", ""};
       },
       {Channel::kWebhook},
       {"ntfy: server is not an http(s) URL"}},
      {[](auto& a) { a.Pushover = {true, "", ""}; },
       {},
       {"pushover: app_token is empty", "pushover: user_key is empty"}},
      {[](auto& a) { a.Webhook = {true, "file:///etc/passwd", "s"}; },
       {},
       {"webhook: url is not an http(s) URL"}},
      {[](auto& a) {
         a.Ntfy = {true, "t", "http://n"};
         a.Pushover = {true, "tok", "usr"};
         // A disabled channel with an empty url is left out without a problem being reported.
         a.Webhook = {false, "", ""};
       },
       {Channel::kNtfy, Channel::kPushover},
       {}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    config::ActionsConfig a;
    cases[i].set(a);
    // Fresh for each case, so problems from an earlier one cannot leak into the comparison.
    std::vector<std::string> problems;
    EXPECT_EQ(notify::EnabledChannels(a, &problems), cases[i].usable) << "case " << i;
    EXPECT_EQ(problems, cases[i].problems) << "case " << i;
  }
}

TEST(Channels, HmacMatchesTheStandardVectorAndFormEncodingEscapesSeparators) {
  // RFC 4231, test case 2.
  auto mac = notify::HmacSha256Hex("Jefe", "what do ya want for nothing?");
#ifdef KORVALEN_TEST_HAVE_OPENSSL
  ASSERT_TRUE(mac) << mac.error().text();
  EXPECT_EQ(*mac, "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
#else
  // Without OpenSSL the call must return an error, not a made-up digest.
  EXPECT_FALSE(mac);
#endif
  // A space becomes "+", so a literal "+" has to become %2B; "é" is escaped as its two UTF-8
  // bytes, C3 and A9, while "~" passes unchanged.
  EXPECT_EQ(notify::FormEncode("a b&c=d+é/~"), "a+b%26c%3Dd%2B%C3%A9%2F~");
  EXPECT_NE(notify::NewDeliveryId(), notify::NewDeliveryId());
  EXPECT_EQ(notify::NewDeliveryId().size(), 32u);
}

}  // namespace
