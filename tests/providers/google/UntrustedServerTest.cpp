// A server that cannot prove it is Google's (a network that inspects secure connections, a
// wrong address) is a failure the owner sees, never "offline", which leaves the account looking
// synced while nothing arrives.

#include <gtest/gtest.h>

#include "core/sync/ProviderError.h"
#include "core/util/Log.h"
#include "providers/google/AccessTokenProviding.h"
#include "providers/google/GoogleAPI.h"
#include "providers/google/GoogleEndpoints.h"
#include "providers/google/GoogleOAuth.h"
#include "providers/google/HttpSession.h"
#include "providers/imap/support/MailPeers.h"

namespace norl::google {
namespace {

using test::LoopbackListener;
using test::PeerProcess;
using test::TestCertificates;

// A TLS server with the test authority's certificate, which the system's trust store does not
// know: every handshake with it fails verification on our side.
class UntrustedServer {
 public:
  UntrustedServer() {
    const auto& certs = TestCertificates::shared();
    const std::string script =
        "import socket, ssl, sys\n"
        "s = socket.socket(fileno=3)\n"
        "ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)\n"
        "ctx.load_cert_chain(sys.argv[1], sys.argv[2])\n"
        "print('ready', flush=True)\n"
        "while True:\n"
        "    c, _ = s.accept()\n"
        "    try:\n"
        "        t = ctx.wrap_socket(c, server_side=True)\n"
        "        t.recv(65536)\n"
        "        t.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Length: 2\\r\\n\\r\\n{}')\n"
        "        t.close()\n"
        "    except Exception:\n"
        "        c.close()\n";
    process_ =
        std::make_unique<PeerProcess>(std::vector<std::string>{"/usr/bin/python3", "-c", script,
                                                               (certs.dir() / "cert.pem").string(),
                                                               (certs.dir() / "key.pem").string()},
                                      log_.path() / "server.log", &listener_);
    if (!test::waitForLogLine(*process_, log_.path() / "server.log", "ready", 60))
      throw std::runtime_error("the TLS server did not start");
  }
  [[nodiscard]] std::string url(const std::string& path = "") const {
    return "https://127.0.0.1:" + std::to_string(listener_.port()) + path;
  }

 private:
  LoopbackListener listener_;
  test::TempDir log_;
  std::unique_ptr<PeerProcess> process_;
};

TEST(UntrustedServerTest, AServerThatCannotProveItIsGooglesIsAFailureNotOffline) {
  UntrustedServer server;
  auto session = std::make_shared<HttpSession>();
  const std::string origin = server.url();

  HttpRequest request;
  request.url = server.url("/x");
  EXPECT_THROW((void)session->perform(request), HttpUntrusted);

  // Both roads a sync takes: the API, and the token refresh before it.
  const GoogleAPI api(session, std::make_shared<StaticAccessToken>("tok"), nullptr, Log::mail);
  const auto calls = std::vector<std::function<void()>>{
      [&] { (void)api.data("GET", server.url("/gmail/v1/users/me/profile"), {}, std::nullopt); },
      [&] {
        (void)GoogleOAuth::refresh("refresh", "cid", std::nullopt, *session,
                                   GoogleEndpoints::at(server.url()));
      }};
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no failure";
    } catch (const ProviderError& e) {
      EXPECT_EQ(e.code(), ProviderError::Case::failed) << e.what();
      EXPECT_EQ(e.message().rfind("The certificate of " + origin + " is not trusted (", 0), 0u)
          << e.message();
      EXPECT_NE(e.message().find("so Norl sent it nothing"), std::string::npos) << e.message();
    }
  }
}

}  // namespace
}  // namespace norl::google
