#include "platform/cloudshare_client.h"

#include "platform/request_signing.h"
#include "support/standin_server.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <regex>
#include <set>
#include <sstream>

namespace quorvane {
namespace {

using nlohmann::json;
using testing::StandinServer;
using testing::TempDir;

const std::string secret = "s3cr3t&=+ %";

RetryPolicy no_retries() {
  return RetryPolicy(std::chrono::seconds(0), RetryPolicy::Clock::now(), [] { return 0.0; });
}

class CloudshareClientTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { server = std::make_unique<StandinServer>(); }
  static void TearDownTestSuite() { server.reset(); }

  void SetUp() override { server->script(); }

  CloudshareClient make_client(HttpLimits limits = CloudshareClient::default_api_limits) {
    return CloudshareClient("client-7", secret, logger,
                            {server->base(), server->base(), server->base(), server->ca_file()},
                            no_retries(), limits);
  }

  // Lines logged so far.
  std::string logged() const { return console.str(); }

  static std::unique_ptr<StandinServer> server;
  TempDir dir;
  std::ostringstream console;
  Logger logger{dir / "Quorvane.log", console};
};
std::unique_ptr<StandinServer> CloudshareClientTest::server;

TEST_F(CloudshareClientTest, RetrievesTheKeyThroughAllFourRequests) {
  server->script({{"class", {{"json", {{"name", "Intro to AI & #1"}}}}},
                  {"trainings",
                   {{"json",
                     {{"items",
                       {{{"name", "intro to ai & #1, spring"},
                         {"description", "OpenAI key=sk-standin-key-123"}}}}}}}}});
  auto client = make_client();

  const std::time_t before = std::time(nullptr);
  auto classid = client.get_class_id();
  ASSERT_EQ(classid, "cls42");
  const std::string env = client.get_class_name(*classid).value();
  EXPECT_EQ(env, "Intro to AI & #1");
  auto token = client.get_access_token();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token_type, "Bearer");
  EXPECT_EQ(token->access_token, "tok-standin-0123456789");
  EXPECT_EQ(client.get_openai_key(env, *token), "sk-standin-key-123");

  EXPECT_EQ(logged(), ": Class name pulled from API is: Intro to AI & #1\n"
                      ": Cloudshare API access token obtained successfully!\n"
                      ": Token Type: Bearer\n"
                      ": Expires In: 900 seconds\n"
                      ": Description field pulled is: OpenAI key=******************\n"
                      ": Pulled value to use is: ******************\n");

  auto sent = server->requests();
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[0]["endpoint"], "metadata");
  EXPECT_FALSE(sent[0]["headers"].contains("authorization"));

  // The signature, recomputed from what the server received.
  EXPECT_EQ(sent[1]["path"], "/api/v3/class/cls42");
  EXPECT_EQ(sent[1]["headers"]["accept"], "application/json");
  EXPECT_EQ(sent[1]["headers"]["content-type"], "application/json");
  std::smatch m;
  const std::string auth = sent[1]["headers"]["authorization"];
  ASSERT_TRUE(std::regex_match(
      auth, m,
      std::regex(
          "cs_sha1 "
          "userapiid:client-7;timestamp:(\\d+);token:([A-Za-z0-9]{10});hmac:([0-9a-f]{40})")))
      << auth;
  const std::int64_t stamp = std::stoll(m[1]);
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, std::time(nullptr));
  EXPECT_EQ(m[3], request_signing::sha1_hex(secret + server->base() + "/api/v3/class/cls42" +
                                            m[1].str() + m[2].str()));

  EXPECT_EQ(sent[2]["method"], "POST");
  EXPECT_EQ(sent[2]["headers"]["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(sent[2]["body"],
            "grant_type=client_credentials&client_id=client-7&client_secret=s3cr3t%26%3D%2B%20%25");
  EXPECT_FALSE(sent[2]["headers"].contains("authorization"));

  EXPECT_EQ(sent[3]["query"], "name=contains(Intro%20to%20AI%20%26%20%231)");
  EXPECT_EQ(sent[3]["headers"]["authorization"], "Bearer tok-standin-0123456789");
}

