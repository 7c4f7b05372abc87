#pragma once

#include "platform/http_session.h"
#include "platform/platform_hold.h"
#include "platform/retry_policy.h"
#include "util/logger.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace quorvane {

// An abnormal end because the platform could not be reached: no reply, or a
// busy or failing one (429, 5xx) after the retries.
class PlatformUnreachable : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The whole conversation with the lab platform: which class this VM belongs
// to, the class's name, an OAuth2 token, and the course key from the first
// training that carries the class name. Only a 2xx reply is read for values.
// Reports what it obtains through the run log, outside text escaped; the key
// and the secrets only ever appear there masked or not at all.
class CloudshareClient {
public:
  struct Endpoints {
    std::string metadata_base;
    std::string v3_api_base;
    std::string v4_api_base;
    std::optional<std::filesystem::path> ca_file; // trusted in place of the system store
  };
  struct AccessToken {
    std::string token_type;
    std::string access_token;
  };

  // Limits of the class, token and trainings requests; exceeding one ends the
  // run abnormally. Tests pass short ones.
  static constexpr HttpLimits default_api_limits{std::chrono::seconds(10),
                                                 std::chrono::seconds(60)};
  // The limit of the metadata request (connecting and the whole request).
  static constexpr std::chrono::seconds metadata_limit{3};

  // `retries` decides whether and when a request the platform refused as busy
  // is tried again; each wait is logged. `hold` keeps a time the platform
  // asked for past the run's deadline, and the back-off's level, for the next
  // run.
  CloudshareClient(std::string client_id, std::string client_secret, Logger& logger,
                   Endpoints endpoints, RetryPolicy retries,
                   HttpLimits api_limits = default_api_limits, PlatformHold hold = PlatformHold());

  // Before the first request: waits out the rest of a time the platform asked
  // an earlier run for. When that ends past this run's deadline, waits what
  // the deadline allows and gives false: the run asks nothing (the reason is
  // logged).
  bool wait_out_hold();

  // The class id from the VM metadata service, or nothing (the reason is
  // logged). `timeout` bounds both connecting and the whole request.
  std::optional<std::string> get_class_id(std::chrono::seconds timeout = metadata_limit);

  // The class's name from the signed v3 lookup (or as an earlier run of this
  // boot was given it, kept by `hold`); nothing when the platform refuses the
  // lookup or its reply names no class, and the reason is logged.
  std::optional<std::string> get_class_name(const std::string& classid);

  // A client-credentials token, or nothing: the reason, the token endpoint's
  // status and its OAuth2 error code are logged.
  std::optional<AccessToken> get_access_token();

  // The key cut out of the description of the first listed training whose
  // name contains `env` (the class name): possibly empty, or nothing when no
  // training carries the class name or the description holds no "=".
  std::optional<std::string> get_openai_key(const std::string& env, const AccessToken& token);

  // Whether the last request ended for want of the platform: no reply, or a
  // busy or failing one (429, 5xx) after the retries. What a student is told.
  bool platform_unreachable() const { return unreachable; }

private:
  // The reply to `attempt`, tried again while the platform is busy and the
  // retry policy allows; `request` names it in the log.
  template <typename Attempt>
  HttpReply send(const char* request, HttpLimits limits, Attempt attempt,
                 RetryPolicy::From from = RetryPolicy::From::platform);

  std::string client_id;
  std::string client_secret;
  Logger& logger;
  std::string oauth_url;
  Endpoints endpoints;
  HttpLimits api_limits;
  RetryPolicy retries;
  PlatformHold hold;
  HttpSession http;
  bool unreachable = false;
};

} // namespace quorvane
