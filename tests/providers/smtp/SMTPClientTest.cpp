// The submission dialogue: exact lines over a scripted connection, then a real server.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>
#include <thread>

#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "providers/imap/support/MailPeers.h"
#include "providers/smtp/ICloudSMTP.h"
#include "providers/smtp/SMTPClient.h"

namespace norl::smtp {
namespace {

// Plays the server: each step is a line the client must write, a line the server answers, the
// TLS switch, or the end of the stream.
class ScriptedLines : public SMTPConnection {
 public:
  // For a client step the text is the exact bytes of one write, line end included; for a server
  // step it is a line without its end. The other two kinds carry no text.
  struct Step {
    enum Kind { client, server, tls, hangUp } kind;
    std::string text;
  };
  explicit ScriptedLines(std::vector<Step> steps) : steps_(steps.begin(), steps.end()) {}

  // Hands out the next server line. An exhausted script counts as a closed connection, and a step
  // of another kind means the client reads too early: the test is marked as failed, and the
  // runtime_error ends the dialogue without passing for a ProviderError.
  std::string readLine() override {
    // The hang-up stands last in the scripts, so once it is removed the empty queue below raises
    // the offline error.
    if (!steps_.empty() && steps_.front().kind == Step::hangUp) steps_.pop_front();
    if (steps_.empty()) throw ProviderError::offline("The mail server closed the connection");
    if (steps_.front().kind != Step::server) {
      ADD_FAILURE() << "client reads where the script wants: " << steps_.front().text;
      throw std::runtime_error("script");
    }
    std::string line = steps_.front().text;
    steps_.pop_front();
    return line;
  }
  // One call must match one whole step, so a command split over two writes fails as well.
  void write(std::string_view bytes) override {
    // Recorded before the comparison, so that tests can search all the client tried to write, even
    // a line the script did not want.
    written += bytes;
    if (steps_.empty() || steps_.front().kind != Step::client || steps_.front().text != bytes) {
      ADD_FAILURE() << "client wrote: " << bytes
                    << (steps_.empty() ? "" : "\nscript wants: " + steps_.front().text);
      throw std::runtime_error("script");
    }
    steps_.pop_front();
  }
  // The switch has its own place in the script, so TLS started too early or too late fails just as
  // a wrong line does.
  void startTLS() override {
    if (steps_.empty() || steps_.front().kind != Step::tls) {
      ADD_FAILURE() << "unexpected TLS switch";
      throw std::runtime_error("script");
    }
    steps_.pop_front();
  }
  void close() override { closed = true; }

