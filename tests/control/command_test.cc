/*
 * Checks the control protocol from both ends: a raw line going in through DecodeCommand and a
 * Response coming out through EncodeResponse. Decoding runs first against a table of accepted and
 * rejected lines, then against generated bytes, where for most inputs the test asks just that the
 * call returns. Encoded replies are compared as whole strings, so key order, left-out keys and
 * escaping are all pinned. The tests share no state.
 */
#include "control/command.h"

#include <random>

#include <gtest/gtest.h>

namespace control {
namespace {

// Rejected rows give just the line and false; the remaining fields stay empty and are not read,
// because the loop moves on before comparing them.
struct DecodeCase {
  std::string line;
  bool ok;
  std::string id;
  std::string cmd;
  // Holds raw JSON text. Without a "data" key it is nullopt, while an explicit null is the four
  // characters "null".
  std::optional<std::string> data;
};

TEST(DecodeCommandTest, Table) {
  const DecodeCase cases[] = {
      {R"({"id":"a1","cmd":"ping"})", true, "a1", "ping", std::nullopt},
      {R"({"cmd":"ping"})", true, "", "ping", std::nullopt},
      // The exact bytes of "data", whitespace and key order inside it kept.
      {R"({"cmd":"set","data": { "b" : 1, "a":[true , null] } })", true, "", "set",
       R"({ "b" : 1, "a":[true , null] })"},
      {R"({"cmd":"x","data":"s\"}"})", true, "", "x", R"("s\"}")"},
      {R"({"cmd":"x","data":-1.5e3})", true, "", "x", "-1.5e3"},
      {R"({"cmd":"x","data":null})", true, "", "x", "null"},
      // Keys match ignoring case; the last one wins; unknown keys are ignored.
      {R"({"ID":"u","Cmd":"ping","DATA":[1]})", true, "u", "ping", "[1]"},
      {R"({"id":"first","iD":"second","cmd":"c"})", true, "second", "c", std::nullopt},
      {R"({"extra":{"id":"no"},"id":"yes","cmd":"c"})", true, "yes", "c", std::nullopt},
      {R"({"i\u0064":"esc","cmd":"c\u00e9"})", true, "esc", "c\xc3\xa9", std::nullopt},
      {R"({"id":null,"cmd":"c"})", true, "", "c", std::nullopt},
      {"  {\"cmd\":\"ws\"}\t ", true, "", "ws", std::nullopt},
      {"{}", true, "", "", std::nullopt},
      {"null", true, "", "", std::nullopt},
      // Not a command.
      {"", false},
      {"   ", false},
      {"not json", false},
      {R"({"cmd":"ping"} trailing)", false},
      {R"({"cmd":"ping"}{"cmd":"ping"})", false},
      {R"({"cmd":"ping")", false},
      {R"(["cmd","ping"])", false},
      {R"("ping")", false},
      {"42", false},
      {R"({"id":5,"cmd":"ping"})", false},
      {R"({"cmd":["ping"]})", false},
      {R"({"cmd":"ping","data":})", false},
      {"{\"cmd\":\"p\xff\"}", false},
      {std::string("{\"cmd\":\"p\0\"}", 12), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = DecodeCommand(c.line);
    // A fatal check, since the lines below dereference got. The error text is read just when there
    // is no value.
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().text());
    if (!c.ok) continue;
    EXPECT_EQ(got->ID, c.id);
    EXPECT_EQ(got->Cmd, c.cmd);
    EXPECT_EQ(got->Data, c.data);
  }
}

TEST(DecodeCommandTest, SurvivesArbitraryBytes) {
  // Random bytes, random mutations of a valid command, and deep nesting: every input
  // must come back as a value or an error.
  std::mt19937 rng(7);
  const std::string seed = R"({"id":"a","cmd":"ping","data":{"k":[1,"two",{"x":null}]}})";
  // The NUL inside the string is one of the candidates; the "- 1" below drops just the terminating
  // one.
  const char alphabet[] = "{}[]\":,\\ nulltrue0123456789.eE-+\x00\xff\xc3\xa9\n";
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    if (i % 2 == 0) {
      s.resize(rng() % 64);
      for (char& ch : s) ch = alphabet[rng() % (sizeof(alphabet) - 1)];
    } else {
      s = seed;
      // The three positions may coincide, so between zero and three bytes end up different from
      // the seed.
      for (int m = 0; m < 3; ++m) s[rng() % s.size()] = static_cast<char>(rng());
    }
    (void)DecodeCommand(s);
  }
  // The brackets balance, so this is valid JSON and must decode: 30000 opening plus 30000 closing
  // make the 60000 bytes expected in Data.
  std::string deep =
      R"({"cmd":"x","data":)" + std::string(30000, '[') + std::string(30000, ']') + "}";
  auto got = DecodeCommand(deep);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Data->size(), 60000u);
  (void)DecodeCommand(std::string(65535, '['));
  (void)DecodeCommand(std::string(65535, '{'));
}

TEST(EncodeResponseTest, KeysInOrderAndLeftOutWhenEmpty) {
  auto obj = [](base::json::Writer& w) {
    w.BeginObject().Field("z", 1).Field("a", "<&>").EndObject();
  };
  // An unset Data leaves the key out, while a callback that writes nothing yields "data":null.
  struct Case {
    Response r;
    std::string want;
  } cases[] = {
      {{.ID = "a1", .OK = true}, R"({"id":"a1","ok":true})"},
      {{.OK = false, .Err = "invalid JSON"}, R"({"ok":false,"error":"invalid JSON"})"},
      {{.ID = "x", .OK = true, .Data = obj},
       R"({"id":"x","ok":true,"data":{"z":1,"a":"\u003c\u0026\u003e"}})"},
      {{.ID = "y", .OK = false, .Data = obj, .Err = "e"},
       R"({"id":"y","ok":false,"data":{"z":1,"a":"\u003c\u0026\u003e"},"error":"e"})"},
      {{.OK = true, .Data = [](base::json::Writer&) {}}, R"({"ok":true,"data":null})"},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeResponse(c.r), c.want);
}

}  // namespace
}  // namespace control
