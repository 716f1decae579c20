// Delivery through the spool to a real HTTP server on 127.0.0.1: what each channel
// sends, retries, refusals, order, and that no secret reaches the log.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <memory>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "notify/deliverer.h"
#include "notify/sender.h"
#include "notify/spool.h"
#include "support/full_filesystem.h"
#include "support/http_server.h"
#include "support/test_util.h"

namespace {

using notify::Channel;
using notify::Message;
using testutil::HttpReply;
using testutil::HttpServer;

constexpr const char* kBroadcast =
    R"({"type":"incident_start","incident_id":"inc-7","triggers":["usb_connect"],"severity":"high"})";

Message Msg(std::string text) {
  return Message{"incident_start",   "Korvalen: incident (high)",
                 std::move(text),    true,
                 {"rotating_light"}, kBroadcast};
}

std::map<std::string, std::string> ParseForm(const std::string& body) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  while (pos <= body.size()) {
    size_t amp = body.find('&', pos);
    if (amp == std::string::npos) amp = body.size();
    std::string kv = body.substr(pos, amp - pos);
    auto eq = kv.find('=');
    out[kv.substr(0, eq)] = eq == std::string::npos ? "" : kv.substr(eq + 1);
    pos = amp + 1;
  }
  return out;
}

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef KORVALEN_TEST_HAVE_NOTIFY_NET
    GTEST_SKIP() << "built without libcurl and OpenSSL";
#endif
    auto s = notify::Spool::Open(dir_.Join("spool"));
    ASSERT_TRUE(s) << s.error().text();
    spool_.emplace(std::move(*s));
  }
  // Through a sender process, as `korvalen notify` sends, or from this one.
  void Start(const config::ActionsConfig& a, bool through_sender = false) {
    notify::Endpoints ep;
    ep.pushover_url = server_.Url() + "/1/messages.json";
    notify::Deliverer::PostFn post = notify::Post;
    if (through_sender) {
      sender_ = std::make_unique<notify::SenderProcess>(KORVALEN_BINARY,
                                                        std::vector<std::string>{"__notify-send"});
      post = [this](const notify::HttpRequest& r, const notify::Endpoints& e) {
        return sender_->Post(r, e);
      };
    }
    deliverer_ = std::make_unique<notify::Deliverer>(*spool_, ep, post);
    std::vector<std::string> problems;
    deliverer_->SetChannels(a, notify::EnabledChannels(a, &problems));
    ASSERT_TRUE(problems.empty());
  }
  config::ActionsConfig Webhook(std::string secret = "") {
    config::ActionsConfig a;
    a.Webhook = {true, server_.Url() + "/hook?k=v", std::move(secret)};
    return a;
  }

  testutil::TempDir dir_;
  HttpServer server_;
  std::optional<notify::Spool> spool_;
  std::unique_ptr<notify::SenderProcess> sender_;  // outlives the deliverer that uses it
  std::unique_ptr<notify::Deliverer> deliverer_;
};

