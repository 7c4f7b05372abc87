#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane {

// How long a request may take to connect, and in all.
struct HttpLimits {
  std::chrono::milliseconds connect;
  std::chrono::milliseconds total;
};

struct HttpReply {
  enum class Outcome { received, timed_out, failed };
  Outcome outcome = Outcome::failed;
  std::string failure; // one line saying what went wrong, unless received
  // Timed out before the host's name was resolved: `failure` names the host.
  bool unresolved = false;
  long status = 0;
  // The reply's Retry-After and Date headers as they stand, when it has them:
  // what they mean is read apart (replies::read_retry_after).
  std::optional<std::string> retry_after;
  std::optional<std::string> date;
  // Cut short by a stop request held back meanwhile (stop_wait): its signal.
  std::optional<int> stopped_by;
  std::string body;
};

using HttpFields = std::vector<std::pair<std::string, std::string>>;

// One HTTPS connection cache over libcurl: certificates always verified,
// HTTPS only, redirects never followed, replies capped in size. Requests are
// synchronous; consecutive ones to the same host reuse the connection. A stop
// request that a DeferredSignals holds back ends a request within a second.
class HttpSession {
public:
  static constexpr std::size_t max_body_bytes = 4 << 20;

  // `ca_file`, when given, is trusted in place of the system's store.
  explicit HttpSession(std::optional<std::filesystem::path> ca_file);
  ~HttpSession();
  HttpSession(const HttpSession&) = delete;
  HttpSession& operator=(const HttpSession&) = delete;

  // Header values holding CR or LF are refused (std::runtime_error): nothing
  // is sent.
  HttpReply get(const std::string& url, const HttpFields& headers, HttpLimits limits);
  // POSTs `fields` URL-encoded, in order.
  HttpReply post_form(const std::string& url, const HttpFields& fields, HttpLimits limits);

  // Percent-encodes everything but A-Z a-z 0-9 - . _ ~
  std::string escape(std::string_view text) const;

private:
  struct Handle;
  HttpReply perform(const std::string& url, const HttpFields& headers, const std::string* form,
                    HttpLimits limits);
  // Of the last request, which ended with libcurl's `result` (a CURLcode).
  bool connected() const;
  bool resolved(const std::string& url) const;
  std::string failure(int result, const std::string& url) const;

  std::optional<std::filesystem::path> ca_file;
  std::unique_ptr<Handle> handle; // heap-held: curl keeps pointers into it
};

} // namespace quorvane
