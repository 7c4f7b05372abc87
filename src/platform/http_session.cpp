#include "platform/http_session.h"

#include "util/stop_wait.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <curl/curl.h>
#include <dlfcn.h>
#include <openssl/x509_vfy.h>
#include <stdexcept>

namespace quorvane {
namespace {

// libcurl's functions, reachable only through libcurl(). The library is
// loaded with the first session rather than at start: a run that never asks
// the platform (above all the student's side of the login set-up, which
// starts with every desktop session) does not pay for the two dozen libraries
// it brings. Once loaded, it stays until the process ends.
//
// The binary does not link libcurl, so nothing else can call into it, and no
// LibCurl exists before the global set-up has run. That set-up is taken
// thread-safe or not at all: whatever threads the process has by then (the
// dialog toolkit starts its own), it needs no place in the order of start-up.
// A libcurl that cannot leave a name look-up behind (see perform()) is not
// taken either.
class LibCurl {
public:
  decltype(&curl_easy_init) easy_init;
  decltype(&curl_easy_cleanup) easy_cleanup;
  decltype(&curl_easy_reset) easy_reset;
  decltype(&curl_easy_setopt) easy_setopt;
  decltype(&curl_easy_perform) easy_perform;
  decltype(&curl_easy_getinfo) easy_getinfo;
  decltype(&curl_easy_strerror) easy_strerror;
  decltype(&curl_easy_escape) easy_escape;
  decltype(&curl_free) free;
  decltype(&curl_slist_append) slist_append;
  decltype(&curl_slist_free_all) slist_free_all;

