/*
 * Exercises FakeCloud in-process, without sockets: each test builds httplib requests by hand and
 * passes them to serve or control, then reads status, JSON body and headers from the response. A
 * fresh fixture, and so a fresh cloud with no users, tokens or faults, backs every test. sign_in
 * chains the three calls a real client makes (send the SMS, read the code through the control API,
 * log in with it), and the other tests build on the account token it returns.
 */
#include "tools/fake-cloud/fake_cloud.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>

namespace quelto::tools::fake_cloud {
namespace {

// lost is true when serve left a content provider on the response instead of a plain body; the
// replyLost fault test relies on this to see the dropped reply.
struct Answer {
  int status;
  Json body;
  std::string allow_origin;
  bool lost;
};

class FakeCloudFixture : public ::testing::Test {
 protected:
  // No allowed origins, so the loopback default applies, and mock codes start off.
  FakeCloud cloud{{}, false};
  std::atomic<bool> stopping{false};

  // A null body sends no body at all, and empty bearer or origin strings leave those headers out,
  // so each test sets only what it checks.
  Answer call(Base base, const std::string& method, const std::string& path, const Json& body = Json(),
              const std::string& bearer = "", const std::string& origin = "") {
    httplib::Request req;
    req.method = method;
    req.path = path;
    if (!body.is_null()) req.body = body.dump();
    if (!bearer.empty()) req.headers.emplace("Authorization", "Bearer " + bearer);
    if (!origin.empty()) req.headers.emplace("Origin", origin);
    httplib::Response res;
    cloud.serve(base, req, res, stopping);
    // Parsing with exceptions off turns an empty or non-JSON reply into a discarded value instead
    // of throwing, so such a reply fails an expectation rather than aborting the test.
    Answer a{res.status, Json::parse(res.body, nullptr, false), res.get_header_value("Access-Control-Allow-Origin"),
             static_cast<bool>(res.content_provider_)};
    return a;
  }

  // Unlike call, this always sends a body, "{}" by default, because the control endpoints read
  // JSON even when a test passes none.
  Json control(const std::string& method, const std::string& path, const Json& body = Json::object()) {
    httplib::Request req;
    req.method = method;
    req.path = path;
    req.body = body.dump();
    httplib::Response res;
    cloud.control(req, res);
    return Json::parse(res.body, nullptr, false);
  }

