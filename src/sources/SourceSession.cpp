/*
 * Carries out each HTTP request as a blocking call on the caller's thread, with a libcurl easy
 * handle of its own. perform() takes a slot for the host, lets the callbacks fill a Transfer, and
 * then turns flags, result code and status into an answer or an exception. Handles share name
 * lookups, connections and TLS sessions through Shared, while the slot counts live in busyHosts_
 * under hostsMutex_.
 */
#include "sources/SourceSession.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>

#include "core/util/Text.h"
#include "core/util/WebAddress.h"

namespace norl {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (text::iequalsAscii(key, name)) return value;
  return std::nullopt;
}

namespace {

// libcurl keeps only a pointer to the list, so it must outlive curl_easy_perform. The destructor
// frees it when perform() throws, too.
struct HeaderList {
  curl_slist* list = nullptr;
  void add(const std::string& line) { list = curl_slist_append(list, line.c_str()); }
  ~HeaderList() { curl_slist_free_all(list); }
};

// State of one perform() call, which the callbacks reach through their void pointer. The flags
// record why a callback ended the transfer: libcurl reports the same write error whether the body
// was too large or complete.
struct Transfer {
  HttpResponse response;
  std::stop_token stop;
  bool cancelled = false;
  size_t limit = 0;
  bool tooLarge = false;
  const std::function<bool(const HttpResponse&)>* complete = nullptr;
  CURL* curl = nullptr;
  bool completed = false;
};

// libcurl hands over the bytes after content decoding, so the limit holds for a gzip bomb too.
size_t onBody(char* data, size_t size, size_t count, void* target) {
  auto* transfer = static_cast<Transfer*>(target);
  const size_t n = size * count;
  // The body never grows past the limit, so this unsigned subtraction cannot wrap. With a limit of
  // 10 and 7 bytes held, a piece of 3 is taken and a piece of 4 is dropped whole.
  if (n > transfer->limit - transfer->response.body.size()) {
    transfer->tooLarge = true;
    return 0;  // ends the transfer
  }
  transfer->response.body.append(data, n);
  if (*transfer->complete) {
    // perform() sets the status only after the transfer, so it is filled in here for the caller's
    // test, which also sees the piece just appended.
    long status = 0;
    curl_easy_getinfo(transfer->curl, CURLINFO_RESPONSE_CODE, &status);
    transfer->response.status = static_cast<int>(status);
    if ((*transfer->complete)(transfer->response)) {
      transfer->completed = true;
      return 0;  // the caller has what it waited for: stop reading
    }
  }
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* target) {
  auto& headers = static_cast<Transfer*>(target)->response.headers;
  std::string_view line(data, size * count);
  // Each new status line (after a redirect or an interim answer) starts a new header block.
  if (line.starts_with("HTTP/")) {
    headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    // Splitting at the first colon keeps later ones in the value, such as those of a time. The
    // blank line that ends a block has no colon and is skipped.
    headers.emplace_back(std::string(text::trimAscii(line.substr(0, colon))),
                         std::string(text::trimAscii(line.substr(colon + 1))));
  }
  return size * count;
}

int onProgress(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(target);
  // libcurl also calls this while no data moves, so a stop is noticed during a silent wait. The
  // flag lets perform() tell this abort from a transport failure.
  if (!transfer->stop.stop_requested()) return 0;
  transfer->cancelled = true;
  return 1;
}

std::string describe(CURLcode code, const char* errorText) {
  switch (code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "The request timed out.";
    case CURLE_COULDNT_RESOLVE_HOST:
      return "A server with the specified hostname could not be found.";
    case CURLE_COULDNT_CONNECT:
      return "Could not connect to the server.";
    default:
      return errorText[0] != '\0' ? std::string(errorText) : std::string(curl_easy_strerror(code));
  }
}

// Gives the key for the host slots. An https URL for host Example without a port gives
// "example:443", the same as one that spells the port out. URLs that do not parse share the empty
// key, and so one set of slots.
std::string hostOf(const std::string& url) {
  std::string host;
  CURLU* parts = curl_url();
  if (curl_url_set(parts, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* h = nullptr;
    char* p = nullptr;
    if (curl_url_get(parts, CURLUPART_HOST, &h, 0) == CURLUE_OK) host = h;
    if (curl_url_get(parts, CURLUPART_PORT, &p, CURLU_DEFAULT_PORT) == CURLUE_OK)
      host += ":" + std::string(p);
    curl_free(h);
    curl_free(p);
  }
  curl_url_cleanup(parts);
  return text::asciiLower(host);
}

}  // namespace

// Connections and name lookups are shared between the easy handles of the session.
struct SourceSession::Shared {
  CURLSH* share = nullptr;
  // One mutex per kind of shared data, indexed by curl_lock_data. They outlive the destructor's
  // body, where curl_share_cleanup may still call the lock functions.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;