  LibCurl(const LibCurl&) = delete;
  LibCurl& operator=(const LibCurl&) = delete;

private:
  friend const LibCurl& libcurl();
  explicit LibCurl(void* library);
};

template <typename Function> Function symbol(void* library, const char* name) {
  void* found = dlsym(library, name);
  if (!found) throw std::runtime_error(std::string("libcurl lacks ") + name);
  return reinterpret_cast<Function>(found);
}

LibCurl::LibCurl(void* library)
    : easy_init(symbol<decltype(easy_init)>(library, "curl_easy_init")),
      easy_cleanup(symbol<decltype(easy_cleanup)>(library, "curl_easy_cleanup")),
      easy_reset(symbol<decltype(easy_reset)>(library, "curl_easy_reset")),
      easy_setopt(symbol<decltype(easy_setopt)>(library, "curl_easy_setopt")),
      easy_perform(symbol<decltype(easy_perform)>(library, "curl_easy_perform")),
      easy_getinfo(symbol<decltype(easy_getinfo)>(library, "curl_easy_getinfo")),
      easy_strerror(symbol<decltype(easy_strerror)>(library, "curl_easy_strerror")),
      easy_escape(symbol<decltype(easy_escape)>(library, "curl_easy_escape")),
      free(symbol<decltype(free)>(library, "curl_free")),
      slist_append(symbol<decltype(slist_append)>(library, "curl_slist_append")),
      slist_free_all(symbol<decltype(slist_free_all)>(library, "curl_slist_free_all")) {
  // CURLOPT_QUICK_EXIT, which every request sets, came with 7.87. Since 7.84
  // a libcurl built with thread support says so in the THREADSAFE bit, and its
  // global set-up is then thread-safe. Without it, the set-up would have to
  // run before any other thread starts, which a loader cannot promise.
  constexpr unsigned needed = 0x075700; // 7.87.0
  const auto version_info = symbol<decltype(&curl_version_info)>(library, "curl_version_info");
  const curl_version_info_data* version = version_info(CURLVERSION_NOW);
  if (version->version_num < needed || !(version->features & CURL_VERSION_THREADSAFE)) {
    throw std::runtime_error(std::string("libcurl ") + version->version +
                             " cannot be used: libcurl " + std::to_string(needed >> 16) + "." +
                             std::to_string((needed >> 8) & 0xff) +
                             " or later, built with thread support, is needed");
  }
  const auto global_init = symbol<decltype(&curl_global_init)>(library, "curl_global_init");
  if (CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
    throw std::runtime_error(std::string("cannot start libcurl: ") + easy_strerror(code));
  }
}

const LibCurl& libcurl() {
  static const LibCurl loaded = [] {
    void* library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (!library) throw std::runtime_error(std::string("cannot load libcurl: ") + dlerror());
    return LibCurl(library);
  }();
  return loaded;
}

struct EasyCleanup {
  void operator()(CURL* curl) const { libcurl().easy_cleanup(curl); }
};
struct SlistCleanup {
  void operator()(curl_slist* list) const { libcurl().slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistCleanup>;

// "host[:port]" of an https:// address.
std::string authority(std::string_view url) {
  url.remove_prefix(std::min(url.find("://") + 3, url.size()));
  return std::string(url.substr(0, url.find_first_of("/?#")));
}

// The host of an https:// address: its authority without a port.
std::string host(std::string_view url) {
  std::string name = authority(url);
  name.erase(0, name.rfind('@') + 1);
  if (name.starts_with('[')) return name.substr(0, name.find(']') + 1);
  return name.substr(0, name.find(':'));
}

// Whether `name` is an address rather than a name to look up.
bool is_address(const std::string& name) {
  in_addr v4{};
  return name.starts_with('[') || inet_pton(AF_INET, name.c_str(), &v4) == 1;
}

// Whether libcurl may go through a proxy named in the environment for an
// https:// address. Its host is then the name being looked up, not ours.
bool proxy_in_environment() {
  for (const char* variable : {"https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(variable);
    if (value && *value) return true;
  }
  return false;
}

} // namespace

struct HttpSession::Handle {
  std::unique_ptr<CURL, EasyCleanup> curl;
  char error[CURL_ERROR_SIZE] = {};
  std::string body;
  bool too_large = false;
  bool in_header = false; // between a status line and the empty line after its header
  bool replying = false;  // a status line came
  // Of the last reply's header (a 100 Continue's are dropped).
  std::optional<std::string> retry_after;
  std::optional<std::string> date;

  static std::size_t write_body(char* data, std::size_t, std::size_t size, void* self_) {
    auto* self = static_cast<Handle*>(self_);
    if (self->body.size() + size > max_body_bytes) {
      self->too_large = true;
      return 0; // aborts the transfer
    }
    self->body.append(data, size);
    return size;
  }

  static std::size_t read_header(char* data, std::size_t, std::size_t size, void* self_) {
    auto* self = static_cast<Handle*>(self_);
    const std::string_view line(data, size);
    if (line.starts_with("HTTP/")) {
      self->in_header = true;
      self->replying = true;
      self->retry_after.reset();
      self->date.reset();
    }
    keep_field(line, "retry-after:", self->retry_after);
    keep_field(line, "date:", self->date);
    if (line == "\r\n" || line == "\n") self->in_header = false;
    return size;
  }

  // The value of `line` when it is the field `name` (lower case, colon
  // included), without its blanks and line end.
  static void keep_field(std::string_view line, std::string_view name,
                         std::optional<std::string>& value) {
    if (line.size() < name.size()) return;
    for (std::size_t i = 0; i < name.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) return;
    }
    line.remove_prefix(name.size());
    const auto first = line.find_first_not_of(" \t");
    const auto last = line.find_last_not_of(" \t\r\n");
    value = first == std::string_view::npos || last < first
                ? std::string()
                : std::string(line.substr(first, last - first + 1));
  }

  // Called by libcurl at least once a second while a request lasts, name
  // look-up and connection included: a held-back stop request ends it.
  static int check_stop(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return stop_wait::stop_requested() ? 1 : 0;
  }

  template <typename T> void set(CURLoption option, T value) {
    if (CURLcode code = libcurl().easy_setopt(curl.get(), option, value); code != CURLE_OK) {
      throw std::runtime_error(std::string("cannot set up the HTTPS request: ") +
                               libcurl().easy_strerror(code));
    }
  }
};

HttpSession::HttpSession(std::optional<std::filesystem::path> ca_file_)
    : ca_file(std::move(ca_file_)), handle(std::make_unique<Handle>()) {
  handle->curl.reset(libcurl().easy_init());
  if (!handle->curl) throw std::runtime_error("cannot create an HTTPS session");
}

HttpSession::~HttpSession() = default;

HttpReply HttpSession::get(const std::string& url, const HttpFields& headers, HttpLimits limits) {
  return perform(url, headers, nullptr, limits);
}

HttpReply HttpSession::post_form(const std::string& url, const HttpFields& fields,
                                 HttpLimits limits) {
  std::string form;
  for (const auto& [name, value] : fields) {
    if (!form.empty()) form += '&';
    form += escape(name) + '=' + escape(value);
  }
  return perform(url, {}, &form, limits);
}

std::string HttpSession::escape(std::string_view text) const {
  std::unique_ptr<char, decltype(&curl_free)> escaped(
      libcurl().easy_escape(handle->curl.get(), text.data(), static_cast<int>(text.size())),
      libcurl().free);
  if (!escaped) throw std::runtime_error("cannot percent-encode a request value");
  return escaped.get();
}

HttpReply HttpSession::perform(const std::string& url, const HttpFields& headers,
                               const std::string* form, HttpLimits limits) {
  HeaderList header_list;
  for (const auto& [name, value] : headers) {
    // A line break in a value would let a reply smuggle headers into a request.
    if (value.find_first_of("\r\n") != std::string::npos) {
      throw std::runtime_error("refusing to send the " + name +
                               " header: its value holds a line break");
    }
    std::string line = name + ": " + value;
    curl_slist* extended = libcurl().slist_append(header_list.get(), line.c_str());
    if (!extended) throw std::runtime_error("out of memory building request headers");
    header_list.release();
    header_list.reset(extended);
  }

  Handle& h = *handle;
  libcurl().easy_reset(h.curl.get()); // keeps the connection cache
  h.body.clear();
  h.too_large = false;
  h.in_header = false;
  h.replying = false;
  h.retry_after.reset();
  h.date.reset();
  h.error[0] = '\0';

  h.set(CURLOPT_URL, url.c_str());
  // The path goes out as built: libcurl 8 would fold a "%2E%2E" segment away.
  h.set(CURLOPT_PATH_AS_IS, 1L);
  h.set(CURLOPT_PROTOCOLS_STR, "https");
  h.set(CURLOPT_FOLLOWLOCATION, 0L);
  h.set(CURLOPT_SSL_VERIFYPEER, 1L);
  h.set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (ca_file) {
    h.set(CURLOPT_CAINFO, ca_file->c_str());
    h.set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  }
  h.set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  h.set(CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  h.set(CURLOPT_NOSIGNAL, 1L);
  // A name server that never answers must not hold the request past its
  // limits: without this, libcurl waits for its look-up thread to end when the
  // request does, and the thread waits as long as the system's resolver does.
  // The thread is left to end on its own.
  h.set(CURLOPT_QUICK_EXIT, 1L);
  h.set(CURLOPT_ERRORBUFFER, h.error);
  h.set(CURLOPT_WRITEFUNCTION, &Handle::write_body);
  h.set(CURLOPT_WRITEDATA, &h);
  h.set(CURLOPT_HEADERFUNCTION, &Handle::read_header);
  h.set(CURLOPT_HEADERDATA, &h);
  h.set(CURLOPT_HTTPHEADER, header_list.get());
  h.set(CURLOPT_XFERINFOFUNCTION, &Handle::check_stop);
  h.set(CURLOPT_NOPROGRESS, 0L);
  if (form) {
    h.set(CURLOPT_POSTFIELDS, form->c_str());
    h.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(form->size()));
  }

  // The handle keeps pointers to the header list and the form after this
  // call; the reset at the start of every request drops them before reuse.
  CURLcode code = libcurl().easy_perform(h.curl.get());

  HttpReply reply;
  if (code == CURLE_OK) {
    reply.outcome = HttpReply::Outcome::received;
    libcurl().easy_getinfo(h.curl.get(), CURLINFO_RESPONSE_CODE, &reply.status);
    reply.retry_after = std::move(h.retry_after);
    reply.date = std::move(h.date);
    reply.body = std::move(h.body);
    return reply;
  }
  if (code == CURLE_ABORTED_BY_CALLBACK) reply.stopped_by = stop_wait::stop_requested();
  reply.outcome =
      code == CURLE_OPERATION_TIMEDOUT ? HttpReply::Outcome::timed_out : HttpReply::Outcome::failed;
  reply.failure = failure(code, url);
  reply.unresolved = code == CURLE_OPERATION_TIMEDOUT && !resolved(url);
  return reply;
}

bool HttpSession::connected() const {
  // Also for a connection kept from an earlier request, which has no connect
  // time of its own.
  curl_off_t pretransfer_us = 0;
  libcurl().easy_getinfo(handle->curl.get(), CURLINFO_PRETRANSFER_TIME_T, &pretransfer_us);
  return pretransfer_us > 0;
}

bool HttpSession::resolved(const std::string& url) const {
  curl_off_t name_lookup_us = 0;
  libcurl().easy_getinfo(handle->curl.get(), CURLINFO_NAMELOOKUP_TIME_T, &name_lookup_us);
  // An address needs no look-up (libcurl 8 notes none); through a proxy, the
  // name looked up was the proxy's, not ours.
  return name_lookup_us > 0 || connected() || is_address(host(url)) || proxy_in_environment();
}

// The run's own words come from the result code and what the request got to;
// libcurl's text, which changes between its releases, is only the detail.
std::string HttpSession::failure(int result, const std::string& url) const {
  // Since libcurl 8.6; 7.88 ends an over-long header line with
  // CURLE_OUT_OF_MEMORY and no words of its own (below).
  constexpr int too_large = 100; // CURLE_TOO_LARGE
  const auto code = static_cast<CURLcode>(result);
  const Handle& h = *handle;
  const std::string detail = h.error[0] ? h.error : libcurl().easy_strerror(code);
  const std::string at = authority(url);
  const auto with_detail = [&](std::string words) { return words + " (" + detail + ")"; };
  const auto info = [&](CURLINFO what) {
    long value = 0;
    libcurl().easy_getinfo(h.curl.get(), what, &value);
    return value;
  };

  if (h.too_large) return "reply larger than " + std::to_string(max_body_bytes >> 20) + " MiB";
  if (result == too_large || (code == CURLE_OUT_OF_MEMORY && !h.error[0] && h.in_header)) {
    return h.error[0] ? with_detail("reply header too large") : "reply header too large";
  }
  switch (code) {
  case CURLE_COULDNT_RESOLVE_PROXY:
    return with_detail("the proxy's host name could not be resolved");
  case CURLE_COULDNT_RESOLVE_HOST:
    return with_detail("the host name " + host(url) + " could not be resolved");
  case CURLE_COULDNT_CONNECT:
    return with_detail(info(CURLINFO_OS_ERRNO) == ECONNREFUSED
                           ? "the connection to " + at + " was refused"
                           : "cannot connect to " + at);
  case CURLE_OPERATION_TIMEDOUT: {
    if (!resolved(url)) return "the host name " + host(url) + " could not be resolved in time";
    if (!connected()) {
      return with_detail(proxy_in_environment() ? "timed out reaching " + at + " through the proxy"
                                                : "timed out connecting to " + at);
    }
    return with_detail("timed out waiting for " + at);
  }
  case CURLE_PARTIAL_FILE:
    return with_detail("reply cut off");
  case CURLE_RECV_ERROR:
  case CURLE_GOT_NOTHING:
    // OpenSSL 3.5 reports a connection closed mid-reply as a failed read.
    return with_detail(h.replying ? "reply cut off" : "no reply from " + at);
  case CURLE_SSL_CONNECT_ERROR:
    return with_detail("the TLS handshake with " + at + " failed");
  case CURLE_PEER_FAILED_VERIFICATION:
    // One code for every certificate fault; the check's result tells them
    // apart. libcurl checks the host name itself, once the chain passed, and
    // notes an unspecified fault for it (OpenSSL's check would say which).
    switch (info(CURLINFO_SSL_VERIFYRESULT)) {
    case X509_V_OK:
    case X509_V_ERR_UNSPECIFIED:
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      // No CA bundle makes it valid for this name.
      return with_detail("the certificate of " + at + " is not valid for that host name");
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return with_detail("the certificate of " + at + " has expired");
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return with_detail("the certificate of " + at + " is not valid yet");
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      // The one case the ca_file setting mends.
      return ca_file ? with_detail("the certificate of " + at + " is not from a CA in " +
                                   ca_file->string() + ", named in the ca_file setting")
                     : with_detail("the certificate of " + at + " is not from a trusted CA") +
                           "; if the platform's certificates come from a private CA, name its "
                           "PEM bundle in the ca_file setting";
    default:
      return with_detail("cannot verify the certificate of " + at);
    }
  case CURLE_SSL_CACERT_BADFILE:
    if (ca_file) {
      return "cannot use " + ca_file->string() + ", named in the ca_file setting (" + detail +
             "); it must be a readable file of PEM certificates";
    }
    return with_detail("cannot read the system's CA certificates");
  default:
    return with_detail("the request to " + at + " failed");
  }
}

} // namespace quorvane