// A webhook whose endpoint takes the connection and never answers: ntfy's messages go
// out all the same, each channel through a sender of its own as notify sends; stopping
// cuts the hung request off and keeps its messages spooled for the next start.
TEST_F(Delivery, AChannelThatHangsHoldsUpNoOtherAndAStopKeepsItsMessages) {
  int hung = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(hung, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(hung, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(hung, 8), 0);
  ASSERT_EQ(::getsockname(hung, reinterpret_cast<sockaddr*>(&addr), &len), 0);

  config::ActionsConfig a;
  a.Webhook = {true, fmt::format("http://127.0.0.1:{}/hook", ntohs(addr.sin_port)), ""};
  a.Ntfy = {true, "my-topic", server_.Url() + "/ntfy/"};
  std::map<Channel, std::unique_ptr<notify::SenderProcess>> senders;
  for (Channel c : notify::kAllChannels) {
    senders[c] = std::make_unique<notify::SenderProcess>(KORVALEN_BINARY,
                                                         std::vector<std::string>{"__notify-send"});
  }
  auto d = std::make_unique<notify::Deliverer>(
      *spool_, notify::Endpoints{},
      [&](const notify::HttpRequest& r, const notify::Endpoints& e) {
        return senders.at(r.channel)->Post(r, e);
      },
      [&] {
        for (auto& [c, sender] : senders) sender->Cancel();
      });
  d->SetChannels(a, notify::EnabledChannels(a, nullptr));
  d->Enqueue(Msg("first"));
  d->Enqueue(Msg("second"));
  ASSERT_TRUE(server_.WaitForRequests(2));
  auto reqs = server_.Requests();
  EXPECT_EQ(reqs[0].body, "first");
  EXPECT_EQ(reqs[1].body, "second");
  ASSERT_TRUE(testutil::WaitFor([&] { return !spool_->Oldest(Channel::kNtfy); }));

  d.reset();
  EXPECT_EQ(spool_->size(), 2u);
  auto left = spool_->Oldest(Channel::kWebhook);
  ASSERT_TRUE(left);
  EXPECT_EQ(left->message.text, "first");
  EXPECT_FALSE(spool_->Oldest(Channel::kNtfy));
  ::close(hung);
}

TEST_F(Delivery, EachChannelSendsItsRequestAndTheWebhookIsSigned) {
  config::ActionsConfig a = Webhook("hook-secret");
  a.Ntfy = {true, "my-topic", server_.Url() + "/ntfy/"};
  a.Pushover = {true, "app token&1", "user-key"};
  Start(a);
  deliverer_->Enqueue(Msg("Incident inc-7 opened"));
  ASSERT_TRUE(server_.WaitForRequests(3));
  ASSERT_TRUE(deliverer_->WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(spool_->size(), 0u);

  std::map<std::string, testutil::HttpRecord> by_path;
  for (const auto& r : server_.Requests()) {
    EXPECT_EQ(r.method, "POST");
    by_path[r.target] = r;
  }
  ASSERT_EQ(by_path.size(), 3u);

  const auto& ntfy = by_path["/ntfy/my-topic"];
  EXPECT_EQ(ntfy.Header("title"), "Korvalen: incident (high)");
  EXPECT_EQ(ntfy.Header("priority"), "high");
  EXPECT_EQ(ntfy.Header("tags"), "rotating_light");
  EXPECT_EQ(ntfy.body, "Incident inc-7 opened");

  const auto& po = by_path["/1/messages.json"];
  EXPECT_EQ(po.Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(ParseForm(po.body),
            (std::map<std::string, std::string>{{"token", "app+token%261"},
                                                {"user", "user-key"},
                                                {"title", "Korvalen%3A+incident+%28high%29"},
                                                {"message", "Incident+inc-7+opened"},
                                                {"priority", "1"}}));

  const auto& hook = by_path["/hook?k=v"];
  EXPECT_EQ(hook.Header("content-type"), "application/json");
  auto body = nlohmann::json::parse(hook.body);
  EXPECT_EQ(body["event"], nlohmann::json::parse(kBroadcast));
  EXPECT_EQ(body["text"], "Incident inc-7 opened");
  EXPECT_EQ(hook.Header("x-korvalen-delivery").size(), 32u);
  EXPECT_EQ(body["delivery"], hook.Header("x-korvalen-delivery"));
  // The signature covers exactly the bytes that arrived.
  EXPECT_EQ(hook.Header("x-korvalen-signature"),
            "sha256=" + notify::HmacSha256Hex("hook-secret", hook.body).value_or("?"));
}

TEST_F(Delivery, ServerErrorsRetryTheSameMessageAndKeepTheOrder) {
  server_.Script({{500}, {200}, {200}});
  Start(Webhook());
  deliverer_->Enqueue(Msg("first"));
  deliverer_->Enqueue(Msg("second"));
  ASSERT_TRUE(server_.WaitForRequests(3));
  ASSERT_TRUE(deliverer_->WaitIdle(std::chrono::seconds(10)));
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u);  // delivered once after the retry, nothing more
  std::vector<std::string> texts;
  for (const auto& r : reqs) texts.push_back(nlohmann::json::parse(r.body)["text"]);
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "first", "second"}));
  EXPECT_EQ(reqs[0].Header("x-korvalen-delivery"), reqs[1].Header("x-korvalen-delivery"));
  EXPECT_NE(reqs[1].Header("x-korvalen-delivery"), reqs[2].Header("x-korvalen-delivery"));
  EXPECT_EQ(spool_->size(), 0u);
}

