#include "relay/HttpClient.h"

#include <curl/curl.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>

namespace norl::relay {
namespace {

struct Received {
  std::string body;
  bool tooLarge = false;
};

size_t collect(char* data, size_t size, size_t count, void* target) {
  auto& received = *static_cast<Received*>(target);
  const size_t n = size * count;
  if (received.body.size() + n > kMaxAnswerBytes) {
    received.tooLarge = true;
    return 0;  // ends the transfer
  }
  received.body.append(data, n);
  return n;
}

struct HeaderList {
  curl_slist* list = nullptr;
  void add(const std::string& header) { list = curl_slist_append(list, header.c_str()); }
  ~HeaderList() { curl_slist_free_all(list); }
};

using SteadyClock = std::chrono::steady_clock;

// Idle detection of our own: libcurl's low-speed check averages over a window of several seconds,
// so a fast upload followed by silence would hold the wait well past the idle time.
struct Idle {
  std::chrono::seconds limit{60};
  SteadyClock::time_point lastMove;
  curl_off_t down = 0, up = 0;
  bool expired = false;
  std::function<bool()> clientGone;
  bool gone = false;

  void restart() {
    lastMove = SteadyClock::now();
    down = up = 0;
    expired = false;
    gone = false;
  }
};

int watchIdle(void* target, curl_off_t, curl_off_t downNow, curl_off_t, curl_off_t upNow) {
  auto& idle = *static_cast<Idle*>(target);
  // No one is left to read the answer: the wait ends now, not at the time-out.
  if (idle.clientGone && idle.clientGone()) {
    idle.gone = true;
    return 1;
  }
  const auto now = SteadyClock::now();
  if (downNow != idle.down || upNow != idle.up) {
    idle.down = downNow;
    idle.up = upNow;
    idle.lastMove = now;
    return 0;
  }
  if (now - idle.lastMove < idle.limit) return 0;
  idle.expired = true;
  return 1;  // aborts the transfer
}

}  // namespace

struct HttpClient::State {
  CURL* curl = nullptr;
  HeaderList headers;
  Log log;
  Sockets sockets;
  Received received;
  Idle idle;
  std::optional<std::string> foreign;  // why the listener was refused
  HttpClient::Failure failure = HttpClient::Failure::unreachable;
  char errorText[CURL_ERROR_SIZE] = {};
};

namespace {

// Called once the connection is made, before anything is sent: the listener on this computer
// must belong to this user, or another user who took the port first would get the token.
int checkListener(void* target, char* serverIp, char* ownIp, int serverPort, int ownPort) {
  auto& state = *static_cast<HttpClient::State*>(target);
  const SocketTable table = state.sockets ? state.sockets() : SocketTable::read();
  // The listener's end of this connection: its own end is the server's address.
  const std::optional<uid_t> owner = connectionOwner(table, serverIp, serverPort, ownIp, ownPort);
  if (owner && *owner == ::getuid()) return CURL_PREREQFUNC_OK;
  const std::string where = std::string(serverIp) + ":" + std::to_string(serverPort);
  state.foreign = owner ? "the listener at " + where + " belongs to user " +
                              std::to_string(*owner) + ", not to this one; the token was not sent"
                        : "the owner of the listener at " + where +
                              " cannot be read; the token was not sent";
  return CURL_PREREQFUNC_ABORT;
}

}  // namespace

HttpClient::HttpClient(const Endpoint& endpoint, std::string token, Timeouts timeouts, Log log,
                       Sockets sockets)
    : state_(std::make_unique<State>()) {
  state_->sockets = std::move(sockets);
  static std::once_flag curlReady;
  std::call_once(curlReady, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  state_->log = std::move(log);
  state_->headers.add("Content-Type: application/json");
  state_->headers.add("Accept: application/json, text/event-stream");
  if (!token.empty()) state_->headers.add("Authorization: Bearer " + token);
  state_->headers.add("Expect:");  // no 100-continue round trip for larger bodies

  CURL* curl = state_->curl = curl_easy_init();
  if (!curl) return;
  curl_easy_setopt(curl, CURLOPT_CURLU, endpoint.url());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // The agent server listens on this computer: a proxy from the environment must not see the token.
  if (endpoint.isLoopbackHttp()) {
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &checkListener);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, state_.get());
  }
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, state_->headers.list);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(timeouts.connect.count()));
  state_->idle.limit = timeouts.idle;
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &watchIdle);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &state_->idle);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeouts.total.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &state_->received);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, state_->errorText);
}

void HttpClient::setClientGone(std::function<bool()> gone) {
  state_->idle.clientGone = std::move(gone);
}

HttpClient::Failure HttpClient::lastFailure() const {
  return state_->failure;
}

HttpClient::~HttpClient() {
  if (state_->curl) curl_easy_cleanup(state_->curl);
}

std::optional<HttpAnswer> HttpClient::post(std::string_view body) {
  CURL* curl = state_->curl;
  if (!curl) {
    state_->log("request failed: the HTTP client could not be set up");
    return std::nullopt;
  }
  state_->received = Received{};
  state_->errorText[0] = '\0';
  state_->foreign.reset();
  state_->idle.restart();
  state_->failure = Failure::unreachable;
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());

  const CURLcode code = curl_easy_perform(curl);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
  if (state_->received.tooLarge) {
    HttpAnswer answer;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    answer.tooLarge = true;
    state_->received = Received{};
    return answer;
  }
  if (state_->foreign) {
    state_->log("request failed: " + *state_->foreign);
    HttpAnswer answer;
    answer.notOwners = true;
    return answer;
  }
  if (code != CURLE_OK) {
    if (state_->idle.gone) {
      state_->failure = Failure::clientGone;
      state_->log("the client went away; the request was dropped");
      return std::nullopt;
    }
    if (state_->idle.expired || code == CURLE_OPERATION_TIMEDOUT)
      state_->failure = Failure::timedOut;
    const std::string why = state_->idle.expired   ? std::string("The request timed out.")
                            : state_->errorText[0] ? std::string(state_->errorText)
                                                   : std::string(curl_easy_strerror(code));
    state_->log("request failed: " + why);
    return std::nullopt;
  }
  HttpAnswer answer;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  if (answer.status <= 0) return std::nullopt;  // not an HTTP answer
  char* contentType = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &contentType) == CURLE_OK && contentType) {
    answer.contentType = contentType;
  }
  answer.body = std::move(state_->received.body);
  state_->received = Received{};
  return answer;
}

}  // namespace norl::relay
