#include "platform/http_session.h"

#include "util/stop_wait.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <curl/curl.h>
#include <dlfcn.h>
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
  h.retry_after.reset();
  h.date.reset();
  h.error[0] = '\0';

  h.set(CURLOPT_URL, url.c_str());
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
  curl_off_t name_lookup_us = 0;
  libcurl().easy_getinfo(h.curl.get(), CURLINFO_NAMELOOKUP_TIME_T, &name_lookup_us);
  if (h.too_large) {
    reply.failure = "reply larger than " + std::to_string(max_body_bytes >> 20) + " MiB";
  } else if (code == CURLE_OPERATION_TIMEDOUT && name_lookup_us == 0 && !proxy_in_environment()) {
    // The look-up never finished (libcurl's own words, "Resolving timed out
    // after N milliseconds", name no host).
    reply.unresolved = true;
    reply.failure = "the host name " + host(url) + " could not be resolved in time";
  } else if (code == CURLE_OUT_OF_MEMORY && !h.error[0] && h.in_header) {
    // How libcurl 7.88 ends a reply with a header line over its cap (100 KiB):
    // the code of a failed allocation, and no words of its own. A real one
    // elsewhere keeps its own words.
    reply.failure = "reply header too large";
  } else {
    reply.failure = h.error[0] ? h.error : libcurl().easy_strerror(code);
  }
  if (code == CURLE_PEER_FAILED_VERIFICATION &&
      reply.failure.find(" target host name '") != std::string::npos) {
    // A certificate for other names: no CA bundle makes it valid for this one.
    reply.failure = "the certificate of " + authority(url) + " is not valid for that host name (" +
                    reply.failure + ")";
  } else if (code == CURLE_PEER_FAILED_VERIFICATION) {
    // What an admin can act on: whose certificate, and the setting that trusts a private CA.
    reply.failure = "cannot verify the certificate of " + authority(url) + " (" + reply.failure +
                    "); if the platform's certificates come from a private CA, name its PEM "
                    "bundle in the ca_file setting";
  }
  if (code == CURLE_SSL_CACERT_BADFILE && ca_file) {
    // libcurl's own words do not say where the file was named.
    reply.failure = "cannot use " + ca_file->string() + ", named in the ca_file setting (" +
                    reply.failure + "); it must be a readable file of PEM certificates";
  }
  return reply;
}

} // namespace quorvane
