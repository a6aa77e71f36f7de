#include "providers/google/HttpSession.h"

#include <curl/curl.h>

#include <array>
#include <cstring>

#include "core/util/Text.h"
#include "core/util/WebAddress.h"
#include "providers/imap/NetSocket.h"

namespace norl::google {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (text::iequalsAscii(k, name)) return v;
  return std::nullopt;
}

namespace {

struct GlobalInit {
  GlobalInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

void ensureGlobalInit() {
  static GlobalInit once;
  (void)once;
}

struct Body {
  std::string bytes;
  size_t limit = 0;
  bool tooLarge = false;
  std::stop_token stop;
  bool cancelled = false;
};

// libcurl calls this often while bytes move and about once a second while none do.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* body = static_cast<Body*>(user);
  if (!body->stop.stop_requested()) return 0;
  body->cancelled = true;
  return 1;  // ends the transfer
}

// libcurl hands over the bytes after content decoding, so the limit holds for a gzip bomb too.
size_t writeBody(char* data, size_t size, size_t count, void* user) {
  auto* body = static_cast<Body*>(user);
  const size_t n = size * count;
  if (n > body->limit - body->bytes.size()) {
    body->tooLarge = true;
    return 0;  // ends the transfer
  }
  body->bytes.append(data, n);
  return n;
}

size_t writeHeader(char* data, size_t size, size_t count, void* user) {
  auto* response = static_cast<HttpResponse*>(user);
  std::string_view line(data, size * count);
  // A new status line (after a redirect or a 100 Continue) starts a new set of headers.
  if (line.starts_with("HTTP/")) {
    response->headers.clear();
    return size * count;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    response->headers.emplace_back(std::string(text::trimAscii(line.substr(0, colon))),
                                   std::string(text::trimAscii(line.substr(colon + 1))));
  }
  return size * count;
}

}  // namespace

// Connections, DNS answers and TLS sessions are shared between the easy handles; the share needs
// a lock per kind of data when handles run on several threads. Idle easy handles are kept for
// reuse instead of being made per call.
struct HttpSession::Share {
  CURLSH* handle = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex poolMutex;
  std::vector<CURL*> idle;

  Share() {
    ensureGlobalInit();
    handle = curl_share_init();
    curl_share_setopt(handle, CURLSHOPT_LOCKFUNC, &lock);
    curl_share_setopt(handle, CURLSHOPT_UNLOCKFUNC, &unlock);
    curl_share_setopt(handle, CURLSHOPT_USERDATA, this);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(handle, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
  }
  ~Share() {
    for (CURL* c : idle) curl_easy_cleanup(c);
    curl_share_cleanup(handle);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Share*>(user)->locks[static_cast<size_t>(data)].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Share*>(user)->locks[static_cast<size_t>(data)].unlock();
  }

  CURL* take() {
    {
      std::lock_guard guard(poolMutex);
      if (!idle.empty()) {
        CURL* c = idle.back();
        idle.pop_back();
        curl_easy_reset(c);
        return c;
      }
    }
    return curl_easy_init();
  }
  void give(CURL* c) {
    std::lock_guard guard(poolMutex);
    if (idle.size() < 16) {
      idle.push_back(c);
      return;
    }
    curl_easy_cleanup(c);
  }
};

HttpSession::HttpSession() : share_(std::make_unique<Share>()) {}
HttpSession::~HttpSession() = default;

std::shared_ptr<HttpSession> HttpSession::shared() {
  static std::shared_ptr<HttpSession> session = std::make_shared<HttpSession>();
  return session;
}

HttpResponse HttpSession::perform(const HttpRequest& request, std::stop_token stop) {
  if (!stop.stop_possible()) stop = StopScope::current();
  if (stop.stop_requested()) throw HttpCancelled();
  CURL* curl = share_->take();
  if (!curl) throw HttpTransportError("Cannot start a network request");
  struct Return {
    Share* share;
    CURL* curl;
    curl_slist* headers = nullptr;
    ~Return() {
      curl_slist_free_all(headers);
      share->give(curl);
    }
  } back{share_.get(), curl};

  HttpResponse response;
  Body body;
  body.limit = request.maxBytes;
  body.stop = stop;
  std::array<char, CURL_ERROR_SIZE> error{};
  const auto ms = static_cast<long>(request.timeout * 1000);
  curl_easy_setopt(curl, CURLOPT_SHARE, share_->handle);
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // API and token requests follow no redirect: one would carry the bearer token or the form's
  // refresh token to wherever it points.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, ms);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, std::min(ms, 30000L));
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error.data());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &writeBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // A declared length over the limit is refused before any of the body is read.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.maxBytes));
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &writeHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response);
  if (body.stop.stop_possible()) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &onProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &body);
  }
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  if (request.freshConnection) curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
  if (request.body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body->size()));
  } else if (request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
    // An empty body still says Content-Length: 0, which Google requires, but carries no type.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    back.headers = curl_slist_append(back.headers, "Content-Type:");
  }
  for (const auto& [name, value] : request.headers)
    back.headers = curl_slist_append(back.headers, (name + ": " + value).c_str());
  // Large bodies go out without waiting for a 100 Continue.
  back.headers = curl_slist_append(back.headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, back.headers);

  const CURLcode code = curl_easy_perform(curl);
  if (body.cancelled) throw HttpCancelled();
  if (body.tooLarge || code == CURLE_FILESIZE_EXCEEDED)
    throw HttpAnswerRefused("The answer was larger than " + web::megabytes(request.maxBytes) + ".");
  // libcurl's word for a header line over its limit: the answer's fault, not this computer's.
  if (code == CURLE_OUT_OF_MEMORY) throw HttpAnswerRefused("The server's answer was too large.");
  if (code != CURLE_OK) {
    const std::string detail = error[0] ? std::string(error.data()) : curl_easy_strerror(code);
    long requestBytes = 0;
    curl_easy_getinfo(curl, CURLINFO_REQUEST_SIZE, &requestBytes);
    if (code == CURLE_PEER_FAILED_VERIFICATION)
      throw HttpUntrusted(
          imap::NetSocket::untrustedServerText(web::originOf(request.url.c_str()), detail));
    const bool broke = code == CURLE_GOT_NOTHING || code == CURLE_RECV_ERROR ||
                       code == CURLE_SEND_ERROR || code == CURLE_PARTIAL_FILE;
    throw HttpTransportError(detail, requestBytes > 0, requestBytes > 0 && broke);
  }
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  if (response.status >= 300 && response.status <= 399 && response.status != 304) {
    char* target = nullptr;
    curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &target);
    throw HttpAnswerRefused("The server redirected the request to " + web::originOf(target) + ".");
  }
  response.body = std::move(body.bytes);
  return response;
}

}  // namespace norl::google