TEST_F(Delivery, TooManyRequestsWaitsItsRetryAfter) {
  server_.Script({{429, {{"Retry-After", "2"}}}});
  Start(Webhook());
  deliverer_->Enqueue(Msg("slow down"));
  ASSERT_TRUE(server_.WaitForRequests(2));
  auto reqs = server_.Requests();
  // Not the first backoff step (1 s) but the server's 2 s.
  EXPECT_GE(reqs[1].at - reqs[0].at, std::chrono::milliseconds(1900));
  EXPECT_EQ(reqs[0].body, reqs[1].body);
}

// "Retry after nothing" (0, or a date already past) is still retried, after the first
// backoff step, with nothing else coming to wake the sender.
TEST_F(Delivery, ARetryAfterOfNothingIsRetriedAfterTheFirstBackoff) {
  server_.Script({{429, {{"Retry-After", "0"}}},
                  {200},
                  {429, {{"Retry-After", "Wed, 21 Oct 2015 07:28:00 GMT"}}},
                  {200}});
  Start(Webhook());
  for (size_t sent = 1; sent <= 2; ++sent) {
    deliverer_->Enqueue(Msg("now"));
    ASSERT_TRUE(server_.WaitForRequests(2 * sent)) << sent;
    ASSERT_TRUE(deliverer_->WaitIdle(std::chrono::seconds(10))) << sent;
    auto reqs = server_.Requests();
    EXPECT_GE(reqs[2 * sent - 1].at - reqs[2 * sent - 2].at, std::chrono::milliseconds(900));
  }
  EXPECT_EQ(spool_->size(), 0u);
}