  std::deque<Step> steps_;
  std::string written;
  bool closed = false;
};

using Step = ScriptedLines::Step;
// Adds the CRLF that the client must write itself; S adds none, because readLine returns lines
// without their end.
Step C(std::string line) {
  return {Step::client, std::move(line) + "\r\n"};
}
Step S(std::string line) {
  return {Step::server, std::move(line)};
}
// For the message after DATA, which is written as one block with several line ends of its own.
Step CRaw(std::string bytes) {
  return {Step::client, std::move(bytes)};
}
const Step TLS{Step::tls, ""};
const Step HangUp{Step::hangUp, ""};

// "\0alice@example.test\0secret1" in Base64.
const std::string kAuth = "AUTH PLAIN AGFsaWNlQGV4YW1wbGUudGVzdABzZWNyZXQx";

// Everything up to a successful sign-in. The client must say EHLO again after the switch, because
// what the server announced in the clear no longer counts. The lower-case "starttls" shows that
// the offer is recognised in any case.
std::vector<Step> handshake() {
  return {S("220 ready"),       C("EHLO norl.local"), S("250-mail.test hello"), S("250-SIZE 1000"),
          S("250 starttls"),    C("STARTTLS"),        S("220 go ahead"),        TLS,
          C("EHLO norl.local"), S("250-mail.test"),   S("250 AUTH PLAIN"),      C(kAuth),
          S("235 ok")};
}

// Takes the first list by value and appends to that copy, so the caller's list stays as it was.
std::vector<Step> with(std::vector<Step> a, const std::vector<Step>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

ProviderError sendError(ScriptedLines& c, std::vector<std::string> to = {"bob@example.test"}) {
  try {
    SMTPClient(c, "norl.local")
        .send("alice@example.test", to, "Hi\r\n", "alice@example.test", "secret1");
  } catch (const ProviderError& e) {
    return e;
  }
  ADD_FAILURE() << "no error";
  return ProviderError::failed("none");
}

TEST(SMTPClient, WholeDialogue) {
  // 251 is as good as 250 for a recipient, and each recipient gets a command of its own. The
  // message "Hi\n." leaves as "Hi\r\n..\r\n" and then the closing ".\r\n": the bare LF becomes
  // CRLF, the lone dot is doubled and the missing line end is added.
  ScriptedLines c(
      with(handshake(),
           {C("MAIL FROM:<alice@example.test>"), S("250 ok"), C("RCPT TO:<bob@example.test>"),
            S("251 forwarded"), C("RCPT TO:<carol@example.test>"), S("250 ok"), C("DATA"),
            S("354 go"), CRaw("Hi\r\n..\r\n.\r\n"), S("250 queued"), C("QUIT"), HangUp}));
  LogCapture logs;
  SMTPClient(c, "norl.local")
      .send("alice@example.test", {"bob@example.test", "carol@example.test"}, "Hi\n.",
            "alice@example.test", "secret1");
  // An empty queue proves that the client went through the whole script and did not stop early.
  EXPECT_TRUE(c.steps_.empty());
  EXPECT_TRUE(c.closed);
  // The QUIT that got no answer is only noted: the message was accepted.
  EXPECT_EQ(logs.messages("mail"),
            std::vector<std::string>{
                "SMTP QUIT ended with Offline: The mail server closed the connection"});
}

TEST(SMTPClient, NoPasswordWithoutStartTLS) {
  // The server offers AUTH PLAIN in the clear but no STARTTLS. The script ends there, so any
  // further command from the client, even QUIT, would be reported.
  ScriptedLines c({S("220 ready"), C("EHLO norl.local"), S("250-mail.test"), S("250 AUTH PLAIN")});
  EXPECT_EQ(sendError(c),
            ProviderError::failed("The mail server does not offer a secure connection"));
  EXPECT_TRUE(c.steps_.empty());
  EXPECT_EQ(c.written.find("AUTH"), std::string::npos);
  EXPECT_TRUE(c.closed);
}

TEST(SMTPClient, RefusedBeforeTheGreetingWithoutValidAddresses) {
  for (const std::vector<std::string>& to :
       {std::vector<std::string>{}, std::vector<std::string>{"bob@example.test", "no address"}}) {
    // With an empty script the first read would give the offline error. Getting the address error
    // instead shows that the check comes before any reading. One bad address among good ones
    // refuses the whole message.
    ScriptedLines c({});
    EXPECT_EQ(sendError(c, to),
              ProviderError::failed("A sender or recipient address is not valid"));
    EXPECT_TRUE(c.closed);
  }
}

TEST(SMTPClient, ReplyCodesMapToErrors) {
  struct Case {
    const char* name;
    std::vector<Step> after;
    ProviderError want;
    const char* log;
  };
  // A 535 to the sign-in asks for a new password, a 4xx is a passing trouble and maps to offline,
  // and a 5xx is final. The texts of a reply over several lines are joined with a space: "no such"
  // and "user". A line with a letter in its code, or shorter than three characters, is malformed.
  const Case cases[] = {
      {"password refused",
       {},
       ProviderError::needsSignIn("iCloud did not accept the app-specific password"),
       "SMTP AUTH PLAIN got 535: bad credentials"},
      {"recipient later",
       {C("MAIL FROM:<alice@example.test>"), S("250 ok"), C("RCPT TO:<bob@example.test>"),
        S("450 mailbox busy")},
       ProviderError::offline("The mail server said 450: mailbox busy"),
       "SMTP RCPT TO:<bob@example.test> got 450: mailbox busy"},
      {"recipient refused",
       {C("MAIL FROM:<alice@example.test>"), S("250 ok"), C("RCPT TO:<bob@example.test>"),
        S("550-no such"), S("550 user")},
       ProviderError::failed("The mail server refused the message (550): no such user"),
       "SMTP RCPT TO:<bob@example.test> got 550: no such user"},
      {"malformed line",
       {C("MAIL FROM:<alice@example.test>"), S("2x0 what")},
       ProviderError::failed("Unexpected answer from the mail server"),
       "SMTP sent a malformed line: 2x0 what"},
      {"two characters",
       {C("MAIL FROM:<alice@example.test>"), S("25")},
       ProviderError::failed("Unexpected answer from the mail server"),
       "SMTP sent a malformed line: 25"},
  };
  for (const auto& c : cases) {
    std::vector<Step> steps = handshake();
    // This case differs inside the handshake, not after it: its last step, "235 ok", is replaced
    // by the refusal, and nothing follows.
    if (std::string(c.name) == "password refused") {
      steps.back() = S("535 bad credentials");
    }
    steps.insert(steps.end(), c.after.begin(), c.after.end());
    ScriptedLines lines(steps);
    LogCapture logs;
    EXPECT_EQ(sendError(lines), c.want) << c.name;
    EXPECT_TRUE(logs.contains(c.log)) << c.name;
    // This is the beginning of the Base64 text in kAuth. The log may name the AUTH PLAIN command
    // but not what follows it.
    EXPECT_FALSE(logs.contains("AGFsaWNl")) << "the credential reached the log";
    EXPECT_TRUE(lines.closed);
  }
}

TEST(SMTPClient, LostAfterTheDataMayHaveBeenSent) {
  // The connection ends after the final dot, when the server may already have accepted the
  // message. The result is failed, not the offline of a connection lost elsewhere, because sending
  // again could deliver the message twice.
  ScriptedLines c(with(handshake(), {C("MAIL FROM:<alice@example.test>"), S("250 ok"),
                                     C("RCPT TO:<bob@example.test>"), S("250 ok"), C("DATA"),
                                     S("354 go"), CRaw("Hi\r\n.\r\n"), HangUp}));
  const ProviderError e = sendError(c);
  EXPECT_EQ(e.code(), ProviderError::Case::failed);
  EXPECT_NE(e.message().find("may have been sent"), std::string::npos) << e.what();
}

// An address beyond ASCII goes out with SMTPUTF8 to a server that offers it after STARTTLS, and is
// refused before the password is sent to one that does not.
TEST(SMTPClient, AnAddressBeyondAsciiNeedsSMTPUTF8) {
  // The two escaped bytes are "é" in UTF-8; the server must receive them unchanged in RCPT TO.
  const std::string jose = "jos\xc3\xa9@example.test";
  // Builds the dialogue up to the second EHLO, whose last line is the only difference between the
  // two scripts. The first EHLO never offers SMTPUTF8, so the client has to go by the answer it
  // gets under TLS.
  auto secured = [](const char* lastLine) {
    return std::vector<Step>{S("220 ready"),
                             C("EHLO norl.local"),
                             S("250-mail.test hello"),
                             S("250 STARTTLS"),
                             C("STARTTLS"),
                             S("220 go ahead"),
                             TLS,
                             C("EHLO norl.local"),
                             S("250-mail.test"),
                             S("250-AUTH PLAIN"),
                             S(lastLine)};
  };
  // The sender is plain ASCII, yet MAIL FROM carries the SMTPUTF8 parameter because one recipient
  // needs it.
  ScriptedLines offered(
      with(secured("250 SMTPUTF8"),
           {C(kAuth), S("235 ok"), C("MAIL FROM:<alice@example.test> SMTPUTF8"), S("250 ok"),
            C("RCPT TO:<" + jose + ">"), S("250 ok"), C("DATA"), S("354 go"), CRaw("Hi\r\n.\r\n"),
            S("250 queued"), C("QUIT"), S("221 bye")}));
  SMTPClient(offered, "norl.local")
      .send("alice@example.test", {jose}, "Hi\r\n", "alice@example.test", "secret1");
  EXPECT_TRUE(offered.steps_.empty());

  ScriptedLines refused(secured("250 8BITMIME"));
  // The error names only the address that cannot be sent, not bob's, and nobody gets the message.
  EXPECT_EQ(sendError(refused, {"bob@example.test", jose}),
            ProviderError::failed(
                "The mail server does not take addresses with characters beyond ASCII: " + jose));
  EXPECT_TRUE(refused.steps_.empty());
  EXPECT_EQ(refused.written.find("AUTH"), std::string::npos);
  EXPECT_TRUE(refused.closed);
}

TEST(SMTPClient, ReadsRepliesLineByLine) {
  // A bare "250" is a complete reply with one empty text. After that a hyphen behind the code
  // means more lines follow, and the reply takes its code from the last line, here 251.
  ScriptedLines c({S("250"), S("250-a"), S("250-"), S("251 b c")});
  SMTPClient client(c, "x");
  EXPECT_EQ(client.readReply(), (SMTPReply{250, {""}}));
  const SMTPReply multi = client.readReply();
  EXPECT_EQ(multi, (SMTPReply{251, {"a", "", "b c"}}));
  // Two spaces, because the empty middle line is joined like the others: "a", "" and "b c".
  EXPECT_EQ(multi.text(), "a  b c");
}

TEST(SMTPClient, DotStuffing) {
  // A dot is doubled only at the start of a line, so "..x" becomes "...x". A bare LF turns into
  // CRLF, a lone CR stays, and a missing final line end is added before the closing dot; even an
  // empty message gets one.
  const std::pair<std::string, std::string> cases[] = {
      {"a\nb", "a\r\nb\r\n.\r\n"},
      {"a\r\n.\r\n..x\r\n", "a\r\n..\r\n...x\r\n.\r\n"},
      {".", "..\r\n.\r\n"},
      {"", "\r\n.\r\n"},
      {"lone\rcr\r\n", "lone\rcr\r\n.\r\n"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SMTPClient::dotStuffed(in), want) << in;
}

TEST(SMTPSubmission, SendsThroughARealServer) {
  test::SMTPPeer peer;
  // The client is given the peer's own trust; the same peer is refused further down by a client
  // built without it.
  ICloudSMTP smtp("127.0.0.1", static_cast<uint16_t>(peer.port()), peer.trust());
  const std::string message =
      "From: alice@example.test\r\nTo: bob@example.test\r\nSubject: Hello\r\n\r\nLine "
      "one\r\n.hidden dot\r\n";
  smtp.submit("alice@example.test", {"bob@example.test", "carol@example.test"}, message,
              "alice@example.test", "secret1");
  EXPECT_EQ(peer.envelope(1),
            R"({"from": "alice@example.test", "to": ["bob@example.test", "carol@example.test"], )"
            R"("user": "alice@example.test", "tls": true})");
  // The server takes off the extra dot, so the line arrives with the single dot it had in the
  // message.
  EXPECT_NE(peer.message(1).find("\r\n.hidden dot"), std::string::npos);

  try {
    smtp.submit("alice@example.test", {"bob@example.test"}, message, "alice@example.test", "wrong");
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e, ProviderError::needsSignIn("iCloud did not accept the app-specific password"));
  }
  // The server's certificate is checked against the trust given, never skipped.
  ICloudSMTP untrusting("127.0.0.1", static_cast<uint16_t>(peer.port()));
  try {
    untrusting.submit("alice@example.test", {"bob@example.test"}, message, "alice@example.test",
                      "secret1");
    FAIL();
  } catch (const ProviderError& e) {
    // The same server and password as in the successful send, so only the missing trust can cause
    // this error.
    EXPECT_EQ(e, ProviderError::failed("Cannot secure the mail server connection"));
  }
}

// A raw server on a thread that answers with fixed bytes and records what the client said.
class OddServer {
 public:
  // The first answer goes out on connect, and each later one after a single read, so the script
  // relies on the client waiting for an answer after each command. An answer may hold several
  // lines, which arrive together.
  explicit OddServer(std::vector<std::string> answers) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port is left at zero, so the system picks a free one; getsockname then tells which.
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 1);
    // The socket is already listening here, so a client can connect before the thread reaches
    // accept.
    thread_ = std::jthread([this, answers = std::move(answers)] {
      const int c = ::accept(fd_, nullptr, nullptr);
      char buffer[4096];
      for (size_t i = 0; i < answers.size(); ++i) {
        if (i > 0) {
          const ssize_t n = ::read(c, buffer, sizeof buffer);
          if (n <= 0) break;
          heard_.append(buffer, static_cast<size_t>(n));
        }
        if (::write(c, answers[i].data(), answers[i].size()) < 0) break;
      }
      // Keep reading whatever follows until the client gives up.
      for (ssize_t n; (n = ::read(c, buffer, sizeof buffer)) > 0;)
        heard_.append(buffer, static_cast<size_t>(n));
      ::close(c);
    });
  }
  // On Linux, shutting down the listening socket wakes a thread still waiting in accept when no
  // client ever came.
  ~OddServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
  }
  [[nodiscard]] uint16_t port() const { return port_; }
  // Waits for the thread to end, so the text is complete and no longer being written. The thread
  // reads until the client closes, so call this after the client has given up, and only once: a
  // second join throws.
  std::string heard() {
    thread_.join();
    return heard_;
  }

