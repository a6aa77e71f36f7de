#pragma once

// The program's local MCP endpoint: an HTTP server on 127.0.0.1 that lets a request reach the MCP
// handler only after its path, Origin, Host, method and bearer token pass, in that order. It also
// issues and revokes agent tokens and writes the connect snippets the owner pastes into agent
// programs.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents/mcp/MCPHandler.h"
#include "agents/server/AgentSecrets.h"
#include "agents/server/HTTPServer.h"
#include "core/sync/AgentServerControlling.h"
#include "core/util/Clock.h"
#include "core/util/OwnerFirst.h"
#include "relay/SocketOwner.h"

namespace norl {

class NorlStore;
class ServicesChanged;
class Workspace;

class AgentServer final : public AgentServerControlling,
                          public std::enable_shared_from_this<AgentServer> {
 public:
  struct Options {
    const Clock* clock = &SystemClock::shared();
    // Posts "NorlServicesChanged"; none in tests that do not watch it.
    ServicesChanged* announcer = nullptr;
    // The relay program named in the Claude Desktop snippet; by default the one beside this
    // program.
    std::optional<std::string> relayPath;
    HTTPServer::Limits limits;
    // The tool table to serve; NorlTools::all() by default.
    const std::vector<NorlTool>* tools = nullptr;
    // Reads the socket tables, to tell whose listener holds the port when it is taken; this
    // computer's when empty.
    std::function<relay::SocketTable()> sockets;
    // Names the program holding the socket of an inode, to tell whether that listener is a Norl;
    // this computer's processes when empty.
    std::function<std::optional<std::string>(ino_t)> holder;
    // Called by start with the port once it is bound, before the server is taken in; tests stop
    // it meanwhile.
    std::function<void(int port)> onBound;
    // Listens here rather than on the settings' port; 0 takes a port the system picks, which
    // port() gives while running. The settings never choose 0.
    std::optional<int> port;
    // The gate agents' calls pass while the owner types; the process's shared one by default.
    OwnerFirst* ownerFirst = nullptr;
  };

  // The request handler holds the server weakly, so it lives in a shared_ptr.
  [[nodiscard]] static std::shared_ptr<AgentServer> make(
      NorlStore& store, Workspace* workspace, std::shared_ptr<AgentSecretStoring> secrets,
      Options options);
  [[nodiscard]] static std::shared_ptr<AgentServer> make(
      NorlStore& store, Workspace* workspace, std::shared_ptr<AgentSecretStoring> secrets);
  // Over the workspace: agent records and settings through its store, tools through it.
  [[nodiscard]] static std::shared_ptr<AgentServer> make(
      Workspace& workspace, std::shared_ptr<AgentSecretStoring> secrets, Options options);
  ~AgentServer() override;

  // AgentServerControlling
  [[nodiscard]] bool isRunning() const override;
  [[nodiscard]] int64_t port() const override;
  [[nodiscard]] std::string endpoint() const override;
  [[nodiscard]] std::optional<std::string> lastError() const override;
  // Throws HTTPServerError; blocks up to 5 seconds. Does nothing while running.
  void start() override;
  // Also waits for a start under way (and stops what it started) and for the requests the server
  // is answering, so what they use may go afterwards. Never call it from a request.
  void stop() override;
  std::pair<AgentRecord, std::string> createAgent(const std::string& name, AgentClient client,
                                                  AgentLevel level) override;
  // Throws WorkspaceError not found ("agent " + id) for an id without a record, or the store's
  // error.
  void revokeAgent(const std::string& agentId) override;
  [[nodiscard]] std::optional<std::string> token(const std::string& agentId) override;
  [[nodiscard]] std::string connectSnippet(AgentClient client, const std::string& token) override;

  // Never throws: every refusal is a response.
  [[nodiscard]] HTTPResponse route(const HTTPRequest& request);
  // The answer refusing a request by its path, Origin, Host, method or token, in that order, or
  // nothing (and the agent its token names) when it may go on. Needs the header block only.
  [[nodiscard]] std::optional<HTTPResponse> refusal(const HTTPRequest& request,
                                                    std::optional<AgentRecord>& agent) const;
  // The agent whose token the Authorization value carries, or nothing. A read of the agents'
  // records that fails raises StoreError.
  [[nodiscard]] std::optional<AgentRecord> authenticate(const std::string* authorization) const;
  // Has lastSeenAt written off the calling thread, at most once a minute per agent.
  void touch(const AgentRecord& agent);

  [[nodiscard]] static bool isAllowedOrigin(std::string_view value);
  [[nodiscard]] static bool isAllowedHost(std::string_view value);

  [[nodiscard]] MCPHandler& handler() { return handler_; }
  [[nodiscard]] const std::string& relayPath() const { return relayPath_; }

 private:
  AgentServer(NorlStore& store, Workspace* workspace, std::shared_ptr<AgentSecretStoring> secrets,
              Options options);
  void announce() const;

  NorlStore& store_;
  Workspace* workspace_;
  MCPHandler handler_;
  std::shared_ptr<AgentSecretStoring> secrets_;
  Options options_;
  std::string relayPath_;

  // Counts the requests of one started server, so that stop can wait for them.
  struct Gate;

  // The agent records as last read, and the store's change stamp before that read: while the
  // stamp stays the same, no request needs to read them again.
  struct KnownAgents {
    uint64_t stamp = 0;
    std::vector<AgentRecord> records;
  };
  [[nodiscard]] std::shared_ptr<const KnownAgents> agentRecords() const;
  mutable std::mutex agentsLock_;  // guards agents_
  mutable std::shared_ptr<const KnownAgents> agents_;
  // The last token check could not read the store (its failure is logged once).
  mutable std::atomic<bool> tokenCheckFailing_{false};

  // Held through start and stop, so a stop never returns while a start it followed still binds.
  std::mutex startStop_;
  mutable std::mutex lock_;  // guards http_, gate_, lastSeenWrite_, startError_
  std::shared_ptr<HTTPServer> http_;
  std::shared_ptr<Gate> gate_;
  std::map<std::string, Date> lastSeenWrite_;
  std::optional<std::string> startError_;
};

}  // namespace norl
