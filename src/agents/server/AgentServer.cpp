#include "agents/server/AgentServer.h"

#include <openssl/crypto.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <condition_variable>
#include <filesystem>

#include "core/secrets/Keychain.h"
#include "core/secrets/Tokens.h"
#include "core/store/NorlStore.h"
#include "core/store/ReadFailures.h"
#include "core/sync/ServicesChanged.h"
#include "core/util/Id.h"
#include "core/util/Log.h"
#include "core/util/Text.h"
#include "core/workspace/Workspace.h"
#include "core/workspace/WorkspaceError.h"

namespace norl {
namespace {

std::string defaultRelayPath() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec && self.has_parent_path()) return (self.parent_path() / "norl-mcp-relay").string();
  return "/usr/bin/norl-mcp-relay";
}

// The start file of the owner's login shell, where the Codex snippet puts the token.
std::string shellStartFile() {
  const passwd* pw = ::getpwuid(::getuid());
  const std::string shell = pw && pw->pw_shell ? pw->pw_shell : "/bin/bash";
  return std::filesystem::path(shell).filename() == "zsh" ? "~/.zshrc" : "~/.bashrc";
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view trimSpacesAndTabs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::shared_ptr<AgentServer> AgentServer::make(NorlStore& store, Workspace* workspace,
                                               std::shared_ptr<AgentSecretStoring> secrets,
                                               Options options) {
  return std::shared_ptr<AgentServer>(
      new AgentServer(store, workspace, std::move(secrets), std::move(options)));
}

std::shared_ptr<AgentServer> AgentServer::make(NorlStore& store, Workspace* workspace,
                                               std::shared_ptr<AgentSecretStoring> secrets) {
  return make(store, workspace, std::move(secrets), Options{});
}

std::shared_ptr<AgentServer> AgentServer::make(Workspace& workspace,
                                               std::shared_ptr<AgentSecretStoring> secrets,
                                               Options options) {
  return make(workspace.store(), &workspace, std::move(secrets), std::move(options));
}

AgentServer::AgentServer(NorlStore& store, Workspace* workspace,
                         std::shared_ptr<AgentSecretStoring> secrets, Options options)
    : store_(store),
      workspace_(workspace),
      handler_(store, workspace, options.tools, *options.clock),
      secrets_(std::move(secrets)),
      options_(std::move(options)),
      relayPath_(options_.relayPath.value_or(defaultRelayPath())) {}

struct AgentServer::Gate {
  std::mutex mutex;
  std::condition_variable idle;
  int inFlight = 0;
  bool closed = false;

  bool enter() {
    std::lock_guard g(mutex);
    if (closed) return false;
    ++inFlight;
    return true;
  }
  void leave() {
    {
      std::lock_guard g(mutex);
      --inFlight;
    }
    idle.notify_all();
  }
  // Lets no new request in and waits for those inside.
  void closeAndWait() {
    std::unique_lock g(mutex);
    closed = true;
    idle.wait(g, [&] { return inFlight == 0; });
  }
};

AgentServer::~AgentServer() {
  std::shared_ptr<HTTPServer> http;
  {
    std::lock_guard g(lock_);
    http = std::move(http_);
  }
  if (http) http->stop();
}

bool AgentServer::isRunning() const {
  std::lock_guard g(lock_);
  return http_ && http_->isRunning();
}

int64_t AgentServer::port() const {
  {
    std::lock_guard g(lock_);
    if (http_) return http_->port();
  }
  if (options_.port) return *options_.port;
  // No store call under the lock.
  return store_.settings().serverPort;
}

std::string AgentServer::endpoint() const {
  return "http://127.0.0.1:" + std::to_string(port()) + "/mcp";
}

std::optional<std::string> AgentServer::lastError() const {
  std::lock_guard g(lock_);
  return startError_;
}

void AgentServer::start() {
  std::lock_guard serial(startStop_);
  {
    std::lock_guard g(lock_);
    if (http_ && http_->isRunning()) return;
  }
  const int64_t wanted = options_.port ? *options_.port : store_.settings().serverPort;
  const int port = static_cast<int>(std::clamp<int64_t>(wanted, INT_MIN, INT_MAX));
  std::weak_ptr<AgentServer> weak = weak_from_this();
  auto gate = std::make_shared<Gate>();
  HTTPServer::Limits limits = options_.limits;
  // Agents' calls run below the window's thread and the owner's own changes.
  limits.threads = ThreadPriority::background;
  // And in the idle class while the owner types, so their share of the processor is bounded,
  // not only how many calls run at once.
  limits.givesWayTo = options_.ownerFirst ? options_.ownerFirst : &OwnerFirst::shared();
  auto http = std::make_shared<HTTPServer>(
      port,
      [weak, gate](const HTTPRequest& request) {
        auto self = weak.lock();
        if (!self || !gate->enter()) return HTTPResponse::text(503, "Norl is shutting down");
        struct Leave {
          Gate& gate;
          ~Leave() { gate.leave(); }
        } leave{*gate};
        return self->route(request);
      },
      limits,
      // A request that will be refused is refused before its body is read.
      // It reads agent records, so it passes the same gate as the handler.
      [weak, gate](const HTTPRequest& head) -> std::optional<HTTPResponse> {
        auto self = weak.lock();
        if (!self || !gate->enter()) return HTTPResponse::text(503, "Norl is shutting down");
        struct Leave {
          Gate& gate;
          ~Leave() { gate.leave(); }
        } leave{*gate};
        std::optional<AgentRecord> agent;
        return self->refusal(head, agent);
      });
  try {
    if (!options_.port && port == 0) throw HTTPServerError::badPort(port);
    http->start();
  } catch (const HTTPServerError& e) {
    Log::server.error("MCP server did not start on port %ld: %{public}s", wanted, e.what());
    std::string text = std::string("The agent server did not start: ") + e.what();
    if (e.code() == HTTPServerErrorCase::portInUse) {
      // Only a listener of this user's own may be another Norl.
      const relay::SocketTable table =
          options_.sockets ? options_.sockets() : relay::SocketTable::read();
      const std::optional<relay::Listener> found = relay::listener(table, port);
      // Another of the owner's own programs (a collector on the same well-known port) is named,
      // rather than taken for a Norl.
      std::optional<std::string> program;
      if (found && found->uid == ::getuid())
        program =
            options_.holder ? options_.holder(found->inode) : relay::socketHolder(found->inode);
      if (found && found->uid != ::getuid())
        text = "Another user of this computer has a program on port " + std::to_string(wanted) +
               "; choose another port for Norl";
      else if (program && *program != "norl")
        text = "Another program (" + *program + ") is on port " + std::to_string(wanted) +
               "; choose another port for Norl";
      else
        text = "Another Norl is already serving agents on port " + std::to_string(wanted);
    }
    {
      std::lock_guard g(lock_);
      startError_ = text;
    }
    announce();
    throw;
  }
  if (options_.onBound) options_.onBound(http->port());
  std::shared_ptr<HTTPServer> old;
  std::shared_ptr<Gate> oldGate;
  {
    std::lock_guard g(lock_);
    old = std::exchange(http_, http);
    oldGate = std::exchange(gate_, gate);
    startError_.reset();
  }
  if (old) old->stop();
  if (oldGate) oldGate->closeAndWait();
  Log::server.info("MCP server listening on 127.0.0.1:%d", http->port());
  announce();
}

void AgentServer::stop() {
  std::lock_guard serial(startStop_);
  std::shared_ptr<HTTPServer> http;
  std::shared_ptr<Gate> gate;
  {
    std::lock_guard g(lock_);
    http = std::move(http_);
    http_.reset();
    gate = std::move(gate_);
    gate_.reset();
    startError_.reset();
  }
  if (http) http->stop();
  // A request still inside uses the store and the workspace; the owner may drop them after this.
  if (gate) gate->closeAndWait();
  announce();
}

void AgentServer::announce() const {
  if (options_.announcer) options_.announcer->post();
}

HTTPResponse AgentServer::route(const HTTPRequest& request) {
  std::optional<AgentRecord> agent;
  if (std::optional<HTTPResponse> refused = refusal(request, agent)) return *refused;
  touch(*agent);
  std::optional<std::string> reply;
  {
    // While the owner types, only a few agents' calls run at once; the others wait here, holding
    // nothing the window needs.
    OwnerFirst::AgentCall place(options_.ownerFirst ? *options_.ownerFirst : OwnerFirst::shared());
    // The record was read from the store just now, by the token check.
    reply = handler_.handle(request.body, *agent, true);
  }
  HTTPResponse response;
  response.client = agent->id;
  if (!reply) {
    response.status = 202;
    return response;
  }
  response.status = 200;
  response.headers.emplace_back("Content-Type", "application/json");
  response.body = std::move(*reply);
  return response;
}

std::optional<HTTPResponse> AgentServer::refusal(const HTTPRequest& request,
                                                 std::optional<AgentRecord>& agent) const {
  const std::string path = request.path();
  if (path != "/mcp" && path != "/mcp/") return HTTPResponse::text(404, "Not found");
  if (const std::string* origin = request.header("origin"); origin && !isAllowedOrigin(*origin)) {
    Log::server.error("Refused an MCP request from origin %{public}s", *origin);
    return HTTPResponse::text(403, "Origin not allowed");
  }
  if (const std::string* host = request.header("host"); host && !isAllowedHost(*host)) {
    Log::server.error("Refused an MCP request for host %{public}s", *host);
    return HTTPResponse::text(403, "Host not allowed");
  }
  if (request.method != "POST") return HTTPResponse::text(405, "Use POST", {{"Allow", "POST"}});
  try {
    agent = authenticate(request.header("authorization"));
    tokenCheckFailing_.store(false);
  } catch (const StoreError& e) {
    // A store that cannot be read now refuses no token: the agent is told to try again. Logged
    // once for a run of such failures, which come in bursts under load.
    if (!tokenCheckFailing_.exchange(true))
      Log::server.error("Cannot check agents' tokens: %{public}s", e.detail());
    return HTTPResponse::text(503, "Norl could not read its store to check the token. Try again.",
                              {{"Retry-After", "1"}});
  }
  if (!agent)
    return HTTPResponse::text(401, "A valid bearer token is required",
                              {{"WWW-Authenticate", "Bearer realm=\"norl\""}});
  return std::nullopt;
}

std::optional<AgentRecord> AgentServer::authenticate(const std::string* authorization) const {
  if (!authorization) return std::nullopt;
  // Split at the first space, dropping empty pieces: "  Bearer   norl_x" has two.
  std::string_view v = *authorization;
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  const size_t space = v.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = v.substr(0, space);
  std::string_view rest = v.substr(space + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  if (rest.empty() || text::asciiLower(scheme) != "bearer") return std::nullopt;
  const std::string_view token = trimSpacesAndTabs(rest);
  if (!token.starts_with("norl_")) return std::nullopt;
  const std::string hash = Tokens::hash(token);
  const std::shared_ptr<const KnownAgents> known = agentRecords();
  const AgentRecord* found = nullptr;
  for (const AgentRecord& record : known->records) {
    // Every record is compared, in constant time, so timing tells nothing about the hashes.
    if (constantTimeEqual(record.tokenHash, hash) && !found) found = &record;
  }
  if (!found) return std::nullopt;
  return *found;
}

std::shared_ptr<const AgentServer::KnownAgents> AgentServer::agentRecords() const {
  // Taken before the read: a commit landing during it changes the stamp, and the next request
  // reads again. A commit of another program on the store's file changes it as well.
  const std::optional<uint64_t> stamp = store_.changeStamp();
  if (stamp) {
    std::lock_guard g(agentsLock_);
    if (agents_ && agents_->stamp == *stamp) return agents_;
  }
  const uint64_t failedBefore = storeReadFailuresOnThisThread();
  auto fresh = std::make_shared<KnownAgents>(
      KnownAgents{stamp.value_or(0), handler_.agents().all(store_, true)});
  // A read that failed gives no records, which would refuse every token.
  if (storeReadFailuresOnThisThread() != failedBefore)
    throw StoreError::sqlite(lastStoreReadFailureOnThisThread());
  if (stamp) {
    std::lock_guard g(agentsLock_);
    agents_ = fresh;
  }
  return fresh;
}

void AgentServer::touch(const AgentRecord& agent) {
  const Date now = options_.clock->now();
  {
    std::lock_guard g(lock_);
    auto it = lastSeenWrite_.find(agent.id);
    const Date last =
        it != lastSeenWrite_.end() ? it->second : agent.lastSeenAt.value_or(dateFromSeconds(-1e18));
    if (toSeconds(now) - toSeconds(last) < 60) return;
    lastSeenWrite_[agent.id] = now;
  }
  // Off the request: the write connection may be busy with a sync.
  handler_.reads().seen(agent.id, now);
}

bool AgentServer::isAllowedOrigin(std::string_view value) {
  const size_t colon = value.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  const std::string scheme = text::asciiLower(value.substr(0, colon));
  for (char c : scheme)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'))
      return false;
  if (scheme != "http") return false;
  std::string_view rest = value.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos)
    authority.remove_prefix(at + 1);
  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
    if (!port.empty() && port.front() != ':') return false;
  } else if (const size_t c = authority.find(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c);
  }
  if (!port.empty()) {
    port.remove_prefix(1);
    for (char c : port)
      if (c < '0' || c > '9') return false;
  }
  const std::string h = text::asciiLower(host);
  return h == "localhost" || h == "127.0.0.1";
}

