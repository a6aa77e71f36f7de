#pragma once

// The one service through which the owner connects and disconnects sources. A source is
// connected when its switch in the settings is on and its token is stored. The connector does not
// restart the sync engine's source loops; its callers do.

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "core/sync/SourceConnecting.h"
#include "sources/SourceCatalog.h"

namespace norl {

class NorlStore;

class SourceConnector : public SourceConnecting {
 public:
  SourceConnector(NorlStore& store, SourceContext context = SourceContext::standard(),
                  SourceCatalog catalog = SourceCatalog::builtIn());

  // Checks the pasted credential with the service and, when it is accepted, stores it, switches
  // the source on, records its identity and clears its needs-sign-in reason. A refused credential
  // is needsSignIn "<Title> did not accept this <label>. Check it and try again."; nothing is
  // stored on any failure.
  std::string connect(SourceKind kind, const std::string& credential) override;
  // Deletes the token and secrets, switches the source off, clears its needs-sign-in reason and
  // deletes the Today items and chips its rule added. Never fails.
  void disconnect(SourceKind kind) override;
  [[nodiscard]] bool isConnected(SourceKind kind) override;
  [[nodiscard]] CredentialHelp credentialHelp(SourceKind kind) override;

  // Stores what a connect stores once the credential was checked: the plan's settings with the
  // switch on, its removals, the token, and no needs-sign-in reason. Sign-in flows finish with it.
  void storeConnection(SourceKind kind, const std::string& token, const ConnectPlan& plan);

  // The named secrets a source keeps besides its token.
  [[nodiscard]] static std::vector<std::string> secretNames(SourceKind kind);

  [[nodiscard]] NorlStore& store() { return store_; }
  [[nodiscard]] const SourceContext& context() const { return context_; }
  [[nodiscard]] const SourceCatalog& catalog() const { return catalog_; }

 protected:
  NorlStore& store_;
  SourceContext context_;
  SourceCatalog catalog_;
};

}  // namespace norl
