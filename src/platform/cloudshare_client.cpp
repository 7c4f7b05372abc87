#include "platform/cloudshare_client.h"

#include "platform/replies.h"
#include "platform/request_signing.h"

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
  read_body,    // (HTTP 400 to 599 only) no failure by itself: the body decides
};
using enum Then;

struct Request {
  const char* name; // as an abnormal end names the request
  Then no_reply;    // could not connect, TLS failed, cut off, timed out, over 4 MiB
  Then refused;     // HTTP 400 to 599
  Then not_json;    // a body that is not JSON (replies::NotJson)
  Then other_json;  // JSON of another shape than expected (any other replies::ReplyError)
};

// What each request's failures lead to, in one place: read_reply() follows it
// and the getters below only word what they log. The statuses are those of the
// README's table; where they are not consistent with each other:
// (a) metadata, other JSON: an array, a class id that is true or a non-empty
//     array or object, or a reply nested too deep ends the run, while every
//     other metadata failure means "no class id";
// (b) only 400 to 599 counts as refused: any other status that is not 2xx (a
//     3xx above all, as redirects are never followed) is read as a 2xx is;
// (c) a refused class lookup gives no value whatever its body, while a refused
//     token request is read: the same HTML error page with HTTP 500 ends a run
//     with status 1 from the class request but 3 from the token request;
// (d) token and trainings: a refusal whose body has the expected shape is used
//     (an access token in an HTTP 500 reply, a list of trainings in a 401).
// clang-format off
//                                  request      no reply      HTTP 400-599  not JSON      other JSON
constexpr Request metadata_request {"metadata",  no_value,     no_value,     no_value,     abnormal_end};
constexpr Request class_request    {"class",     abnormal_end, no_value,     abnormal_end, abnormal_end};
constexpr Request token_request    {"token",     abnormal_end, read_body,    abnormal_end, abnormal_end};
constexpr Request trainings_request{"trainings", abnormal_end, read_body,    abnormal_end, abnormal_end};
// clang-format on

// A failure that the table says gives no value: what the getter logs. Never a
// piece of the body.
struct NoValue {
  std::string reason;
};

std::runtime_error abnormal(const Request& request, const std::string& reason) {
  return std::runtime_error(std::string(request.name) + " request failed: " + reason);
}

// The reply read by `reader`, or the failure that gives no value; throws
// where the table says the run ends, naming the request (and the status, once
// there is a reply) but never quoting the body.
template <typename Reader>
auto read_reply(const Request& request, const HttpReply& reply, Reader reader)
    -> std::variant<decltype(reader(reply.body)), NoValue> {
  if (reply.outcome != HttpReply::Outcome::received) {
    if (request.no_reply == abnormal_end) throw abnormal(request, reply.failure);
    return NoValue{reply.failure};
  }
  const std::string status = "HTTP " + std::to_string(reply.status);
  if (reply.status >= 400 && reply.status <= 599 && request.refused != read_body) {
    if (request.refused == abnormal_end) throw abnormal(request, status);
    return NoValue{status};
  }
  try {
    return reader(reply.body);
  } catch (const replies::NotJson& e) {
    if (request.not_json == abnormal_end) throw abnormal(request, status + ", " + e.what());
    return NoValue{e.what()};
  } catch (const replies::ReplyError& e) {
    if (request.other_json == abnormal_end) throw abnormal(request, status + ", " + e.what());
    return NoValue{e.what()};
  }
}

} // namespace

CloudshareClient::CloudshareClient(std::string client_id_, std::string client_secret_,
                                   Logger& logger_, Endpoints endpoints_, HttpLimits api_limits_)
    : client_id(std::move(client_id_)), client_secret(std::move(client_secret_)), logger(logger_),
      oauth_url(endpoints_.v4_api_base + "/v4/oauth/token"), endpoints(std::move(endpoints_)),
      api_limits(api_limits_), http(endpoints.ca_file) {}