// As the platform receives it, on every libcurl (8.x would fold a "%2E%2E"
// segment away), and signed as it was received.
TEST_F(CloudshareClientTest, ClassIdsStayOneEncodedPathSegment) {
  const std::pair<json, std::string> cases[] = {
      {"cls42", "/api/v3/class/cls42"},
      {1234, "/api/v3/class/1234"},
      {"a/b?c#d", "/api/v3/class/a%2Fb%3Fc%23d"},
      {"..", "/api/v3/class/%2E%2E"},
      {".", "/api/v3/class/%2E"},
      {"../../v4/trainings", "/api/v3/class/..%2F..%2Fv4%2Ftrainings"},
  };
  for (const auto& [classid, path] : cases) {
    server->script({{"metadata", {{"json", {{"class-id", classid}}}}}});
    auto client = make_client();
    client.get_class_name(*client.get_class_id());
    auto sent = server->requests();
    ASSERT_EQ(sent.size(), 2u) << classid;
    EXPECT_EQ(sent[1]["endpoint"], "class") << classid;
    EXPECT_EQ(sent[1]["path"], path) << classid;
    std::smatch m;
    const std::string auth = sent[1]["headers"]["authorization"];
    ASSERT_TRUE(
        std::regex_search(auth, m, std::regex("timestamp:(\\d+);token:(\\w+);hmac:(\\w+)")));
    EXPECT_EQ(m[3],
              request_signing::sha1_hex(secret + server->base() + path + m[1].str() + m[2].str()))
        << classid;
  }
}

// The four requests in a run's order, up to the first that gives nothing or
// ends the run: the line that decided, which is the abnormal end's message
// or the last line logged.
struct Outcome {
  bool abnormal;
  std::string line;
  bool operator==(const Outcome&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Outcome& o) {
    return out << (o.abnormal ? "abnormal end: " : "logged: ") << o.line;
  }
};