bool AgentServer::isAllowedHost(std::string_view value) {
  // Exactly a loopback name, with or without a port: "[::1].evil.example.com" or
  // "localhost:x" name some other host.
  for (std::string_view name : {"localhost", "127.0.0.1", "[::1]"}) {
    if (value.size() < name.size() || !text::iequalsAscii(value.substr(0, name.size()), name))
      continue;
    std::string_view rest = value.substr(name.size());
    if (rest.empty()) return true;
    if (rest.front() != ':') continue;
    rest.remove_prefix(1);
    if (rest.empty() || rest.size() > 5) return false;
    for (char c : rest)
      if (c < '0' || c > '9') return false;
    return true;
  }
  return false;
}

std::pair<AgentRecord, std::string> AgentServer::createAgent(const std::string& name,
                                                             AgentClient client, AgentLevel level) {
  const std::string token = Tokens::make(clientCode(client));
  AgentRecord record(newId(), name, client, level, Tokens::hash(token), false, *options_.clock);
  store_.save(record);  // a failure throws before the token is kept anywhere
  secrets_->set(token, Keychain::agentToken(record.id));
  return {record, token};
}

void AgentServer::revokeAgent(const std::string& agentId) {
  if (!store_.get<AgentRecord>(agentId)) throw WorkspaceError::notFound("agent " + agentId);
  store_.remove<AgentRecord>(agentId);
  secrets_->remove(Keychain::agentToken(agentId));
}