TEST_F(Delivery, OtherClientErrorsDropTheMessageWithOneErrorLine) {
  testutil::LogCapture logs;
  server_.Script({{400}});
  Start(Webhook());
  deliverer_->Enqueue(Msg("refused"));
  deliverer_->Enqueue(Msg("next"));
  ASSERT_TRUE(server_.WaitForRequests(2));
  ASSERT_TRUE(deliverer_->WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(server_.Requests().size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(server_.Requests()[1].body)["text"], "next");
  int errors = 0;
  for (const auto& l : logs.Lines()) {
    if (l.find("ERROR") != std::string::npos) {
      ++errors;
      EXPECT_NE(l.find("channel=webhook"), std::string::npos) << l;
      EXPECT_NE(l.find("status=400"), std::string::npos) << l;
    }
  }
  EXPECT_EQ(errors, 1) << logs.Text();
}

TEST_F(Delivery, NoSecretReachesAnyLogLine) {
  testutil::LogCapture logs(/*verbose=*/true);
  // A port nobody listens on: the webhook fails to connect.
  int closed_port = 0;
  {
    HttpServer gone;
    closed_port = gone.port();
  }
  config::ActionsConfig a;
  a.Webhook = {true, "http://127.0.0.1:" + std::to_string(closed_port) + "/h?key=HOOKURLSECRET",
               "HOOKSECRET"};
  a.Ntfy = {true, "NTFYTOPICSECRET", server_.Url()};
  a.Pushover = {true, "POTOKENSECRET", "POUSERSECRET"};
  server_.Script({{500}, {403}});
  Start(a);
  deliverer_->Enqueue(Msg("hello"));
  ASSERT_TRUE(server_.WaitForRequests(3));
  ASSERT_TRUE(testutil::WaitFor([&] { return logs.Has({"channel=webhook", "retry"}); }));
  std::string text = logs.Text();
  for (const char* secret :
       {"HOOKURLSECRET", "HOOKSECRET", "NTFYTOPICSECRET", "POTOKENSECRET", "POUSERSECRET"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in:\n" << text;
  }
}

// The sender process carries the request, signs it, and brings back the status and a
// Retry-After; it is ended once idle, and the next message starts another.
TEST_F(Delivery, ASenderProcessSendsSignedAndAnswersAndIsStartedAgainAfterIdling) {
  server_.Script({{429, {{"Retry-After", "2"}}}});
  Start(Webhook("hook-secret"), /*through_sender=*/true);
  deliverer_->Enqueue(Msg("first"));
  ASSERT_TRUE(server_.WaitForRequests(2));
  ASSERT_TRUE(deliverer_->WaitIdle(std::chrono::seconds(10)));
  auto reqs = server_.Requests();
  EXPECT_GE(reqs[1].at - reqs[0].at, std::chrono::milliseconds(1900));
  EXPECT_EQ(reqs[1].Header("x-korvalen-signature"),
            "sha256=" + notify::HmacSha256Hex("hook-secret", reqs[1].body).value_or("?"));
  EXPECT_EQ(reqs[0].Header("x-korvalen-delivery"), reqs[1].Header("x-korvalen-delivery"));

  EXPECT_TRUE(sender_->running());
  sender_->EndIfIdle(std::chrono::steady_clock::now(), std::chrono::hours(1));
  EXPECT_TRUE(sender_->running());  // not idle for that long yet
  sender_->EndIfIdle(std::chrono::steady_clock::now() + std::chrono::hours(2),
                     std::chrono::hours(1));
  EXPECT_FALSE(sender_->running());
  deliverer_->Enqueue(Msg("second"));
  ASSERT_TRUE(server_.WaitForRequests(3));
  ASSERT_TRUE(deliverer_->WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(nlohmann::json::parse(server_.Requests()[2].body)["text"], "second");
  EXPECT_TRUE(sender_->running());
  EXPECT_EQ(spool_->size(), 0u);
}

// libcurl is opened when a message is sent: without it that send fails, naming the
// library, in this process and in a sender, which then carries on.
TEST(DeliveryLibrary, AMissingLibcurlFailsTheSendNamingIt) {
#ifndef KORVALEN_TEST_HAVE_NOTIFY_NET
  GTEST_SKIP() << "built without libcurl and OpenSSL";
#endif
  notify::Endpoints ep;
  ep.curl_library = "/nonexistent/libcurl.so.4";
  const notify::HttpRequest req{"http://127.0.0.1:9/", {{"Title", "t"}}, "body", "key"};
  notify::SenderProcess sender(KORVALEN_BINARY, {"__notify-send"});
  const std::pair<const char*, notify::Deliverer::PostFn> posts[] = {
      {"this process", notify::Post},
      {"sender",
       [&](const notify::HttpRequest& r, const notify::Endpoints& e) { return sender.Post(r, e); }},
  };
  for (const auto& [where, post] : posts) {
    auto resp = post(req, ep);
    ASSERT_FALSE(resp) << where;
    EXPECT_EQ(resp.error().text().rfind("cannot load libcurl: /nonexistent/libcurl.so.4", 0), 0u)
        << where << ": " << resp.error().text();
  }
  EXPECT_TRUE(sender.running());
}

// Over TLS the certificate is checked: a server the trusted CAs do not vouch for gets
// nothing (the message waits in the spool), and the same server is reached once its
// throwaway CA is trusted.
TEST(DeliveryTls, TheServerCertificateIsCheckedAgainstTheTrustedAuthorities) {
#ifndef KORVALEN_TEST_HAVE_NOTIFY_NET
  GTEST_SKIP() << "built without libcurl and OpenSSL";
#endif
  testutil::TempDir dir;
  auto pki = testutil::MakeTestPki(dir.path());
  ASSERT_TRUE(pki);
  HttpServer server(pki->cert_file, pki->key_file);
  ASSERT_EQ(server.Url().rfind("https://", 0), 0u);
  config::ActionsConfig a;
  a.Webhook = {true, server.Url() + "/hook", "s"};
  notify::Endpoints ep;

  {  // The system's store does not know the throwaway CA.
    testutil::LogCapture logs;
    auto spool = notify::Spool::Open(dir.Join("untrusted"));
    ASSERT_TRUE(spool);
    notify::Deliverer d(*spool, ep);
    d.SetChannels(a, notify::EnabledChannels(a, nullptr));
    d.Enqueue(Msg("not to a stranger"));
    ASSERT_TRUE(testutil::WaitFor([&] { return logs.Has({"channel=webhook", "retry"}); }))
        << logs.Text();
    EXPECT_TRUE(logs.Has({"channel=webhook", "certificate"})) << logs.Text();
    EXPECT_EQ(spool->size(), 1u);
  }
  {
    ep.ca_file = pki->ca_file;
    auto spool = notify::Spool::Open(dir.Join("trusted"));
    ASSERT_TRUE(spool);
    notify::Deliverer d(*spool, ep);
    d.SetChannels(a, notify::EnabledChannels(a, nullptr));
    d.Enqueue(Msg("over tls"));
    ASSERT_TRUE(server.WaitForRequests(1));
    ASSERT_TRUE(d.WaitIdle(std::chrono::seconds(10)));
    EXPECT_EQ(spool->size(), 0u);
  }
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);  // the untrusted attempts never got past the handshake
  EXPECT_EQ(nlohmann::json::parse(reqs[0].body)["text"], "over tls");
}

TEST(Spool, KeepsMessagesAcrossReopeningInOrderPerChannelAndPrivate) {
  testutil::TempDir dir;
  const std::string path = dir.Join("spool");
  {
    auto s = notify::Spool::Open(path);
    ASSERT_TRUE(s);
    s->Add(Channel::kWebhook, Msg("w1"));
    s->Add(Channel::kNtfy, Msg("n1"));
    s->Add(Channel::kWebhook, Msg("w2"));
    EXPECT_FALSE(s->Degraded());
  }
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  for (const auto& e : std::filesystem::directory_iterator(path)) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u) << e.path();
  }
  // What a save cut short leaves, and a file that is not ours.
  testutil::WriteFile(path + "/.00000000000000000009-webhook.msg.0badf00d.tmp", "{");
  testutil::WriteFile(path + "/notes.txt", "mine");

  auto s = notify::Spool::Open(path);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->size(), 3u);
  EXPECT_FALSE(std::filesystem::exists(path + "/.00000000000000000009-webhook.msg.0badf00d.tmp"));
  EXPECT_TRUE(std::filesystem::exists(path + "/notes.txt"));
  auto w = s->Oldest(Channel::kWebhook);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->message.text, "w1");
  EXPECT_EQ(w->message.event, kBroadcast);
  s->Remove(w->seq);
  EXPECT_EQ(s->Oldest(Channel::kWebhook)->message.text, "w2");
  EXPECT_EQ(s->Oldest(Channel::kNtfy)->message.text, "n1");
  EXPECT_FALSE(s->Oldest(Channel::kPushover));
  // New messages come after the old ones.
  auto added = s->Add(Channel::kWebhook, Msg("w3"));
  EXPECT_GT(added.seq, s->Oldest(Channel::kWebhook)->seq);
}

