#include "notify/notifier.h"

#include <gtest/gtest.h>

namespace notify {
namespace {

// The LaunchAgent starts `notify` at login and again whenever it ends, as a background
// job, with the program's path written as XML.
TEST(NotifyAgent, RunsNotifyAtLoginWithTheProgramAsXml) {
  EXPECT_EQ(AgentPlist("/Users/zoe/bin/a&b<c>/korvalen"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
            "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
            "<plist version=\"1.0\">\n"
            "<dict>\n"
            "\t<key>Label</key>\n"
            "\t<string>com.korvalen.notify</string>\n"
            "\t<key>ProgramArguments</key>\n"
            "\t<array>\n"
            "\t\t<string>/Users/zoe/bin/a&amp;b&lt;c&gt;/korvalen</string>\n"
            "\t\t<string>notify</string>\n"
            "\t</array>\n"
            "\t<key>RunAtLoad</key>\n"
            "\t<true/>\n"
            "\t<key>KeepAlive</key>\n"
            "\t<true/>\n"
            "\t<key>ProcessType</key>\n"
            "\t<string>Background</string>\n"
            "</dict>\n"
            "</plist>\n");
  EXPECT_EQ(AgentPath("/Users/zoe"), "/Users/zoe/Library/LaunchAgents/com.korvalen.notify.plist");
}

}  // namespace
}  // namespace notify