 private:
  int fd_;
  uint16_t port_;
  std::jthread thread_;
  std::string heard_;
};

TEST(SMTPSubmission, PlaintextInjectedAfterStartTLSFailsClosed) {
  // The lines sent in the clear right after the 220 must not be read as answers; the ones that
  // follow the client's hello are no TLS at all.
  OddServer server({"220 ready\r\n", "250-odd\r\n250 STARTTLS\r\n", "220 go\r\n250 injected\r\n",
                    "235 injected\r\n250 injected\r\n"});
  ICloudSMTP smtp("127.0.0.1", server.port());
  // Bounds the wait, so a client stuck in the TLS handshake ends the test with an error and does
  // not hang it.
  smtp.timeout = 5;
  try {
    smtp.submit("alice@example.test", {"bob@example.test"}, "Hi\r\n", "alice@example.test",
                "secret1");
    FAIL();
  } catch (const ProviderError& e) {
    EXPECT_EQ(e, ProviderError::failed("Cannot secure the mail server connection"));
  }
  const std::string heard = server.heard();
  // Only the beginning is compared, because what the client sends next belongs to its TLS
  // handshake and differs from run to run.
  EXPECT_EQ(heard.rfind("EHLO norl.local\r\nSTARTTLS\r\n", 0), 0u) << heard;
  EXPECT_EQ(heard.find("AUTH"), std::string::npos);
}

TEST(SMTPSubmission, SilentServerTimesOut) {
  // The empty answer writes no bytes: the connection is accepted, but the greeting the client
  // waits for never comes.
  OddServer server({""});
  ICloudSMTP smtp("127.0.0.1", server.port());
  smtp.timeout = 1;
  try {
    smtp.submit("alice@example.test", {"bob@example.test"}, "Hi\r\n", "alice@example.test",
                "secret1");
    FAIL();
  } catch (const ProviderError& e) {
    // A silent server counts as offline, like a closed connection, and not as a refusal of the
    // message.
    EXPECT_EQ(e, ProviderError::offline("The mail server did not answer in time"));
  }
}

}  // namespace
}  // namespace norl::smtp