// Two notify processes of one user would number their messages alike: the second is
// told the first is running, and takes over once it is gone.
TEST(Spool, OneNotifyAtATime) {
  testutil::TempDir dir;
  const std::string path = dir.Join("spool");
  {
    auto first = notify::Spool::Open(path);
    ASSERT_TRUE(first);
    auto second = notify::Spool::Open(path);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(),
              "korvalen notify is already running for this user (spool " + path + ")");
  }
  EXPECT_TRUE(notify::Spool::Open(path));
}

TEST(Spool, IsBoundedDroppingTheOldestWithAWarning) {
  testutil::TempDir dir;
  testutil::LogCapture logs;
  auto s = notify::Spool::Open(dir.Join("spool"), /*max_messages=*/3, /*max_bytes=*/100000);
  ASSERT_TRUE(s);
  for (const char* t : {"m1", "m2", "m3", "m4", "m5"}) s->Add(Channel::kNtfy, Msg(t));
  EXPECT_EQ(s->size(), 3u);
  EXPECT_EQ(s->Oldest(Channel::kNtfy)->message.text, "m3");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Join("spool")), {}), 3);
  EXPECT_TRUE(logs.Has({"WARN", "dropping the oldest", "channel=ntfy"})) << logs.Text();

  // The byte bound: one message is ~250 bytes here.
  auto small = notify::Spool::Open(dir.Join("small"), 1000, 600);
  ASSERT_TRUE(small);
  for (const char* t : {"a", "b", "c", "d"}) small->Add(Channel::kNtfy, Msg(t));
  EXPECT_EQ(small->size(), 2u);
  EXPECT_EQ(small->Oldest(Channel::kNtfy)->message.text, "c");

  // An entry that no longer reads is dropped, and the next one is handed out.
  auto torn = notify::Spool::Open(dir.Join("torn"));
  ASSERT_TRUE(torn);
  auto first = torn->Add(Channel::kNtfy, Msg("x"));
  torn->Add(Channel::kNtfy, Msg("y"));
  testutil::WriteFile(dir.Join("torn/" + fmt::format("{:020}-ntfy.msg", first.seq)), "{", 0600);
  EXPECT_EQ(torn->Oldest(Channel::kNtfy)->message.text, "y");
  EXPECT_EQ(torn->size(), 1u);
}

