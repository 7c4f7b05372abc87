#include "platform/cloudshare_client.h"

#include "platform/replies.h"
#include "platform/request_signing.h"
#include "util/display_text.h"
#include "util/stop_wait.h"

#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <variant>

namespace quorvane {
namespace {

HttpFields json_headers(std::string authorization) {
  return {{"Accept", "application/json"},
          {"Content-Type", "application/json"},
          {"Authorization", std::move(authorization)}};
}

// One path segment, whatever the id holds: "/", "?", "#" are encoded by the
// escape, and a bare "." or ".." would be folded away by URL normalisation.
std::string path_segment(const HttpSession& http, const std::string& id) {
  std::string segment = http.escape(id);
  if (segment == ".") return "%2E";
  if (segment == "..") return "%2E%2E";
  return segment;
}

// What a failure of one of the platform's requests leads to.
enum class Then {
  no_value,     // the getter logs why and gives nothing: run/ ends with status 1
  abnormal_end, // "<request> request failed: ..." is thrown: run/ ends with status 3
};
using enum Then;

struct Request {
  const char* name; // as an abnormal end names the request
  Then no_reply;    // could not connect, TLS failed, cut off, timed out, over 4 MiB
  Then refused;     // any status but 2xx: its body is never read for values
  Then not_json;    // a 2xx body that is not JSON (replies::NotJson)
  Then other_json;  // a 2xx body of another shape than expected (any other replies::ReplyError)
};

// What each request's failures lead to, in one place: read_reply() follows it
// and the getters below only word what they log. A 3xx is a refusal like any
// other: redirects are never followed.
// clang-format off
//                                  request      no reply      refused       not JSON      other JSON
constexpr Request metadata_request {"metadata",  no_value,     no_value,     no_value,     no_value};
constexpr Request class_request    {"class",     abnormal_end, no_value,     abnormal_end, abnormal_end};
constexpr Request token_request    {"token",     abnormal_end, no_value,     abnormal_end, abnormal_end};
constexpr Request trainings_request{"trainings", abnormal_end, abnormal_end, abnormal_end, abnormal_end};
// clang-format on

// A failure that the table says gives no value: what the getter logs. Never a
// piece of the body.
struct NoValue {
  std::string reason;
};

// No reply, or a busy or failing platform: the platform's part, not ours.
bool out_of_reach(const HttpReply& reply) {
  return reply.outcome != HttpReply::Outcome::received || reply.status == 429 ||
         reply.status >= 500;
}

[[noreturn]] void abnormal(const Request& request, const HttpReply& reply,
                           const std::string& reason) {
  const std::string what = std::string(request.name) + " request failed: " + reason;
  if (out_of_reach(reply)) throw PlatformUnreachable(what);
  throw std::runtime_error(what);
}

std::string describe_status(long status) {
  std::string text = "HTTP " + std::to_string(status);
  if (status >= 300 && status <= 399) text += " (redirects are not followed)";
  return text;
}

// The reply read by `reader`, or the failure that gives no value; throws
// where the table says the run ends, naming the request (and the status, once
// there is a reply) but never quoting the body.
template <typename Reader>
auto read_reply(const Request& request, const HttpReply& reply, Reader reader)
    -> std::variant<decltype(reader(reply.body)), NoValue> {
  if (reply.outcome != HttpReply::Outcome::received) {
    const std::string why = display_text(reply.failure);
    if (request.no_reply == abnormal_end) abnormal(request, reply, why);
    return NoValue{why};
  }
  const std::string status = describe_status(reply.status);
  if (reply.status < 200 || reply.status > 299) {
    if (request.refused == abnormal_end) abnormal(request, reply, status);
    return NoValue{status};
  }
  try {
    return reader(reply.body);
  } catch (const replies::NotJson& e) {
    if (request.not_json == abnormal_end) abnormal(request, reply, status + ", " + e.what());
    return NoValue{e.what()};
  } catch (const replies::ReplyError& e) {
    if (request.other_json == abnormal_end) abnormal(request, reply, status + ", " + e.what());
    return NoValue{e.what()};
  }
}

// A wait as the lines give it: "31.2".
std::string tenths(std::chrono::milliseconds wait) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", static_cast<double>(wait.count()) / 1000);
  return text;
}

// What the platform asked for: "30 s", or "1000000000 s or more" for a
// Retry-After too large to read as a number.
std::string asked_text(std::chrono::seconds asked) {
  return std::to_string(asked.count()) +
         (asked >= replies::retry_after_ceiling ? " s or more" : " s");
}

} // namespace