  Shared() {
    // Global setup must come before other use of libcurl and runs once, however many sessions are
    // made.
    static std::once_flag ready;
    std::call_once(ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    // The callbacks get this address back, so a Shared must not move; the session holds it by
    // unique_ptr.
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Shared() { curl_share_cleanup(share); }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->locks[static_cast<size_t>(data)].unlock();
  }
};

// Holds one of the host's request slots while it lives.
class SourceSession::HostSlot {
 public:
  HostSlot(SourceSession& session, std::string host) : session_(session), host_(std::move(host)) {
    // With four requests running to a host, the fifth blocks here until one ends. The lookup in
    // the predicate creates a zero count for a host that has no entry, including one just erased
    // by a finishing request.
    std::unique_lock lock(session_.hostsMutex_);
    session_.hostsChanged_.wait(
        lock, [&] { return session_.busyHosts_[host_] < kMaxConnectionsPerHost; });
    ++session_.busyHosts_[host_];
  }
  ~HostSlot() {
    {
      std::lock_guard lock(session_.hostsMutex_);
      if (--session_.busyHosts_[host_] == 0) session_.busyHosts_.erase(host_);
    }
    // One condition variable serves every host, so waking a single waiter could pick one whose
    // host is still full.
    session_.hostsChanged_.notify_all();
  }

 private:
  SourceSession& session_;
  std::string host_;
};

SourceSession::SourceSession() : shared_(std::make_unique<Shared>()) {}
// Defined here because unique_ptr needs Shared to be a complete type to delete it.
SourceSession::~SourceSession() = default;

std::shared_ptr<SourceSession> SourceSession::shared() {
  static const std::shared_ptr<SourceSession> session = std::make_shared<SourceSession>();
  return session;
}

HttpResponse SourceSession::perform(const HttpRequest& request, std::stop_token stop) {
  if (stop.stop_requested()) throw Cancelled();
  // Declared before the other locals, so the slot is given back last, on a return and on a throw
  // alike.
  HostSlot slot(*this, hostOf(request.url));

  Transfer transfer;
  transfer.stop = stop;
  transfer.limit = request.maxBytes;
  transfer.complete = &request.complete;
  HeaderList headers;
  for (const auto& [name, value] : request.headers) headers.add(name + ": " + value);
  headers.add("Expect:");  // no 100-continue round trip

  CURL* curl = curl_easy_init();
  if (!curl) throw TransportError(CURLE_FAILED_INIT, "The request could not be started.");
  transfer.curl = curl;
  char errorText[CURL_ERROR_SIZE] = {};
  // A timeout of 0 becomes 30 s, 2.5 is sent as 2500 ms, and 5000 is cut to an hour.
  const double timeout = request.timeout > 0 ? std::min(request.timeout, 3600.0) : kRequestTimeout;
  curl_easy_setopt(curl, CURLOPT_SHARE, shared_->share);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // No request follows a redirect: one would carry the token or the form to wherever it points,
  // and an address checked before sending would no longer be the one answering.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // A declared length over the limit is refused before any of the body is read.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout * 1000));
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  if (request.method == "GET") {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  } else {
    // This changes only the method's name; POSTFIELDS attaches the body. A DELETE without a body
    // skips it, while an empty POST still sends one of length zero.
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
        request.method == "PATCH") {
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      // libcurl does not copy these bytes, so request.body must stay unchanged until the transfer
      // ends. The explicit size keeps zero bytes inside the body.
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.c_str());
    }
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  // libcurl calls onProgress only with this set to 0; without it a stop would not end a running
  // transfer.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorText);

  const CURLcode code = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  std::string redirect;
  if (status >= 300 && status <= 399 && status != 304) {
    char* target = nullptr;
    // The target string belongs to the handle, so the origin is taken before the cleanup below.
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target);
    redirect = web::originOf(target);
  }
  curl_easy_cleanup(curl);
  // A callback that ends the transfer also leaves an error code, so the flags come first;
  // otherwise a cancelled or oversized transfer would surface as a TransportError.
  if (transfer.cancelled) throw Cancelled();
  if (transfer.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
    throw AnswerRefused("The answer was larger than " + web::megabytes(request.maxBytes) + ".");
  // libcurl's word for a header line over its limit: the answer's fault, not this computer's.
  if (code == CURLE_OUT_OF_MEMORY) throw AnswerRefused("The server's answer was too large.");
  // A completed transfer ends in a write error because onBody returned 0, yet its partial body is
  // the wanted answer.
  if (code != CURLE_OK && !transfer.completed)
    throw TransportError(code, describe(code, errorText));
  if (!redirect.empty())
    throw AnswerRefused("The server redirected the request to " + redirect + ".");
  transfer.response.status = static_cast<int>(status);
  return std::move(transfer.response);
}

}  // namespace norl
