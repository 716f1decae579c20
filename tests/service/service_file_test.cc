// The property list and the unit file as text.
#include <gtest/gtest.h>

#include "service/launchd.h"
#include "service/systemd.h"

namespace {

// With one argument, the log and error files go in the program's own directory. The text is
// compared whole, so a change to a key, the order or a tab must be repeated here.
TEST(BuildPlist, WholeText) {
  EXPECT_EQ(service::buildPlist("/Library/Korvalen/korvalen"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>com.korvalen.watch</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/Library/Korvalen/korvalen</string>\n"
            "\t\t<string>watch</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "\t<key>KeepAlive</key>\n"
            "\t<true/>\n"
            "\t<key>StandardOutPath</key>\n"
            "\t<string>/Library/Korvalen/korvalen.log</string>\n"
            "\t<key>StandardErrorPath</key>\n"
            "\t<string>/Library/Korvalen/korvalen.err</string>\n"
            "</dict>\n"
            "</plist>\n");
}

TEST(BuildPlist, EscapesPathsAsCharacterData) {
  // The second argument moves only the output files, not the program.
  std::string text = service::buildPlist("/opt/a&b/korvalen", "/srv/<k>");
  EXPECT_NE(text.find("\t\t<string>/opt/a&amp;b/korvalen</string>\n"), std::string::npos);
  EXPECT_NE(text.find("\t<string>/srv/&lt;k&gt;/korvalen.log</string>\n"), std::string::npos);
  EXPECT_NE(text.find("\t<string>/srv/&lt;k&gt;/korvalen.err</string>\n"), std::string::npos);
  // The escaped path does not contain this string, so a hit would mean a raw ampersand, which
  // makes the XML malformed.
  EXPECT_EQ(text.find("a&b"), std::string::npos);
}

// Each byte outside valid UTF-8 becomes its own U+FFFD, so C0 AF gives two and ED A0 80 gives
// three. Tab, newline and carriage return become character references, which XML normalisation
// leaves alone. The literal before "b" is split because b would otherwise be read as another hex
// digit.
TEST(XmlEscape, Table) {
  struct {
    std::string in, want;
  } cases[] = {
      {"plain/path", "plain/path"},
      {"&<>", "&amp;&lt;&gt;"},
      {"\"'", "&#34;&#39;"},
      {"a\tb\nc\rd", "a&#x9;b&#xA;c&#xD;d"},
      {"caf\xC3\xA9 \xF0\x9F\x94\x92", "caf\xC3\xA9 \xF0\x9F\x94\x92"},
      // Characters XML cannot carry at all become U+FFFD instead of breaking the file.
      {std::string("a\x01") + '\0' + "b",
       "a\xEF\xBF\xBD\xEF\xBF\xBD"
       "b"},
      {"bad\xC3", "bad\xEF\xBF\xBD"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong '/'
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(service::xmlEscape(c.in), c.want) << c.in;
}

// StartLimitIntervalSec=0 turns off systemd's limit on start attempts, so Restart=always keeps
// trying, 10 seconds apart, however often the program fails.
TEST(BuildUnit, WholeText) {
  EXPECT_EQ(service::buildUnit("/var/lib/korvalen/korvalen"),
            "[Unit]\n"
            "Description=Korvalen tamper guard\n"
            "StartLimitIntervalSec=0\n"
            "\n"
            "[Service]\n"
            "ExecStart=\"/var/lib/korvalen/korvalen\" watch\n"
            "Restart=always\n"
            "RestartSec=10\n"
            "UMask=0077\n"
            "StandardOutput=append:/var/lib/korvalen/korvalen.log\n"
            "StandardError=append:/var/lib/korvalen/korvalen.err\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
}

TEST(BuildUnit, EscapesPathsForUnitSyntax) {
  // The quoted ExecStart word has its quotes escaped and % doubled; the output path only has %
  // doubled, so %c is not expanded as a specifier. The leading newline in each pattern pins it to
  // the start of a line.
  std::string text = service::buildUnit("/opt/my \"k\" 100%/korvalen", "/srv/a b%c");
  EXPECT_NE(text.find("\nExecStart=\"/opt/my \\\"k\\\" 100%%/korvalen\" watch\n"),
            std::string::npos)
      << text;
  // append: targets are taken literally apart from specifiers; quotes would end up in the
  // path.
  EXPECT_NE(text.find("\nStandardOutput=append:/srv/a b%%c/korvalen.log\n"), std::string::npos);
  EXPECT_NE(text.find("\nStandardError=append:/srv/a b%%c/korvalen.err\n"), std::string::npos);
}

// A word is quoted even when nothing in it needs escaping. A raw newline would end the directive,
// so it is written as an escape, as is the control byte 0x01.
TEST(ExecWord, Table) {
  struct {
    std::string in, want;
  } cases[] = {
      {"/usr/bin/x", "\"/usr/bin/x\""},
      {"a\\b", "\"a\\\\b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"50%n", "\"50%%n\""},
      {"$HOME", "\"$HOME\""},
      {"a\nb\tc\rd\x01", "\"a\\nb\\tc\\rd\\x01\""},
  };
  for (const auto& c : cases) EXPECT_EQ(service::execWord(c.in), c.want) << c.in;
}

}  // namespace