// Another user can fill the filesystem the spool lives on (a shared /home). Played in a
// private mount namespace, where the spool's filesystem is a small tmpfs.

size_t CountLines(testutil::LogCapture& logs, std::string_view part) {
  size_t n = 0;
  for (const auto& line : logs.Lines()) n += line.find(part) != std::string::npos;
  return n;
}

size_t CountFiles(const std::string& dir) {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator(dir), {}));
}

TEST(Spool, WhatCannotBeWrittenWaitsInMemoryUntilAWriteSucceeds) {
  SKIP_ON_MACOS("a tmpfs in a private mount namespace");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs and play another user";
  testutil::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // the filling user reaches the filesystem
  const std::string fs = dir.Join("home");
  testutil::MakeDirs(fs);
  const int status = testutil::InPrivateTmpfs(fs, 256 << 10, [&] {
    testutil::LogCapture logs;
    const std::string path = fs + "/spool";
    auto s = notify::Spool::Open(path);
    ASSERT_TRUE(s) << s.error().text();
    const std::string filler = fs + "/filler";
    ASSERT_TRUE(testutil::FillAs(testutil::kNobody, testutil::kNobody, filler));

    notify::SpoolEntry w1 = s->Add(Channel::kWebhook, Msg("w1"));
    s->Add(Channel::kNtfy, Msg("n1"));
    s->Add(Channel::kWebhook, Msg("w2"));
    ASSERT_TRUE(s->Degraded());
    EXPECT_EQ(s->Degraded()->errnum(), ENOSPC);
    EXPECT_EQ(s->size(), 3u);
    EXPECT_EQ(CountFiles(path), 0u);  // nor a temporary file left behind
    EXPECT_TRUE(logs.Has({"WARN notify spool cannot be written, keeping messages in memory",
                          "No space left on device"}))
        << logs.Text();
    EXPECT_EQ(CountLines(logs, "notify spool cannot be written"), 1u);
    // Handed out from memory as from files: oldest first, with its own delivery id.
    auto first = s->Oldest(Channel::kWebhook);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->message.text, "w1");
    EXPECT_EQ(first->delivery_id, w1.delivery_id);
    s->Remove(w1.seq);
    EXPECT_EQ(s->Oldest(Channel::kWebhook)->message.text, "w2");
    EXPECT_TRUE(s->Degraded());

    // The space comes back: the next look writes out what waits in memory.
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    EXPECT_EQ(s->Oldest(Channel::kNtfy)->message.text, "n1");
    EXPECT_FALSE(s->Degraded());
    EXPECT_EQ(CountFiles(path), 2u);
    EXPECT_EQ(CountLines(logs, "INFO notify spool written again"), 1u);

    // Full once more, for one message; the next one's write succeeds, and both are on disk
    // in order for a later run.
    ASSERT_TRUE(testutil::FillAs(testutil::kNobody, testutil::kNobody, filler));
    s->Add(Channel::kNtfy, Msg("n2"));
    EXPECT_TRUE(s->Degraded());
    EXPECT_EQ(CountLines(logs, "notify spool cannot be written"), 2u);
    ASSERT_EQ(::unlink(filler.c_str()), 0);
    s->Add(Channel::kNtfy, Msg("n3"));
    EXPECT_FALSE(s->Degraded());
    EXPECT_EQ(CountLines(logs, "INFO notify spool written again"), 2u);
    s = std::unexpected(base::Error("closed"));  // one notify at a time: let go of the spool
    auto again = notify::Spool::Open(path);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->size(), 4u);
    for (const char* text : {"n1", "n2", "n3"}) {
      auto e = again->Oldest(Channel::kNtfy);
      ASSERT_TRUE(e);
      EXPECT_EQ(e->message.text, text);
      again->Remove(e->seq);
    }
  });
  if (status == testutil::kNoMountNamespace) GTEST_SKIP() << "cannot make a mount namespace here";
  EXPECT_EQ(status, 0) << "a check failed in the child (above), or 128 + the signal that ended it";
}

