#pragma once

#include <functional>
#include <stop_token>
#include <string>

#include "core/models/SourceKind.h"

namespace norl {

// Connecting and disconnecting sources. Blocking calls; failures are typed errors.
class SourceConnecting {
 public:
  struct CredentialHelp {
    std::string label;
    std::string help;
    std::string url;
    friend bool operator==(const CredentialHelp&, const CredentialHelp&) = default;
  };
  // Both callbacks may be called from any thread.
  using OpenURL = std::function<void(const std::string& url)>;
  using ShowCode = std::function<void(const std::string& code, const std::string& url)>;

  virtual ~SourceConnecting() = default;
  // Connects with a token or key; returns a one-line confirmation for the owner.
  virtual std::string connect(SourceKind kind, const std::string& credential) = 0;
  virtual void disconnect(SourceKind kind) = 0;
  [[nodiscard]] virtual bool isConnected(SourceKind kind) = 0;
  [[nodiscard]] virtual CredentialHelp credentialHelp(SourceKind kind) = 0;

  // The browser sign-ins; by default not available. A stop request ends their wait with a
  // cancellation.
  [[nodiscard]] virtual bool slackBrowserSignInAvailable() const;
  virtual std::string connectSlackInBrowser(const OpenURL& openURL, std::stop_token stop = {});
  virtual std::string connectGitHub(const ShowCode& showCode, std::stop_token stop = {});
  virtual std::string connectGranolaInBrowser(const OpenURL& openURL, std::stop_token stop = {});
};

}  // namespace norl
