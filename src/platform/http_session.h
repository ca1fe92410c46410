#pragma once

// Opening HTTP URLs (http:// and https://) over libcurl.
//
// Each open() makes one request and returns once the final response's status
// line and header fields have arrived; the body is then read from the returned
// HttpResponse. Redirects are followed (up to 10). User name and password
// written into the URL (http://user:password@host/...) answer Basic and Digest
// challenges. Every request sends and records cookies through the process-wide
// CookieStore. Proxies come from the usual proxy environment variables.
//
// Thread-safety: every member may be called from any thread at the same time;
// each open() is independent of the others.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "vistel/platform/http_cancel.h"
#include "vistel/platform/http_response.h"
#include "vistel/platform/http_types.h"

namespace vistel {

class HttpSession {
 public:
  static constexpr std::uint32_t kDefaultTimeoutMs = 60000;

  HttpSession() = default;

  // Longest wait for the TCP (and TLS) connection; 0 is taken as 1 ms.
  void setConnectTimeout(std::uint32_t ms);
  std::uint32_t connectTimeout() const;

  // Longest wait, once connected, for the whole response header of a request,
  // and for the next byte in every read; 0 is taken as 1 ms.
  void setReceiveTimeout(std::uint32_t ms);
  std::uint32_t receiveTimeout() const;

  // Requests `url` with GET. Returns the response once its header has arrived,
  // whatever its status (a 404 is a response too), owned by the caller; or null
  // with the reason in `*error` (when `error` is not null). Blocks the calling
  // thread for at most the connect time-out plus the receive time-out per
  // request made (redirects and authentication make more than one). Header
  // fields beyond 64 KiB are dropped; more than 256 KiB of header fails (Protocol).
  // With `cancel` (owned by the caller, alive until open returns), cancelling
  // it from another thread ends the wait early with null and Aborted.
  [[nodiscard]] std::unique_ptr<HttpResponse> open(std::string_view url,
                                                   HttpOpenFlags flags = HttpOpenFlags::None,
                                                   HttpError* error = nullptr,
                                                   HttpCancel* cancel = nullptr) const;

 private:
  std::atomic<std::uint32_t> connectTimeoutMs_{kDefaultTimeoutMs};
  std::atomic<std::uint32_t> receiveTimeoutMs_{kDefaultTimeoutMs};
};

}  // namespace vistel
