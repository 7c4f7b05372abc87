#include "platform/http_session.h"

#include "support/standin_server.h"
#include "support/temp_dir.h"
#include "support/test_certificate.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <optional>
#include <regex>
#include <sys/socket.h>
#include <unistd.h>

namespace quorvane {
namespace {

using testing::StandinServer;
using testing::TempDir;

// A port that takes no connection: its listening socket's queue is full, so
// the system drops every further SYN and a connection attempt waits.
class FullPort {
public:
  FullPort() : listener(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    auto* any = reinterpret_cast<sockaddr*>(&address);
    if (bind(listener.fd, any, size) != 0 || listen(listener.fd, 0) != 0 ||
        getsockname(listener.fd, any, &size) != 0) {
      throw std::runtime_error("cannot listen on the loopback");
    }
    port = ntohs(address.sin_port);
    for (Socket& filler : fillers) {
      filler.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(filler.fd, any, size); // in progress, or queued
    }
  }
  int port = 0;

private:
  struct Socket {
    int fd = -1;
    ~Socket() {
      if (fd >= 0) close(fd);
    }
  };
  Socket listener;
  Socket fillers[2];
};

std::string quoted(std::string text) {
  return std::regex_replace(text, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)");
}

// The failure lines, by what happened: the words are the run's own and hold on
// every libcurl; libcurl's text, which changes between its releases, is only
// the detail in brackets.
TEST(HttpSessionTest, EachFailureSaysWhatHappenedInItsOwnWords) {
  StandinServer good, wronghost("wronghost"), wrongcn("wrongcn"), expired("expired");
  const FullPort full;
  const TempDir dir;
  testing::write_text(dir / "another.pem", testing::test_ca_pem);
  const auto at = [](const StandinServer& s) { return quoted(s.base().substr(8)); };
  const std::string detail = R"( \([^)]+\))";
  const std::string advice = "; if the platform's certificates come from a private CA, name its "
                             "PEM bundle in the ca_file setting";
  struct Case {
    const char* what;
    StandinServer* server; // its metadata endpoint, scripted with `reply`
    nlohmann::json reply;
    std::string expected; // a pattern
    std::optional<std::string> url = std::nullopt;
    // The ca_file setting: the stand-ins' CA, none (the system's store), or another CA's.
    enum { theirs, none, another } ca_file = theirs;
  };
  const Case cases[] = {
      {"cut off", &good, {{"action", "close_mid"}}, "reply cut off" + detail},
      {"header too large",
       &good,
       {{"header_size", 1 << 20}},
       "reply header too large(" + detail + ")?"},
      {"body too large", &good, {{"body_size", 5 << 20}}, "reply larger than 4 MiB"},
      {"certificate for another host",
       &wronghost,
       {},
       "the certificate of " + at(wronghost) + " is not valid for that host name" + detail},
      {"certificate for another host by its subject alone",
       &wrongcn,
       {},
       "the certificate of " + at(wrongcn) + " is not valid for that host name" + detail},
      {"expired certificate",
       &expired,
       {},
       "the certificate of " + at(expired) + " has expired" + detail},
      {"certificate from an unknown CA",
       &good,
       {},
       "the certificate of " + at(good) + " is not from a trusted CA" + detail + quoted(advice),
       std::nullopt,
       Case::none},
      {"certificate from a CA not in the ca_file",
       &good,
       {},
       "the certificate of " + at(good) + " is not from a CA in " +
           quoted((dir / "another.pem").string()) + ", named in the ca_file setting" + detail,
       std::nullopt,
       Case::another},
      // Whatever name server the machine has: it answers that there is no such name, or none
      // answers in time.
      {"name not resolved",
       nullptr,
       {},
       "the host name quorvane\\.invalid could not be resolved( in time|" + detail + ")",
       "https://quorvane.invalid"},
      {"connection refused",
       nullptr,
       {},
       "the connection to 127\\.0\\.0\\.1:1 was refused" + detail,
       "https://127.0.0.1:1"},
      {"time-out while connecting",
       nullptr,
       {},
       "timed out connecting to 127\\.0\\.0\\.1:" + std::to_string(full.port) + detail,
       "https://127.0.0.1:" + std::to_string(full.port)},
      {"time-out waiting for the reply",
       &good,
       {{"action", "hang"}},
       "timed out waiting for " + at(good) + detail},
  };
  for (const Case& c : cases) {
    if (c.server) {
      c.server->script(c.reply.is_null() ? nlohmann::json::object()
                                         : nlohmann::json{{"metadata", c.reply}});
    }
    const std::string url =
        c.url.value_or((c.server ? c.server->base() : "") + "/api/v3/unauthenticated/metadata");
    HttpSession http(c.ca_file == Case::theirs    ? std::optional(good.ca_file())
                     : c.ca_file == Case::another ? std::optional(dir / "another.pem")
                                                  : std::nullopt);
    const HttpReply reply =
        http.get(url, {}, {std::chrono::milliseconds(1000), std::chrono::milliseconds(2000)});
    EXPECT_NE(reply.outcome, HttpReply::Outcome::received) << c.what;
    EXPECT_TRUE(std::regex_match(reply.failure, std::regex(c.expected)))
        << c.what << ": " << reply.failure;
  }
}

} // namespace
} // namespace quorvane