CloudshareClient::CloudshareClient(std::string client_id_, std::string client_secret_,
                                   Logger& logger_, Endpoints endpoints_, RetryPolicy retries_,
                                   HttpLimits api_limits_, PlatformHold hold_)
    : client_id(std::move(client_id_)), client_secret(std::move(client_secret_)), logger(logger_),
      oauth_url(endpoints_.v4_api_base + "/v4/oauth/token"), endpoints(std::move(endpoints_)),
      api_limits(api_limits_), retries(std::move(retries_)), hold(std::move(hold_)),
      http(endpoints.ca_file) {}

bool CloudshareClient::wait_out_hold() {
  const auto held = hold.read();
  if (!held) return true;
  const auto now = RetryPolicy::Clock::now();
  // The first request is the metadata one, under its own limit.
  const auto wait = retries.wait_for_hold(now + held->left, {metadata_limit, metadata_limit}, now);
  if (wait.then_ask) {
    logger.log("Waiting " + tenths(wait.wait) + " s before the first request: the rest of the " +
               asked_text(held->asked) + " the platform asked an earlier run to wait");
  } else {
    logger.log("Waiting " + tenths(wait.wait) + " s, all this run's deadline allows: the " +
               asked_text(held->asked) + " the platform asked an earlier run to wait end in " +
               tenths(held->left) + " s; this run asks nothing");
  }
  if (auto signal = stop_wait::wait_unless_stopped(wait.wait)) {
    throw stop_wait::StopRequested(*signal, "while waiting to ask the platform again");
  }
  if (!wait.then_ask) {
    logger.log("Error: the platform asked an earlier run to wait past this run's deadline");
  }
  return wait.then_ask;
}

template <typename Attempt>
HttpReply CloudshareClient::send(const char* request, HttpLimits limits, Attempt attempt,
                                 RetryPolicy::From from) {
  for (;;) {
    HttpReply reply = attempt();
    if (reply.stopped_by) {
      throw stop_wait::StopRequested(*reply.stopped_by, "during the " + std::string(request) +
                                                            " request; nothing was installed.");
    }
    const bool refused =
        reply.outcome == HttpReply::Outcome::received && (reply.status < 200 || reply.status > 299);
    unreachable = out_of_reach(reply);
    const int level = retries.backoff_level();
    // Kept as it moves, for a restart of this boot (a run may be stopped in a wait).
    const auto keep_level = [&] {
      if (retries.backoff_level() != level) hold.keep_level(retries.backoff_level());
    };
    if (!refused) {
      retries.next_request(from);
      keep_level();
      return reply;
    }
    const auto asked = reply.retry_after && RetryPolicy::honours_retry_after(reply.status)
                           ? replies::read_retry_after(*reply.retry_after, reply.date,
                                                       std::chrono::system_clock::now())
                           : std::nullopt;
    const auto now = RetryPolicy::Clock::now();
    const auto wait = retries.wait_before_retry(reply.status, asked, limits, now, from);
    if (const auto held = retries.held()) {
      logger.log("Error: the platform asked to wait " + asked_text(held->asked) +
                 " before the next " + request +
                 " request, past this run's deadline: the run asks nothing more");
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(held->until - now);
      if (!hold.keep(left, held->asked)) {
        logger.log("Warning: the time the platform asked for could not be kept for the next run");
      } else if (left > PlatformHold::max_hold) {
        logger.log("Warning: the next runs of this boot wait " +
                   std::to_string(std::chrono::seconds(PlatformHold::max_hold).count()) +
                   " s of it at most");
      }
    }
    keep_level();
    if (!wait) return reply;
    // An admin watching a run by hand sees it wait, not hang, and whose wait
    // it is: the platform's, or the back-off's.
    const bool platforms = asked && *asked > std::chrono::seconds(0);
    logger.log(
        "The " + std::string(request) + " request was refused with HTTP " +
        std::to_string(reply.status) + "; trying it again in " + tenths(*wait) + " s" +
        (platforms ? ", as the platform asked (" + asked_text(*asked) + ")" : " (back-off)"));
    if (auto signal = stop_wait::wait_unless_stopped(*wait)) {
      throw stop_wait::StopRequested(*signal, "while waiting to try the " + std::string(request) +
                                                  " request again; nothing was installed.");
    }
  }
}

std::optional<std::string> CloudshareClient::get_class_id(std::chrono::seconds timeout) {
  const HttpLimits limits{timeout, timeout};
  // The VM's own service: its replies leave the platform's back-off as it is.
  HttpReply reply = send(
      metadata_request.name, limits,
      [&] {
        return http.get(endpoints.metadata_base + "/api/v3/unauthenticated/metadata", {}, limits);
      },
      RetryPolicy::From::vm);
  auto read = read_reply(metadata_request, reply, replies::read_class_id);
  if (const auto* failed = std::get_if<NoValue>(&read)) {
    logger.log(reply.outcome == HttpReply::Outcome::timed_out
                   ? "Error: Metadata request timed out after " + std::to_string(timeout.count()) +
                         " seconds" + (reply.unresolved ? ": " + failed->reason + "." : ".")
                   : "Error retrieving class-id: " + failed->reason);
    return std::nullopt;
  }
  auto classid = std::get<std::optional<std::string>>(std::move(read));
  if (!classid) logger.log("Error: No valid class-id found in metadata response.");
  return classid;
}

