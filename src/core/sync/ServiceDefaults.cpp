// The default members of the service contracts.
#include "core/sync/AgentServerControlling.h"
#include "core/sync/HandoffRunning.h"
#include "core/sync/ProviderError.h"
#include "core/sync/SourceConnecting.h"

namespace norl {

std::optional<std::string> AgentServerControlling::lastError() const {
  return std::nullopt;
}

void HandoffRunning::refresh() {}

// Override this together with connectSlackInBrowser: answering true alone would offer a sign-in
// that still throws.
bool SourceConnecting::slackBrowserSignInAvailable() const {
  return false;
}

// Fails at once, before any page is opened or any wait begins, so neither argument is used.
std::string SourceConnecting::connectSlackInBrowser(const OpenURL&, std::stop_token) {
  throw ProviderError::failed(
      "This copy of Norl cannot connect Slack in the browser. Use a token instead.");
}

// The interface has no availability query for GitHub, so a caller learns from this error that the
// sign-in is missing.
std::string SourceConnecting::connectGitHub(const ShowCode&, std::stop_token) {
  throw ProviderError::failed("This copy of Norl cannot connect GitHub. Use a token instead.");
}

std::string SourceConnecting::connectGranolaInBrowser(const OpenURL&, std::stop_token) {
  throw ProviderError::failed(
      "This copy of Norl cannot connect Granola in the browser. Use a key instead.");
}

}  // namespace norl
