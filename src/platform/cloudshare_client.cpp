#include "platform/cloudshare_client.h"

#include "platform/replies.h"
#include "platform/request_signing.h"

#include <ctime>
#include <stdexcept>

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

// The class, token and trainings services must answer: a transport failure
// of one of them ends the run abnormally.
HttpReply expect_reply(const char* what, HttpReply reply) {
  if (reply.outcome != HttpReply::Outcome::received) {
    throw std::runtime_error(std::string(what) + " request failed: " + reply.failure);
  }
  return reply;
}

// Reads a reply, turning a reply that cannot be read into an abnormal end
// that names the request and its status but never quotes the body.
template <typename Reader>
auto read_reply(const char* what, const HttpReply& reply, Reader reader) {
  try {
    return reader(reply.body);
  } catch (const replies::ReplyError& e) {
    throw std::runtime_error(std::string(what) + " request failed: HTTP " +
                             std::to_string(reply.status) + ", " + e.what());
  }
}

} // namespace

CloudshareClient::CloudshareClient(std::string client_id_, std::string client_secret_,
                                   Logger& logger_, Endpoints endpoints_, HttpLimits api_limits_)
    : client_id(std::move(client_id_)), client_secret(std::move(client_secret_)), logger(logger_),
      oauth_url(endpoints_.v4_api_base + "/v4/oauth/token"), endpoints(std::move(endpoints_)),
      api_limits(api_limits_), http(endpoints.ca_file) {}

std::optional<std::string> CloudshareClient::get_class_id(std::chrono::seconds timeout) {
  const std::string retrieving = "Error retrieving class-id: ";
  HttpReply reply = http.get(endpoints.metadata_base + "/api/v3/unauthenticated/metadata", {},
                             {timeout, timeout});
  switch (reply.outcome) {
  case HttpReply::Outcome::timed_out:
    logger.log("Error: Metadata request timed out after " + std::to_string(timeout.count()) +
               " seconds.");
    return std::nullopt;
  case HttpReply::Outcome::failed:
    logger.log(retrieving + reply.failure);
    return std::nullopt;
  case HttpReply::Outcome::received:
    break;
  }
  if (reply.status >= 400 && reply.status <= 599) {
    logger.log(retrieving + "HTTP " + std::to_string(reply.status));
    return std::nullopt;
  }
  std::optional<std::string> classid;
  try {
    classid = replies::read_class_id(reply.body);
  } catch (const replies::NotJson& e) {
    logger.log(retrieving + e.what());
    return std::nullopt;
  } catch (const replies::ReplyError& e) {
    throw std::runtime_error("metadata request failed: HTTP " + std::to_string(reply.status) +
                             ", " + e.what());
  }
  if (!classid) logger.log("Error: No valid class-id found in metadata response.");
  return classid;
}

std::optional<std::string> CloudshareClient::get_class_name(const std::string& classid) {
  const std::string url = endpoints.v3_api_base + "/api/v3/class/" + path_segment(http, classid);
  const std::string authorization = request_signing::cs_sha1_authorization(
      client_id, client_secret, url, std::time(nullptr), request_signing::make_token());
  HttpReply reply = expect_reply("class", http.get(url, json_headers(authorization), api_limits));
  // A refused lookup has no class name: searching the trainings with an
  // empty one would match every course and install another course's key.
  if (reply.status >= 400 && reply.status <= 599) {
    logger.log("Error: class lookup failed: HTTP " + std::to_string(reply.status));
    return std::nullopt;
  }
  std::string name = read_reply("class", reply, replies::read_class_name);
  logger.log(": Class name pulled from API is: " + name);
  return name;
}

std::optional<CloudshareClient::AccessToken> CloudshareClient::get_access_token() {
  HttpReply reply = expect_reply("token", http.post_form(oauth_url,
                                                         {{"grant_type", "client_credentials"},
                                                          {"client_id", client_id},
                                                          {"client_secret", client_secret}},
                                                         api_limits));
  auto token = read_reply("token", reply, replies::read_token);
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
  HttpReply reply = expect_reply(
      "trainings",
      http.get(url, json_headers(token.token_type + " " + token.access_token), api_limits));
  const std::string desc = read_reply("trainings", reply, replies::read_description);
  auto key = replies::extract_key(desc);
  logger.log(": Description field pulled is: " + replies::mask_description(desc));
  logger.log(": Pulled value to use is: " + replies::mask_key(key.value_or("")));
  return key;
}

} // namespace quorvane