TEST(DeliveryFullDisk, NotifyDeliversWithItsSpoolFilesystemFullAndItsTestSaysSo) {
#ifndef KORVALEN_TEST_HAVE_NOTIFY_NET
  GTEST_SKIP() << "built without libcurl and OpenSSL";
#endif
  SKIP_ON_MACOS("a tmpfs in a private mount namespace");
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs and play other users";
  testutil::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);  // the other users reach the filesystem
  const std::string fs = dir.Join("home");
  testutil::MakeDirs(fs);
  const int status = testutil::InPrivateTmpfs(fs, 512 << 10, [&] {
    HttpServer server;  // started here: the parent forks with no thread of its own
    testutil::LogCapture logs;
    // The owner's home and notify's spool, and a second user with a home on the same
    // filesystem.
    const std::string home = fs + "/owner";
    const std::string kv = home + "/.korvalen";
    testutil::MakeDirs(kv + "/notify-spool");
    nlohmann::json cfg = nlohmann::json::parse(
        testutil::ReadFile(std::string(KORVALEN_TEST_DATA) + "/default_config.json"));
    cfg["actions"]["webhook"] = {{"enabled", true}, {"url", server.Url() + "/hook"}};
    testutil::WriteFile(kv + "/config.json", cfg.dump(2), 0600);
    for (const std::string& p : {home, kv, kv + "/notify-spool", kv + "/config.json"}) {
      ASSERT_EQ(::chown(p.c_str(), testutil::kNobody, testutil::kNobody), 0) << p;
    }
    const std::string other = fs + "/other";
    testutil::MakeDirs(other);
    ASSERT_EQ(::chown(other.c_str(), testutil::kNobody - 1, testutil::kNobody), 0);
    ASSERT_TRUE(testutil::FillAs(testutil::kNobody - 1, testutil::kNobody, other + "/filler"));

    // The deliverer (as root here, with a spool of root's own) sends every message.
    auto spool = notify::Spool::Open(fs + "/root-spool");
    ASSERT_TRUE(spool) << spool.error().text();
    config::ActionsConfig a;
    a.Webhook = {true, server.Url() + "/hook", ""};
    {
      notify::Deliverer d(*spool, notify::Endpoints{});
      d.SetChannels(a, notify::EnabledChannels(a, nullptr));
      for (const char* text : {"one", "two", "three"}) d.Enqueue(Msg(text));
      ASSERT_TRUE(server.WaitForRequests(3));
      ASSERT_TRUE(d.WaitIdle(std::chrono::seconds(10)));
    }
    std::vector<std::string> texts;
    for (const auto& r : server.Requests()) texts.push_back(nlohmann::json::parse(r.body)["text"]);
    EXPECT_EQ(texts, (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(spool->size(), 0u);
    EXPECT_EQ(CountLines(logs, "notify spool cannot be written"), 1u) << logs.Text();
    EXPECT_EQ(CountLines(logs, "ERROR"), 0u) << logs.Text();

    // `notify --test`, as the owner, sends and says the spool cannot be written.
    auto test = testutil::RunProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                      testutil::KorvalenBinary(), "notify", "--test"},
                                     {"HOME=" + home});
    EXPECT_EQ(test.status, 0) << test.out << test.err;
    EXPECT_NE(test.out.find("  webhook... OK\n"), std::string::npos) << test.out;
    EXPECT_NE(test.out.find("  spool... DEGRADED: write " + kv + "/notify-spool/probe-"),
              std::string::npos)
        << test.out;
    EXPECT_NE(test.out.find(": No space left on device; messages wait in memory and are lost "
                            "if notify stops\n"),
              std::string::npos)
        << test.out;

    // Space again: the test says nothing of the spool.
    ASSERT_EQ(::unlink((other + "/filler").c_str()), 0);
    test = testutil::RunProcess({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                 testutil::KorvalenBinary(), "notify", "--test"},
                                {"HOME=" + home});
    EXPECT_EQ(test.status, 0) << test.out << test.err;
    EXPECT_EQ(test.out.find("spool"), std::string::npos) << test.out;
  });
  if (status == testutil::kNoMountNamespace) GTEST_SKIP() << "cannot make a mount namespace here";
  EXPECT_EQ(status, 0) << "a check failed in the child (above), or 128 + the signal that ended it";
}

}  // namespace