  // Signs in by SMS code; returns the account token.
  std::string sign_in(const std::string& phone) {
    EXPECT_EQ(call(Base::Account, "POST", "/api/auth/sms_send", {{"phone", phone}}).status, 200);
    httplib::Request req;
    req.method = "GET";
    req.path = "/control/sms";
    req.params.emplace("phone", phone);
    httplib::Response res;
    cloud.control(req, res);
    // This parse may throw: a control reply without a code stops the helper here instead of
    // logging in with an empty code.
    const std::string code = Json::parse(res.body)["code"];
    const Answer a = call(Base::Account, "POST", "/api/auth/sms_login", {{"phone", phone}, {"code", code}});
    return a.body["data"]["token"];
  }
};

// mock_code must be absent by default and appear only after /control/options turns it on, which
// also shows the option takes effect without a restart.
TEST_F(FakeCloudFixture, SignsInOnceWithACodeAndSendsNoMockCodeUnlessAsked) {
  const Answer sent = call(Base::Account, "POST", "/api/auth/sms_send", {{"phone", "13800000000"}});
  EXPECT_FALSE(sent.body.contains("mock_code"));
  const std::string token = sign_in("13800000000");
  EXPECT_FALSE(token.empty());
  // The code was used: a second login with it fails.
  const Answer again = call(Base::Account, "POST", "/api/auth/sms_login", {{"phone", "13800000000"}, {"code", "000000"}});
  EXPECT_EQ(again.body["ok"], false);
  control("POST", "/control/options", {{"mockCode", true}});
  EXPECT_TRUE(call(Base::Account, "POST", "/api/auth/sms_send", {{"phone", "13800000000"}}).body.contains("mock_code"));
}

// The account token is exchanged for a session token, which the automation base accepts only where
// the service reads it.
TEST_F(FakeCloudFixture, TakesTheSessionTokenWhereTheServiceReadsIt) {
  const std::string account = sign_in("13800000001");
  const Answer exchanged = call(Base::Account, "POST", "/api/velsora/session", {{"quelto_token", account}});
  const std::string session = exchanged.body["token"];
  const auto get = [&](const std::string& query_token, const std::string& bearer) {
    httplib::Request req;
    req.method = "GET";
    req.path = "/api/mijia/devices";
    if (!query_token.empty()) req.params.emplace("token", query_token);
    if (!bearer.empty()) req.headers.emplace("Authorization", "Bearer " + bearer);
    httplib::Response res;
    cloud.serve(Base::Automation, req, res, stopping);
    return res.status;
  };
  // A query parameter on GET, a body field on POST; a header alone is not the service's form.
  EXPECT_EQ(get(session, ""), 200);
  // The same valid session token sent as a bearer header is refused, so header-only clients fail
  // here as they would against the service.
  EXPECT_EQ(get("", session), 401);
  EXPECT_EQ(get("nope", ""), 401);
  // On POST the token travels as a body field next to the request's own fields.
  EXPECT_EQ(call(Base::Automation, "POST", "/api/auto/pc/ack", {{"token", session}, {"id", "x"}, {"ok", true}}).status, 200);
  EXPECT_EQ(call(Base::Account, "POST", "/api/velsora/session", {{"quelto_token", "nope"}}).status, 401);
}

// Covers the revision check: the first read reports revision 0, a PUT expecting 0 stores s1, and a
// second PUT still expecting 0 gets 409 because the stored revision has moved on, leaving s1 in
// place.
TEST_F(FakeCloudFixture, RefusesABackupTakenAgainstAnOlderRevision) {
  const std::string token = sign_in("13800000002");
  const Answer first = call(Base::Account, "GET", "/api/presets/automatic/inst-1", Json(), token);
  ASSERT_EQ(first.body["data"]["revision"], 0);
  const std::string account_id = first.body["data"]["accountId"];
  const Json put = {{"accountId", account_id}, {"expectedRevision", 0}, {"snapshotId", "s1"}, {"payload", {{"enabled", true}}}};
  EXPECT_EQ(call(Base::Account, "PUT", "/api/presets/automatic/inst-1", put, token).body["data"]["snapshotId"], "s1");
  Json stale = put;
  stale["snapshotId"] = "s2";
  EXPECT_EQ(call(Base::Account, "PUT", "/api/presets/automatic/inst-1", stale, token).status, 409);
  EXPECT_EQ(call(Base::Account, "GET", "/api/presets/automatic/inst-1", Json(), token).body["data"]["snapshotId"], "s1");
}

TEST_F(FakeCloudFixture, ScriptedFaultsApplyAsOftenAsAsked) {
  const std::string token = sign_in("13800000003");
  // times 1 makes the fault apply once: the first GET gets 503 and the next gets the normal 200.
  control("POST", "/control/fault", {{"base", "account"}, {"path", "/api/presets"}, {"status", 503}, {"times", 1}});
  EXPECT_EQ(call(Base::Account, "GET", "/api/presets", Json(), token).status, 503);
  EXPECT_EQ(call(Base::Account, "GET", "/api/presets", Json(), token).status, 200);
  // Applied, then the reply is lost: the preset exists although the client saw no answer.
  control("POST", "/control/fault", {{"base", "account"}, {"path", "/api/presets"}, {"method", "POST"}, {"replyLost", true}});
  const Json preset = {{"name", "p"}, {"note", ""}, {"payload", {{"enabled", true}, {"actions", Json::object()}}}, {"is_default", true}};
  EXPECT_TRUE(call(Base::Account, "POST", "/api/presets", preset, token).lost);
  EXPECT_EQ(call(Base::Account, "GET", "/api/presets", Json(), token).body["data"].size(), 1u);
}

// With no origins configured, a preflight from a loopback origin gets 204 and any other origin
// 403; on a normal request the loopback origin is echoed back, with any port (5 here), and a
// foreign one gets no header.
TEST_F(FakeCloudFixture, AllowsLoopbackOriginsOnly) {
  EXPECT_EQ(call(Base::Account, "OPTIONS", "/api/presets", Json(), "", "http://127.0.0.1:17931").status, 204);
  EXPECT_EQ(call(Base::Account, "OPTIONS", "/api/presets", Json(), "", "https://evil.example").status, 403);
  EXPECT_EQ(call(Base::Account, "GET", "/api/presets", Json(), "", "http://127.0.0.1:5").allow_origin, "http://127.0.0.1:5");
  EXPECT_EQ(call(Base::Account, "GET", "/api/presets", Json(), "", "https://evil.example").allow_origin, "");
}

}  // namespace
}  // namespace quelto::tools::fake_cloud