std::optional<std::string> CloudshareClient::get_class_name(const std::string& classid) {
  // A restart of a unit in the same boot does not ask again: on a platform
  // that is working through a whole class, each request saved is one the
  // others get.
  if (auto kept = hold.read_class_name(classid)) {
    logger.log(": Class name kept from an earlier run of this boot: " + display_text(*kept));
    return kept;
  }
  const std::string url = endpoints.v3_api_base + "/api/v3/class/" + path_segment(http, classid);
  // Signed afresh for every attempt: the time stamp and the nonce are its own.
  const HttpReply reply = send(class_request.name, api_limits, [&] {
    const std::string authorization = request_signing::cs_sha1_authorization(
        client_id, client_secret, url, std::time(nullptr), request_signing::make_token());
    return http.get(url, json_headers(authorization), api_limits);
  });
  auto read = read_reply(class_request, reply, replies::read_class_name);
  if (const auto* failed = std::get_if<NoValue>(&read)) {
    logger.log("Error: class lookup failed: " + failed->reason);
    return std::nullopt;
  }
  // Without a name, the trainings search would match every course.
  auto name = std::get<std::optional<std::string>>(std::move(read));
  if (!name) {
    logger.log("Error: class lookup failed: the reply named no class");
    return std::nullopt;
  }
  logger.log(": Class name pulled from API is: " + display_text(*name));
  hold.keep_class_name(classid, *name);
  return name;
}

std::optional<CloudshareClient::AccessToken> CloudshareClient::get_access_token() {
  const HttpReply reply = send(token_request.name, api_limits, [&] {
    return http.post_form(oauth_url,
                          {{"grant_type", "client_credentials"},
                           {"client_id", client_id},
                           {"client_secret", client_secret}},
                          api_limits);
  });
  auto read = read_reply(token_request, reply, replies::read_token);
  const auto* failed = std::get_if<NoValue>(&read);
  if (failed || std::get<replies::TokenReading>(read).access_token.empty()) {
    logger.log("Error: Failed to obtain OAuth2 Access Token.");
    // The status and the OAuth2 error code tell an admin what to fix (say,
    // invalid_client); the rest of the body is never quoted.
    std::string why = "Error: the token endpoint answered " +
                      (failed ? failed->reason : describe_status(reply.status));
    if (auto code = replies::read_oauth_error(reply.body); !code.empty()) why += ": " + code;
    logger.log(why);
    return std::nullopt;
  }
  auto token = std::get<replies::TokenReading>(std::move(read));
  logger.log(": Cloudshare API access token obtained successfully!");
  logger.log(": Token Type: " + display_text(token.token_type));
  logger.log(": Expires In: " + display_text(token.expires_in) + " seconds");
  return AccessToken{std::move(token.token_type), std::move(token.access_token)};
}

std::optional<std::string> CloudshareClient::get_openai_key(const std::string& env,
                                                            const AccessToken& token) {
  // The parentheses stay literal; the class name is one encoded value.
  const std::string url =
      endpoints.v4_api_base + "/v4/trainings?name=contains(" + http.escape(env) + ")";
  // Every failure of this request is an abnormal end (the table): a reply
  // that returns was read.
  const HttpReply reply = send(trainings_request.name, api_limits, [&] {
    return http.get(url, json_headers(token.token_type + " " + token.access_token), api_limits);
  });
  auto choice = std::get<replies::TrainingChoice>(
      read_reply(trainings_request, reply,
                 [&](std::string_view body) { return replies::choose_training(body, env); }));
  // The search got its answer: a later run asks for the name afresh, in case
  // it is what found no key.
  hold.forget_class_name();
  if (!choice.chosen) {
    logger.log("Error: the trainings reply lists " + std::to_string(choice.listed) +
               (choice.listed == 1 ? " training" : " trainings") +
               ", none of which carries the class name");
    return std::nullopt;
  }
  const auto& [name, description] = *choice.chosen;
  if (choice.also_carrying > 0) {
    // An admin must see a class name that picks out more than one course.
    logger.log("Warning: " + std::to_string(choice.also_carrying) + " more listed training" +
               (choice.also_carrying == 1 ? " carries" : "s carry") +
               " the class name; the key is taken from the first: " + display_text(name));
  }
  auto key = replies::extract_key(description);
  logger.log(": Description field pulled is: " +
             display_text(replies::mask_description(description)));
  logger.log(": Pulled value to use is: " + replies::mask_key(key.value_or("")));
  return key;
}

} // namespace quorvane