TEST_F(CloudshareClientTest, OnlyA2xxIsReadAndEachRequestsFailuresEndWhereTheTableSays) {
  // The body shapes: what the request expects (a refusal's body is never used,
  // even when it would do), not JSON at all, and JSON of another shape.
  const auto usable = [](const std::string& endpoint) -> json {
    if (endpoint == "metadata") return {{"class-id", "cls42"}};
    if (endpoint == "class") return {{"name", "Intro to AI"}};
    if (endpoint == "token")
      return {{"access_token", "tok-in-a-refusal"}, {"token_type", "Bearer"}};
    return {{"items", {{{"name", "Intro to AI"}, {"description", "key=sk-in-a-refusal"}}}}};
  };
  enum Shape { expected, html, array };
  struct Case {
    const char* endpoint;
    int status;
    Shape body;
    Outcome outcome;
  };
  const std::string redirect = "HTTP 302 (redirects are not followed)";
  const Case cases[] = {
      {"metadata", 302, expected, {false, "Error retrieving class-id: " + redirect}},
      {"metadata", 503, expected, {false, "Error retrieving class-id: HTTP 503"}},
      {"metadata", 200, array, {false, "Error retrieving class-id: reply is not a JSON object"}},
      {"class", 302, expected, {false, "Error: class lookup failed: " + redirect}},
      {"class", 401, expected, {false, "Error: class lookup failed: HTTP 401"}},
      {"class", 500, html, {false, "Error: class lookup failed: HTTP 500"}},
      {"class", 200, html, {true, "class request failed: HTTP 200, reply is not JSON"}},
      {"class", 200, array, {true, "class request failed: HTTP 200, reply is not a JSON object"}},
      {"token", 302, expected, {false, "Error: the token endpoint answered " + redirect}},
      {"token", 500, expected, {false, "Error: the token endpoint answered HTTP 500"}},
      {"token", 500, html, {false, "Error: the token endpoint answered HTTP 500"}},
      {"token", 200, html, {true, "token request failed: HTTP 200, reply is not JSON"}},
      {"token", 200, array, {true, "token request failed: HTTP 200, reply is not a JSON object"}},
      {"trainings", 302, expected, {true, "trainings request failed: " + redirect}},
      {"trainings", 403, expected, {true, "trainings request failed: HTTP 403"}},
      {"trainings", 500, html, {true, "trainings request failed: HTTP 500"}},
      {"trainings", 200, html, {true, "trainings request failed: HTTP 200, reply is not JSON"}},
      {"trainings",
       200,
       array,
       {true, "trainings request failed: HTTP 200, reply is not a JSON object"}},
  };
  for (const auto& c : cases) {
    json reply = {{"status", c.status}};
    if (c.body == expected) reply["json"] = usable(c.endpoint);
    if (c.body == html) {
      reply.update({{"body", "<html>sk-leak</html>"}, {"content_type", "text/html"}});
    }
    if (c.body == array) reply["json"] = json::array({usable(c.endpoint)});
    server->script({{c.endpoint, reply}});
    console.str("");
    auto client = make_client();
    Outcome outcome{false, ""};
    try {
      auto classid = client.get_class_id();
      auto name = classid ? client.get_class_name(*classid) : std::nullopt;
      auto token = name ? client.get_access_token() : std::nullopt;
      if (token) client.get_openai_key(*name, *token);
      std::string lines = logged();
      lines.pop_back();
      outcome.line = lines.substr(lines.rfind('\n') + 1);
    } catch (const std::runtime_error& e) {
      outcome = {true, e.what()};
    }
    EXPECT_EQ(outcome, c.outcome) << c.endpoint << " " << reply;
    // Nothing is asked of the platform after the request that decided.
    const auto sent = server->requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()["endpoint"], c.endpoint) << reply;
  }
}

TEST_F(CloudshareClientTest, ABusyPlatformIsWaitedOutEachWaitLoggedAndTheLookupSignedAfresh) {
  server->script({{"class", {{"status", 429}, {"retry_after", "1"}, {"times", 2}}},
                  {"token", {{"status", 502}, {"times", 1}}}});
  CloudshareClient client(
      "client-7", secret, logger,
      {server->base(), server->base(), server->base(), server->ca_file()},
      RetryPolicy(std::chrono::seconds(60), RetryPolicy::Clock::now(), [] { return 0.0; }),
      // Each wait and the attempt after it (at most this long) fit the 60 s above.
      {std::chrono::seconds(5), std::chrono::seconds(20)});
  EXPECT_EQ(client.get_class_name("cls42"), "Intro to AI");
  EXPECT_TRUE(client.get_access_token());
  EXPECT_TRUE(logged().starts_with(
      "The class request was refused with HTTP 429; trying it again in 1.0 s, as the platform "
      "asked (1 s)\n"
      "The class request was refused with HTTP 429; trying it again in 1.0 s, as the platform "
      "asked (1 s)\n"
      ": Class name pulled from API is: Intro to AI\n"
      "The token request was refused with HTTP 502; trying it again in 0.0 s (back-off)\n"))
      << logged();
  const auto sent = server->requests();
  ASSERT_EQ(sent.size(), 5u);
  std::set<std::string> signatures;
  for (int i = 0; i < 3; ++i)
    signatures.insert(sent[i]["headers"]["authorization"].get<std::string>());
  EXPECT_EQ(signatures.size(), 3u) << "a retry reused a signature";
}