std::optional<std::string> CloudshareClient::get_class_id(std::chrono::seconds timeout) {
  HttpReply reply = http.get(endpoints.metadata_base + "/api/v3/unauthenticated/metadata", {},
                             {timeout, timeout});
  auto read = read_reply(metadata_request, reply, replies::read_class_id);
  if (const auto* failed = std::get_if<NoValue>(&read)) {
    logger.log(reply.outcome == HttpReply::Outcome::timed_out
                   ? "Error: Metadata request timed out after " + std::to_string(timeout.count()) +
                         " seconds" + (reply.unresolved ? ": " + reply.failure + "." : ".")
                   : "Error retrieving class-id: " + failed->reason);
    return std::nullopt;
  }
  auto classid = std::get<std::optional<std::string>>(std::move(read));
  if (!classid) logger.log("Error: No valid class-id found in metadata response.");
  return classid;
}

std::optional<std::string> CloudshareClient::get_class_name(const std::string& classid) {
  const std::string url = endpoints.v3_api_base + "/api/v3/class/" + path_segment(http, classid);
  const std::string authorization = request_signing::cs_sha1_authorization(
      client_id, client_secret, url, std::time(nullptr), request_signing::make_token());
  auto read = read_reply(class_request, http.get(url, json_headers(authorization), api_limits),
                         replies::read_class_name);
  // A refused lookup has no class name: searching the trainings with an
  // empty one would match every course and install another course's key.
  if (const auto* failed = std::get_if<NoValue>(&read)) {
    logger.log("Error: class lookup failed: " + failed->reason);
    return std::nullopt;
  }
  auto name = std::get<std::string>(std::move(read));
  logger.log(": Class name pulled from API is: " + name);
  return name;
}

std::optional<CloudshareClient::AccessToken> CloudshareClient::get_access_token() {
  HttpReply reply = http.post_form(oauth_url,
                                   {{"grant_type", "client_credentials"},
                                    {"client_id", client_id},
                                    {"client_secret", client_secret}},
                                   api_limits);
  auto read = read_reply(token_request, reply, replies::read_token);
  if (const auto* failed = std::get_if<NoValue>(&read)) {
    logger.log("Error: Failed to obtain OAuth2 Access Token.");
    logger.log("Error: token request failed: " + failed->reason);
    return std::nullopt;
  }
  auto token = std::get<replies::TokenReading>(std::move(read));
  if (token.access_token.empty()) {
    logger.log("Error: Failed to obtain OAuth2 Access Token.");
    // The status and the OAuth2 error code tell an admin what to fix (say,
    // invalid_client); the rest of the body is never quoted.
    std::string why = "Error: the token endpoint answered HTTP " + std::to_string(reply.status);
    if (!token.error.empty()) why += ": " + token.error;
    logger.log(why);
    return std::nullopt;
  }
  logger.log(": Cloudshare API access token obtained successfully!");
  logger.log(": Token Type: " + token.token_type);
  logger.log(": Expires In: " + token.expires_in + " seconds");
  return AccessToken{std::move(token.token_type), std::move(token.access_token)};
}

std::optional<std::string> CloudshareClient::get_openai_key(const std::string& env,
                                                            const AccessToken& token) {
  // The parentheses stay literal; the class name is one encoded value.
  const std::string url =
      endpoints.v4_api_base + "/v4/trainings?name=contains(" + http.escape(env) + ")";
  auto read = read_reply(
      trainings_request,
      http.get(url, json_headers(token.token_type + " " + token.access_token), api_limits),
      replies::read_description);
  if (const auto* failed = std::get_if<NoValue>(&read)) {
    logger.log("Error: trainings request failed: " + failed->reason);
    return std::nullopt;
  }
  const auto& description = std::get<std::string>(read);
  auto key = replies::extract_key(description);
  logger.log(": Description field pulled is: " + replies::mask_description(description));
  logger.log(": Pulled value to use is: " + replies::mask_key(key.value_or("")));
  return key;
}

} // namespace quorvane