std::optional<std::string> AgentServer::token(const std::string& agentId) {
  return secrets_->get(Keychain::agentToken(agentId));
}

std::string AgentServer::connectSnippet(AgentClient client, const std::string& token) {
  const std::string url = endpoint();
  switch (client) {
    case AgentClient::claudeCode:
      return "claude mcp add --transport http --scope user norl " + url +
             " --header \"Authorization: Bearer " + token + "\"";
    case AgentClient::codex:
      return "# ~/.codex/config.toml\n[mcp_servers.norl]\nurl = \"" + url +
             "\"\nbearer_token_env_var = \"NORL_TOKEN\"\n\n# In " + shellStartFile() +
             ", so Codex can read the token:\nexport NORL_TOKEN=\"" + token + "\"";
    case AgentClient::claudeDesktop: {
      const std::string first = "// ~/.config/Claude/claude_desktop_config.json\n";
      const JSONValue config = JSONValue::object(
          {{"mcpServers",
            JSONValue::object(
                {{"norl",
                  JSONValue::object({{"command", relayPath_},
                                     {"env", JSONValue::object({{"NORL_TOKEN", token},
                                                                {"NORL_URL", url}})}})}})}});
      const auto text = config.encodedPretty();
      return text ? first + *text : first;
    }
    case AgentClient::other:
      return "URL: " + url + "\nHeader: Authorization: Bearer " + token +
             "\nTransport: Streamable HTTP";
  }
  return {};
}

}  // namespace norl