TEST_F(CloudshareClientTest, EveryWaitSaysWhoseItIsAndAnAskPastTheDeadlineEndsTheRun) {
  // 60 s budget, 2 s per attempt: an ask fits up to 58 s.
  struct Case {
    json reply;
    std::string lines; // logged by the class lookup
    std::optional<std::chrono::seconds> held;
  };
  const Case cases[] = {
      {{{"status", 503}, {"retry_after", "1"}, {"times", 1}},
       "The class request was refused with HTTP 503; trying it again in 1.0 s, as the platform "
       "asked (1 s)\n: Class name pulled from API is: Intro to AI\n",
       {}},
      {{{"status", 429}, {"times", 1}},
       "The class request was refused with HTTP 429; trying it again in 0.0 s (back-off)\n"
       ": Class name pulled from API is: Intro to AI\n",
       {}},
      {{{"status", 429}, {"retry_after", "soon"}, {"times", 1}},
       "The class request was refused with HTTP 429; trying it again in 0.0 s (back-off)\n"
       ": Class name pulled from API is: Intro to AI\n",
       {}},
      {{{"status", 502}, {"retry_after", "30"}, {"times", 1}},
       "The class request was refused with HTTP 502; trying it again in 0.0 s (back-off)\n"
       ": Class name pulled from API is: Intro to AI\n",
       {}},
      {{{"status", 429}, {"retry_after", "59"}},
       "Error: the platform asked to wait 59 s before the next class request, past this run's "
       "deadline: the run asks nothing more\nError: class lookup failed: HTTP 429\n",
       std::chrono::seconds(59)},
      {{{"status", 503}, {"retry_after", "99999999999999999999"}},
       "Error: the platform asked to wait 1000000000 s or more before the next class request, "
       "past this run's deadline: the run asks nothing more\nWarning: the next runs of this boot "
       "wait 3600 s of it at most\nError: class lookup failed: HTTP 503\n",
       std::chrono::seconds(1'000'000'000)},
  };
  for (const auto& c : cases) {
    server->script({{"class", c.reply}});
    TempDir state;
    console.str("");
    CloudshareClient client(
        "client-7", secret, logger,
        {server->base(), server->base(), server->base(), server->ca_file()},
        RetryPolicy(std::chrono::seconds(60), RetryPolicy::Clock::now(), [] { return 0.0; }),
        {std::chrono::seconds(1), std::chrono::seconds(2)}, PlatformHold(state.path));
    client.get_class_name("cls42");
    EXPECT_EQ(logged(), c.lines) << c.reply;
    const auto held = PlatformHold(state.path).read();
    EXPECT_EQ(held ? std::optional(held->asked) : std::nullopt, c.held) << c.reply;
    if (held) {
      EXPECT_LE(held->left, PlatformHold::max_hold) << c.reply;
    }
  }
}

TEST_F(CloudshareClientTest, AnEarlierRunsHoldIsWaitedOutOrEndsTheRunUnasked) {
  TempDir state;
  const PlatformHold hold(state.path);
  const auto client = [&] {
    return CloudshareClient(
        "client-7", secret, logger,
        {server->base(), server->base(), server->base(), server->ca_file()},
        RetryPolicy(std::chrono::seconds(60), RetryPolicy::Clock::now(), [] { return 0.0; }),
        CloudshareClient::default_api_limits, hold);
  };
  ASSERT_TRUE(hold.keep(std::chrono::milliseconds(1500), std::chrono::seconds(30)));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(client().wait_out_hold());
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(1400));
  // Past a deadline of 5 s: 2 s waited (3 s are the metadata request's), then no request.
  ASSERT_TRUE(hold.keep(std::chrono::seconds(120), std::chrono::seconds(3600)));
  EXPECT_FALSE(CloudshareClient("client-7", secret, logger,
                                {server->base(), server->base(), server->base(), server->ca_file()},
                                RetryPolicy(std::chrono::seconds(5), RetryPolicy::Clock::now(),
                                            [] { return 0.0; }),
                                CloudshareClient::default_api_limits, hold)
                   .wait_out_hold());
  // Nothing left: no wait, no line.
  ASSERT_TRUE(hold.keep(std::chrono::seconds(0), std::chrono::seconds(3600)));
  EXPECT_TRUE(client().wait_out_hold());
  // The first wait is what was left of the hold when the run looked: on a busy
  // machine a tenth of a second may have gone since it was kept.
  const std::string lines = logged();
  const std::regex expected(
      "Waiting 1\\.[0-5] s before the first request: the rest of the 30 s the platform asked an "
      "earlier run to wait\n"
      "Waiting 2\\.0 s, all this run's deadline allows: the 3600 s the platform asked an "
      "earlier run to wait end in 1[12][0-9]\\.[0-9] s; this run asks nothing\n"
      "Error: the platform asked an earlier run to wait past this run's deadline\n");
  EXPECT_TRUE(std::regex_match(lines, expected)) << lines;
  EXPECT_TRUE(server->requests().empty());
}

TEST_F(CloudshareClientTest, MetadataFailuresAreLoggedAndGiveNoId) {
  struct Case {
    json reply;
    std::string line;
    // Only the late reply meets a short limit: a busy machine must not turn the others into
    // time-outs.
    std::chrono::seconds limit = std::chrono::seconds(60);
  };
  const Case cases[] = {
      {{{"status", 404}}, "Error retrieving class-id: HTTP 404"},
      {{{"delay", 2.5}},
       "Error: Metadata request timed out after 1 seconds.",
       std::chrono::seconds(1)},
      {{{"body", "<html>oops</html>"}},
       "Error retrieving class-id: parse error at line 1, column 1: "
       "syntax error while parsing value - invalid literal"},
      {{{"json", {{"class-id", "null"}}}}, "Error: No valid class-id found in metadata response."},
      {{{"json", {{"class-id", true}}}},
       "Error retrieving class-id: \"class-id\" is not text or a number"},
      {{{"body_size", 5 << 20}}, "Error retrieving class-id: reply larger than 4 MiB"},
  };
  for (const auto& c : cases) {
    server->script({{"metadata", c.reply}});
    console.str("");
    EXPECT_FALSE(make_client().get_class_id(c.limit)) << c.reply;
    EXPECT_EQ(logged(), c.line + "\n") << c.reply;
  }
}

TEST_F(CloudshareClientTest, MetadataTransportFailuresUseTheHttpLayersDescription) {
  CloudshareClient client(
      "id", secret, logger,
      {"https://127.0.0.1:1", server->base(), server->base(), server->ca_file()}, no_retries());
  EXPECT_FALSE(client.get_class_id());
  EXPECT_TRUE(logged().starts_with(
      "Error retrieving class-id: the connection to 127.0.0.1:1 was refused ("))
      << logged();
}

TEST_F(CloudshareClientTest, ACaBundleThatCannotBeUsedIsNamedWithItsSetting) {
  // The settings check that the file can be read, not what it holds; and it
  // may have gone since.
  testing::write_text(dir / "empty.pem", "");
  testing::write_text(dir / "garbage.pem", "not a certificate\n");
  std::filesystem::create_directory(dir / "dir.pem");
  for (const char* name : {"empty.pem", "garbage.pem", "dir.pem", "missing.pem"}) {
    const std::string bundle = (dir / name).string();
    CloudshareClient client("id", secret, logger,
                            {server->base(), server->base(), server->base(), dir / name},
                            no_retries());
    console.str("");
    EXPECT_FALSE(client.get_class_id());
    EXPECT_TRUE(logged().starts_with("Error retrieving class-id: cannot use " + bundle +
                                     ", named in the ca_file setting ("))
        << logged();
    EXPECT_TRUE(logged().ends_with("); it must be a readable file of PEM certificates\n"))
        << logged();
  }
}

TEST_F(CloudshareClientTest, UnreadableRepliesEndTheRunNamingTheRequestNotTheBody) {
  struct Case {
    json script;
    std::string message;
  };
  const Case cases[] = {
      {{{"trainings", {{"json", {{"items", json::array()}}}}}},
       "trainings request failed: HTTP 200, reply lists no trainings"},
      {{{"trainings", {{"json", {{"items", {{{"name", "Intro"}, {"description", nullptr}}}}}}}}},
       "trainings request failed: HTTP 200, the chosen training's description is not text"},
      {{{"token", {{"body_size", 5 << 20}}}}, "token request failed: reply larger than 4 MiB"},
  };
  for (const auto& c : cases) {
    server->script(c.script);
    auto client = make_client();
    try {
      client.get_class_name("cls42");
      if (auto token = client.get_access_token()) {
        client.get_openai_key("Intro", *token);
      }
      ADD_FAILURE() << "no abnormal end for " << c.script;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
}

TEST_F(CloudshareClientTest, AClassReplyThatNamesNoClassGivesNoName) {
  const json replies[] = {{{"title", "Intro"}}, {{"name", nullptr}},   {{"name", ""}},
                          {{"name", " \t "}},   {{"name", {"Intro"}}}, {{"name", false}}};
  for (const json& reply : replies) {
    server->script({{"class", {{"json", reply}}}});
    console.str("");
    EXPECT_FALSE(make_client().get_class_name("cls42")) << reply;
    EXPECT_EQ(logged(), "Error: class lookup failed: the reply named no class\n") << reply;
  }
}

TEST_F(CloudshareClientTest, AClassNameGivenIsKeptForTheNextRunOfTheClass) {
  TempDir state;
  const auto client = [&] {
    return CloudshareClient("client-7", secret, logger,
                            {server->base(), server->base(), server->base(), server->ca_file()},
                            no_retries(), CloudshareClient::default_api_limits,
                            PlatformHold(state.path));
  };
  server->script({{"class", {{"json", {{"name", "Intro\nto AI"}}}}}});
  EXPECT_EQ(client().get_class_name("cls42"), "Intro\nto AI");
  // The next run of the same class asks nothing; another class asks.
  EXPECT_EQ(client().get_class_name("cls42"), "Intro\nto AI");
  EXPECT_EQ(server->requests().size(), 1u);
  server->script({{"class", {{"status", 429}}}});
  EXPECT_FALSE(client().get_class_name("cls43"));
  EXPECT_EQ(logged(), ": Class name pulled from API is: Intro\\x0Ato AI\n"
                      ": Class name kept from an earlier run of this boot: Intro\\x0Ato AI\n"
                      "Error: class lookup failed: HTTP 429\n");
  // Once the trainings were searched with it, a later run asks afresh.
  server->script();
  client().get_openai_key("Intro", {"Bearer", "tok"});
  EXPECT_EQ(PlatformHold(state.path).read_class_name("cls42"), std::nullopt);
}

TEST_F(CloudshareClientTest, OnlyThePlatformsRepliesMoveTheKeptBackOffLevel) {
  TempDir state;
  const PlatformHold hold(state.path);
  ASSERT_TRUE(hold.keep_level(8));
  CloudshareClient client("client-7", secret, logger,
                          {server->base(), server->base(), server->base(), server->ca_file()},
                          RetryPolicy(
                              std::chrono::seconds(60), RetryPolicy::Clock::now(),
                              [] { return 0.0; }, hold.read_level()),
                          {std::chrono::seconds(5), std::chrono::seconds(20)}, hold);
  // The VM's own service, busy once and then answering; the platform refusing for good.
  server->script({{"metadata", {{"status", 429}, {"times", 1}}}, {"class", {{"status", 404}}}});
  EXPECT_TRUE(client.get_class_id());
  EXPECT_FALSE(client.get_class_name("cls42"));
  EXPECT_EQ(hold.read_level(), 8);
  // The platform's own 2xx halves it.
  server->script();
  EXPECT_TRUE(client.get_class_name("cls42"));
  EXPECT_EQ(hold.read_level(), 4);
}

TEST_F(CloudshareClientTest, TheTrainingChosenAndAnAmbiguousClassNameAreLogged) {
  const auto training = [](const char* name, const char* key) {
    return json{{"name", name}, {"description", std::string("key=") + key}};
  };
  struct Case {
    json items;
    std::optional<std::string> key;
    std::string first_line;
  };
  const Case cases[] = {
      {{training("Databases", "sk-db"), training("Intro\x1b[2J two", "sk-two"),
        training("INTRO one", "sk-one")},
       "sk-two",
       "Warning: 1 more listed training carries the class name; the key is taken from the "
       "first: Intro\\x1B[2J two"},
      {{training("Databases", "sk-db"), training("Networks", "sk-net")},
       std::nullopt,
       "Error: the trainings reply lists 2 trainings, none of which carries the class name"},
  };
  for (const auto& c : cases) {
    server->script({{"trainings", {{"json", {{"items", c.items}}}}}});
    console.str("");
    EXPECT_EQ(make_client().get_openai_key("intro", {"Bearer", "tok"}), c.key);
    EXPECT_EQ(logged().substr(0, logged().find('\n')), c.first_line);
  }
}

TEST_F(CloudshareClientTest, ServersThatNeverAnswerEndTheRunAtTheLimit) {
  for (const char* endpoint : {"class", "token", "trainings"}) {
    server->script({{endpoint, {{"action", "hang"}}}});
    // Long enough for the requests before the one that hangs on a busy machine; the hang
    // lasts 120 s, so an end well before that is the limit's.
    auto client = make_client({std::chrono::seconds(3), std::chrono::seconds(5)});
    const auto started = std::chrono::steady_clock::now();
    try {
      client.get_class_name("cls42");
      if (auto token = client.get_access_token()) {
        client.get_openai_key("Intro", *token);
      }
      ADD_FAILURE() << "no abnormal end for " << endpoint;
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with(std::string(endpoint) +
                                                    " request failed: timed out waiting for " +
                                                    server->base().substr(8) + " ("))
          << e.what();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60)) << endpoint;
  }
}

TEST_F(CloudshareClientTest, NoAccessTokenIsLoggedWithTheStatusAndTheErrorCode) {
  struct Case {
    int status;
    json reply;
    std::string why;
  };
  const Case cases[] = {
      {401, {{"error", "invalid_client"}}, "HTTP 401: invalid_client"},
      {400,
       {{"error", "unsupported_grant_type"}, {"error_description", "sk-leak"}},
       "HTTP 400: unsupported_grant_type"},
      {401, {{"error", "bad client sk-leak"}}, "HTTP 401"},
      {200, {{"token_type", "Bearer"}}, "HTTP 200"},
      {200, {{"access_token", ""}}, "HTTP 200"},
      {503, {{"access_token", nullptr}}, "HTTP 503"},
  };
  for (const auto& c : cases) {
    server->script({{"token", {{"status", c.status}, {"json", c.reply}}}});
    console.str("");
    EXPECT_FALSE(make_client().get_access_token()) << c.reply;
    EXPECT_EQ(logged(), "Error: Failed to obtain OAuth2 Access Token.\n"
                        "Error: the token endpoint answered " +
                            c.why + "\n");
  }
}

TEST_F(CloudshareClientTest, TokenValuesWithLineBreaksAreNeverSent) {
  for (auto [type, token] :
       {std::pair{"Bearer\r\nX-Injected: 1", "tok"}, {"Bearer", "tok\nX: 1"}}) {
    server->script();
    EXPECT_THROW(make_client().get_openai_key("Intro", {type, token}), std::runtime_error);
    EXPECT_TRUE(server->requests().empty());
  }
}

TEST_F(CloudshareClientTest, ADescriptionWithoutEqualsGivesNoKey) {
  server->script({{"trainings",
                   {{"json", {{"items", {{{"name", "Intro"}, {"description", "no key yet"}}}}}}}}});
  EXPECT_FALSE(make_client().get_openai_key("Intro", {"Bearer", "tok"}));
  // Without "=" it may still hold the key in another form: all masked.
  EXPECT_EQ(logged(), ": Description field pulled is: **********\n: Pulled value to use is: \n");
}

} // namespace
} // namespace quorvane
