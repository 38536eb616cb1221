#include "tools/fake-cloud/fake_cloud.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <regex>
#include <thread>

namespace quelto::tools::fake_cloud {

namespace {

// Upper limit for a request body; serve refuses anything larger with 413, but only after scripted
// faults have had their turn.
constexpr std::size_t kMaxBody = 2 * 1024 * 1024;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Two hex digits per random byte, so random_hex(16) yields a 32-character token; each thread seeds
// its own generator once.
std::string random_hex(std::size_t bytes) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned>(rng() & 0xff);
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

std::string sms_code() {
  static thread_local std::mt19937 rng{std::random_device{}()};
  // Adds 100000 to a value below 900000, so the code is always six digits, from 100000 to 999999.
  return std::to_string(100000 + rng() % 900000);
}

void json_reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json; charset=utf-8");
}

void ok(httplib::Response& res, Json extra = Json::object()) {
  extra["ok"] = true;
  extra["code"] = 0;
  json_reply(res, 200, extra);
}

// Errors carry ok false and repeat the HTTP status as code, so a call with status 200 still reads
// as a failure in the body.
void refuse(httplib::Response& res, int status, const std::string& msg) {
  json_reply(res, status, {{"ok", false}, {"code", status}, {"msg", msg}});
}

// Yields an empty string when the key is missing or holds a non-string, so numeric fields never
// pass as text here.
std::string text_of(const Json& body, const char* key) {
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string bearer(const httplib::Request& req) {
  const std::string value = req.get_header_value("Authorization");
  // The prefix check is case-sensitive; "Bearer abc" gives "abc", and any other scheme or a
  // missing header gives an empty token, which matches no stored token.
  return value.rfind("Bearer ", 0) == 0 ? value.substr(7) : std::string();
}

// Accepts exactly eleven digits starting with 1, e.g. 13800001234; anything shorter, longer or
// containing other characters fails.
bool valid_phone(const std::string& phone) { return std::regex_match(phone, std::regex("1[0-9]{10}")); }

// The request body as JSON; an empty body is an empty object, anything else unparsable null.
Json parse_body(const std::string& text) {
  if (text.empty()) return Json::object();
  auto doc = Json::parse(text, nullptr, false);
  return doc.is_discarded() ? Json() : doc;
}

// Finds the element of `list` whose `key` member equals `value` (as text or number).
Json* find_by(Json& list, const char* key, const Json& value) {
  // Only the first match is returned. Items without the key are skipped, so callers cannot rely on
  // every record having that field.
  for (auto& item : list) {
    const auto it = item.find(key);
    if (it == item.end()) continue;
    // Text and numbers compare by their JSON text: an item id 7 matches the value "7", and an item
    // id "7" matches the value 7.
    if (*it == value || (it->is_number() && value.is_string() && it->dump() == value.get<std::string>()) ||
        (it->is_string() && value.is_number() && *it == value.dump())) {
      return &item;
    }
  }
  return nullptr;
}

}  // namespace

const char* base_name(Base base) { return base == Base::Account ? "account" : "automation"; }

FakeCloud::FakeCloud(std::vector<std::string> allowed_origins, bool mock_code)
    : allowed_origins_(std::move(allowed_origins)), mock_code_(mock_code) {}

// Without a list, the shell's loopback origins (its port is picked at run time).
bool FakeCloud::origin_allowed(const std::string& origin) const {
  if (allowed_origins_.empty()) {
    static const std::regex kLoopback(R"(http://(127\.0\.0\.1|localhost):[0-9]{1,5})");
    return std::regex_match(origin, kLoopback);
  }
  for (const auto& o : allowed_origins_) {
    if (o == origin) return true;
  }
  return false;
}

std::optional<Fault> FakeCloud::take_fault(Base base, const std::string& method, const std::string& path) {
  // Faults are keyed as "<base> <path>", the same form control writes, e.g. "account
  // /api/auth/login".
  const auto it = faults_.find(std::string(base_name(base)) + " " + path);
  if (it == faults_.end()) return std::nullopt;
  // An empty method in the fault matches every method.
  if (!it->second.method.empty() && it->second.method != method) return std::nullopt;
  Fault fault = it->second;
  // Only a positive count runs down: times 2 fires twice and then the entry is erased. Zero or a
  // negative count keeps the fault until the faults are cleared.
  if (it->second.times > 0 && --it->second.times == 0) faults_.erase(it);
  return fault;
}

void FakeCloud::serve(Base base, const httplib::Request& req, httplib::Response& res,
                      const std::atomic<bool>& stopping) {
  const std::string origin = req.get_header_value("Origin");
  // Requests without an Origin header get no CORS headers but are still served; only the preflight
  // below depends on the origin being allowed.
  const bool cors = !origin.empty() && origin_allowed(origin);
  if (cors) {
    res.set_header("Access-Control-Allow-Origin", origin);
    res.set_header("Vary", "Origin");
  }
  if (req.method == "OPTIONS") {
    // A preflight from an origin that is not allowed gets 403 with no body, and nothing is logged
    // or faulted.
    if (!cors) {
      res.status = 403;
      return;
    }
    res.set_header("Access-Control-Allow-Methods", "GET, POST, PUT, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Authorization, Content-Type, Accept");
    res.set_header("Access-Control-Max-Age", "600");
    res.status = 204;
    return;
  }
  std::optional<Fault> fault;
  {
    std::lock_guard g(m_);
    // Every non-preflight request is logged here before any fault or validation, so the log also
    // holds requests that are later refused.
    Json line = {{"base", base_name(base)}, {"method", req.method}, {"path", req.path},
                 {"query", Json::object()}, {"authorization", !req.get_header_value("Authorization").empty()},
                 {"origin", origin}, {"at", now_ms()}};
    for (const auto& [k, v] : req.params) line["query"][k] = v;
    line["body"] = parse_body(req.body);
    requests_.push_back(std::move(line));
    // Taking the fault under the same lock as the log keeps a counted fault from firing twice for
    // two concurrent requests.
    fault = take_fault(base, req.method, req.path);
  }
  std::fprintf(stderr, "fake-cloud: %s %s %s\n", base_name(base), req.method.c_str(), req.path.c_str());
  // The lock is already released, so other requests proceed during the delay. Polling every 10 ms
  // lets a stopping server end the wait early.
  if (fault && fault->delay_ms > 0) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(fault->delay_ms);
    while (!stopping && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (fault && !fault->redirect.empty()) {
    res.status = 302;
    res.set_header("Location", fault->redirect);
    return;
  }
  if (fault && fault->not_json) {
    res.status = fault->status ? fault->status : 200;
    res.set_content("<html><body>gateway page</body></html>", "text/html");
    return;
  }
  // A status together with replyLost does not refuse here; the request is handled normally and the
  // reply is cut off below.
  if (fault && fault->status && !fault->reply_lost) {
    refuse(res, fault->status, "scripted status " + std::to_string(fault->status));
    return;
  }
  if (req.body.size() > kMaxBody) {
    refuse(res, 413, "请求内容过大");
    return;
  }
  const Json body = parse_body(req.body);
  // parse_body gives null for unparsable text and a JSON array or scalar is not an object, so both
  // are 400; an empty body passes as an empty object.
  if (body.is_null() || (!body.is_object())) {
    refuse(res, 400, "请求不是 JSON 对象");
    return;
  }
  {
    // account and automation and every helper they call read and change shared state, so they must
    // run with m_ held.
    std::lock_guard g(m_);
    if (base == Base::Account) {
      account(req.method, req.path, req, body, res);
    } else {
      automation(req.method, req.path, req, body, res);
    }
  }
  if (fault && fault->reply_lost) {
    // The work is done; the client sees the headers and then a closed connection.
    auto size = std::max<std::size_t>(res.body.size(), 1);
    const std::string type = res.get_header_value("Content-Type");
    res.body.clear();
    res.set_content_provider(size, type, [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
  }
}

// ---- account base ----

User* FakeCloud::user_by_phone(const std::string& phone) {
  for (auto& u : users_) {
    if (u.phone == phone) return &u;
  }
  return nullptr;
}

User* FakeCloud::user_by_id(std::int64_t id) {
  for (auto& u : users_) {
    if (u.id == id) return &u;
  }
  return nullptr;
}

User& FakeCloud::create_user(const std::string& phone, const std::string& password, const std::string& nickname) {
  User u;
  u.id = next_user_++;
  u.phone = phone;
  u.password = password;
  // Without a nickname it uses the fixed prefix plus the last four digits of the phone, so
  // 13800001234 ends in 1234; a phone shorter than four characters is used whole.
  u.nickname = nickname.empty() ? "用户" + phone.substr(phone.size() >= 4 ? phone.size() - 4 : 0) : nickname;
  // Returns a reference into users_; a later create_user can move the elements, so callers must
  // not keep it across another creation.
  users_.push_back(std::move(u));
  return users_.back();
}

std::string FakeCloud::issue(std::map<std::string, std::int64_t>& tokens, std::int64_t id) {
  // Tokens are not checked for collisions; a repeated token would replace the earlier mapping.
  std::string token = random_hex(16);
  tokens[token] = id;
  return token;
}

Json FakeCloud::sign_in_data(const User& user, bool is_new) {
  return {{"token", issue(account_tokens_, user.id)}, {"phone", user.phone}, {"nickname", user.nickname},
          {"is_new", is_new}};
}

// Looks up the bearer token among account tokens only; session tokens are not accepted here.
User* FakeCloud::account_user(const httplib::Request& req) {
  const auto it = account_tokens_.find(bearer(req));
  return it == account_tokens_.end() ? nullptr : user_by_id(it->second);
}

User* FakeCloud::session_user(const httplib::Request& req, const Json& body) {
  // The service's own form: a query parameter on GET, a body field on POST.
  std::string token = req.method == "GET" ? req.get_param_value("token") : text_of(body, "token");
  const auto it = session_tokens_.find(token);
  return it == session_tokens_.end() ? nullptr : user_by_id(it->second);
}

void FakeCloud::auth(const std::string& path, const Json& body, httplib::Response& res) {
  const std::string phone = text_of(body, "phone");
  if (path == "/api/auth/sms_send") {
    if (!valid_phone(phone)) return refuse(res, 200, "手机号格式不正确");
    const std::string code = sms_code();
    // A new code replaces any earlier unused code for that phone. The code is also printed to
    // stderr and, when mock_code_ is set, returned in the reply.
    sms_codes_[phone] = code;
    std::fprintf(stderr, "fake-cloud: sms code for %s: %s\n", phone.c_str(), code.c_str());
    Json reply = {{"msg", "验证码已发送"}};
    if (mock_code_) reply["mock_code"] = code;
    return ok(res, reply);
  }
  const auto code_matches = [&] {
    const auto it = sms_codes_.find(phone);
    if (it == sms_codes_.end() || it->second != text_of(body, "code")) return false;
    // A matching code is erased, so it works once; a wrong code leaves the stored one in place.
    sms_codes_.erase(it);
    return true;
  };
  if (path == "/api/auth/sms_login") {
    if (!code_matches()) return refuse(res, 200, "验证码错误或已过期");
    User* user = user_by_phone(phone);
    const bool is_new = user == nullptr;
    // SMS login creates the user on first use with an empty password, and such a user cannot sign
    // in through /api/auth/login until a password is set.
    if (is_new) user = &create_user(phone, "", "");
    return ok(res, {{"data", sign_in_data(*user, is_new)}});
  }
  if (path == "/api/auth/login") {
    User* user = user_by_phone(phone);
    if (!user || user->password.empty() || user->password != text_of(body, "password")) {
      return refuse(res, 200, "手机号或密码错误");
    }
    return ok(res, {{"data", sign_in_data(*user, false)}});
  }
  if (path == "/api/auth/register") {
    if (!valid_phone(phone)) return refuse(res, 200, "手机号格式不正确");
    if (user_by_phone(phone)) return refuse(res, 200, "该手机号已注册");
    // The length is counted in bytes, so six ASCII characters pass.
    if (text_of(body, "password").size() < 6) return refuse(res, 200, "密码至少 6 位");
    User& user = create_user(phone, text_of(body, "password"), text_of(body, "nickname"));
    return ok(res, {{"data", sign_in_data(user, true)}});
  }
  if (path == "/api/auth/reset_password") {
    User* user = user_by_phone(phone);
    // With no such user the code is not checked and so not consumed; either failure gives the same
    // message.
    if (!user || !code_matches()) return refuse(res, 200, "验证码错误或已过期");
    // The new password is not length-checked, and a missing field sets it to empty, which blocks
    // password login.
    user->password = text_of(body, "new_password");
    return ok(res, {{"msg", "密码已重置"}});
  }
  refuse(res, 404, "not found");
}

void FakeCloud::account(const std::string& method, const std::string& path, const httplib::Request& req,
                        const Json& body, httplib::Response& res) {
  if (method == "POST" && path.rfind("/api/auth/", 0) == 0) return auth(path, body, res);
  // Trades an account token for a session token, refusing users without home_access;
  // /api/quelto_token on the automation base makes the same trade without that check.
  if (method == "POST" && path == "/api/velsora/session") {
    const auto it = account_tokens_.find(text_of(body, "quelto_token"));
    User* user = it == account_tokens_.end() ? nullptr : user_by_id(it->second);
    if (!user) return refuse(res, 401, "登录已失效");
    if (!user->home_access) return refuse(res, 403, "没有家居访问权限");
    return ok(res, {{"token", issue(session_tokens_, user->id)}});
  }
  // Everything below requires a path under /api/presets and a valid account bearer token.
  if (path.rfind("/api/presets", 0) != 0) return refuse(res, 404, "not found");
  User* user = account_user(req);
  if (!user) return refuse(res, 401, "登录已失效，请重新登录");
  if (path.rfind("/api/presets/automatic", 0) == 0) {
    // The prefix is cut off and the rest passed on, so /api/presets/automatic/pc-1 yields "/pc-1"
    // and the bare path yields "".
    return automatic_backups(method, path.substr(std::string("/api/presets/automatic").size()), req, *user, body, res);
  }
  if (method == "GET" && path == "/api/presets") {
    Json list = Json::array();
    for (const auto& p : user->presets) {
      // The payload comes along: the page summarises each preset's buttons.
      list.push_back({{"id", p["id"]}, {"name", p["name"]}, {"note", p["note"]}, {"is_default", p["is_default"]},
                      {"payload", p["payload"]}});
    }
    return ok(res, {{"data", list}});
  }
  if (method == "POST" && path == "/api/presets") {
    if (!body.contains("payload") || !body["payload"].is_object()) return refuse(res, 400, "预设内容无效");
    // Preset ids come from the user's own counter, so they are unique per user and never reused
    // after a removal.
    Json preset = {{"id", user->next_preset++}, {"name", text_of(body, "name")}, {"note", text_of(body, "note")},
                   {"is_default", body.value("is_default", false)}, {"payload", body["payload"]}};
    user->presets.push_back(preset);
    return ok(res, {{"data", {{"id", preset["id"]}}}, {"msg", "已保存"}});
  }
  static const std::regex kOne(R"(/api/presets/([0-9]+))");
  std::smatch m;
  if (method == "GET" && std::regex_match(path, m, kOne)) {
    // The path id is a number and find_by also matches presets whose id is stored as text.
    Json* preset = find_by(user->presets, "id", std::stoll(m[1]));
    if (!preset) return refuse(res, 404, "预设不存在");
    return ok(res, {{"data", {{"id", (*preset)["id"]}, {"name", (*preset)["name"]}, {"payload", (*preset)["payload"]}}}});
  }
  refuse(res, 404, "not found");
}

void FakeCloud::automatic_backups(const std::string& method, const std::string& rest, const httplib::Request& req,
                                  User& user, const Json& body, httplib::Response& res) {
  const std::string account_id = std::to_string(user.id);
  if (rest.empty() && method == "GET") {
    Json list = Json::array();
    // Backups are an object keyed by instance id; the list gives only id and time, and a single
    // GET returns the revision and snapshot.
    for (const auto& [id, b] : user.backups.items()) list.push_back({{"instanceId", id}, {"updatedAt", b["updatedAt"]}});
    return ok(res, {{"data", {{"version", 1}, {"accountId", account_id}, {"backups", list}}}});
  }
  // The instance part must be 1 to 128 characters of letters, digits, underscore or hyphen;
  // anything else is 404.
  static const std::regex kInstance(R"(/([A-Za-z0-9_-]{1,128}))");
  std::smatch m;
  if (!std::regex_match(rest, m, kInstance)) return refuse(res, 404, "not found");
  const std::string instance = m[1];
  // An instance with no backup reads as revision 0 with null snapshot and payload.
  const Json empty = {{"revision", 0}, {"snapshotId", nullptr}, {"updatedAt", 0}, {"payload", nullptr}};
  const Json current = user.backups.contains(instance) ? user.backups[instance] : empty;
  if (method == "GET") {
    Json data = {{"version", 1}, {"instanceId", instance}, {"accountId", account_id},
                 {"revision", current["revision"]}, {"snapshotId", current["snapshotId"]},
                 {"updatedAt", current["updatedAt"]}};
    // The stored payload is included only when the query has payload=1.
    if (req.get_param_value("payload") == "1") data["payload"] = current["payload"];
    return ok(res, {{"data", data}});
  }
  if (method == "PUT") {
    if (text_of(body, "accountId") != account_id || !body.contains("payload") || !body["payload"].is_object() ||
        text_of(body, "snapshotId").empty() || !body.contains("expectedRevision") ||
        !body["expectedRevision"].is_number_integer()) {
      return refuse(res, 400, "备份内容无效");
    }
    // Optimistic concurrency: expectedRevision must equal the stored revision. For a new instance
    // that is 0, and the first PUT makes it 1; a stale writer gets 409.
    if (body["expectedRevision"] != current["revision"]) return refuse(res, 409, "备份版本已变化");
    Json next = {{"revision", current["revision"].get<std::int64_t>() + 1}, {"snapshotId", body["snapshotId"]},
                 {"updatedAt", now_ms()}, {"payload", body["payload"]}};
    user.backups[instance] = next;
    return ok(res, {{"data", {{"version", 1}, {"accountId", account_id}, {"instanceId", instance},
                              {"snapshotId", next["snapshotId"]}, {"revision", next["revision"]}}}});
  }
  refuse(res, 405, "method not allowed");
}

// ---- automation base ----

void FakeCloud::automation(const std::string& method, const std::string& path, const httplib::Request& req,
                           const Json& body, httplib::Response& res) {
  if (method == "POST" && path == "/quelto/api/auth/attendance-ticket") {
    if (!account_user(req)) return refuse(res, 401, "登录已失效");
    // The ticket is random and not stored, so nothing later checks it.
    return ok(res, {{"data", {{"ticket", "ticket-" + random_hex(8)}}}});
  }
  if (method == "POST" && path == "/api/quelto_token") {
    const auto it = account_tokens_.find(text_of(body, "quelto_token"));
    if (it == account_tokens_.end()) return refuse(res, 401, "登录已失效");
    // Unlike the account base's session route, home_access is not checked here.
    return ok(res, {{"token", issue(session_tokens_, it->second)}});
  }
  User* user = session_user(req, body);
  if (!user) return refuse(res, 401, "家居会话已失效");
  const bool get = method == "GET";
  if (get && path == "/api/auto/overview") {
    Json reply = user->automation;
    // server_time is in seconds, while now_ms gives milliseconds.
    reply["server_time"] = now_ms() / 1000;
    return ok(res, reply);
  }
  if (get && path == "/api/auto/devices") return ok(res, {{"mijia", user->mijia}, {"tuya", user->tuya}});
  static const std::regex kRecord(R"(/api/auto/(scene|schedule|trigger)/(save|run|delete|toggle))");
  std::smatch m;
  if (!get && std::regex_match(path, m, kRecord)) {
    // The record kind picks the list by adding "s", so scene/save writes to the "scenes" member of
    // the user's automation data.
    Json& list = user->automation[std::string(m[1]) + "s"];
    const std::string action = m[2];
    const Json id = body.value("id", Json());
    if (action == "save") {
      Json record = body;
      // The session token arrives in the body and is removed so it is not stored with the record.
      record.erase("token");
      if (!record["id"].is_number_integer()) {
        // Records are numbered as the service numbers them: one more than the highest so far.
        std::int64_t next = 1;
        for (const auto& r : list) {
          // Records with ids 1 and 4 give a new id of 5; an empty list gives 1.
          if (r.contains("id") && r["id"].is_number_integer()) next = std::max(next, r["id"].get<std::int64_t>() + 1);
        }
        record["id"] = next;
      }
      // Saving with an existing id replaces that whole record; an unknown integer id adds it under
      // that id.
      if (Json* existing = find_by(list, "id", record["id"])) {
        *existing = record;
      } else {
        list.push_back(record);
      }
      return ok(res, {{"id", record["id"]}});
    }
    Json* existing = find_by(list, "id", id);
    // A missing record is answered with HTTP 200 and ok false.
    if (!existing) return refuse(res, 200, "记录不存在");
    if (action == "delete") {
      for (auto it = list.begin(); it != list.end(); ++it) {
        // find_by returns a pointer into the list, so the element to erase is found by address.
        if (&*it == existing) {
          list.erase(it);
          break;
        }
      }
      return ok(res);
    }
    if (action == "toggle") {
      (*existing)["enabled"] = body.value("enabled", !existing->value("enabled", true));
      return ok(res);
    }
    Json results = Json::array();
    // Running only reports: each action yields ok true with its label, or a default label when the
    // action has none or is not an object.
    for (const auto& a : existing->value("actions", Json::array())) {
      results.push_back({{"ok", true}, {"label", a.is_object() ? a.value("label", "动作") : "动作"}});
    }
    return ok(res, {{"results", results}});
  }
  if (get && path == "/api/auto/pc/pending") return ok(res, {{"commands", user->pc_commands}});
  if (!get && path == "/api/auto/pc/ack") {
    Json ack = body;
    ack.erase("token");
    user->pc_acks.push_back(ack);
    auto& list = user->pc_commands;
    for (auto it = list.begin(); it != list.end(); ++it) {
      // The ack is stored even when no pending command has that id; only the first matching
      // command is removed.
      if ((*it)["id"] == body.value("id", Json())) {
        list.erase(it);
        break;
      }
    }
    return ok(res);
  }
  if (path == "/api/home/preferences") {
    if (!get) {
      const std::string action = text_of(body, "action");
      const Json fields = body.value("fields", Json::object());
      Json& p = user->preferences;
      if (action == "block") {
        // Blocks are keyed provider and device id joined by a colon, e.g. mijia and abc give
        // "mijia:abc".
        const std::string key = fields.value("provider", "") + ":" + fields.value("device_id", "");
        if (fields.value("blocked", false)) {
          p["blocked"][key] = true;
        } else {
          p["blocked"].erase(key);
        }
      } else if (action == "group") {
        Json scope = fields.value("scope", Json::object());
        Json& groups = p["groups"];
        for (auto it = groups.begin(); it != groups.end(); ++it) {
          // Groups are compared without their blocked flag, so one scope has at most one entry; it
          // is removed and added back only when blocked is true.
          Json probe = *it;
          probe.erase("blocked");
          if (probe == scope) {
            groups.erase(it);
            break;
          }
        }
        if (fields.value("blocked", false)) {
          scope["blocked"] = true;
          groups.push_back(scope);
        }
      } else if (action == "layout") {
        // Only these three layout keys are copied; other fields are ignored and missing ones keep
        // their stored values.
        for (const char* k : {"sort", "device_order", "channel_order"}) {
          if (fields.contains(k)) p[k] = fields[k];
        }
      } else {
        return refuse(res, 400, "未知操作");
      }
    }
    // A GET, or a POST that succeeds, returns the whole preferences object.
    return ok(res, {{"preferences", user->preferences}});
  }
  if (get && path == "/api/mijia/devices") return ok(res, {{"devices", user->mijia}});
  if (get && path == "/api/tuya/devices") return ok(res, {{"devices", user->tuya}});
  if (!get && path == "/api/mijia/set_prop") {
    Json* device = find_by(user->mijia, "did", body.value("did", Json()));
    if (!device) return refuse(res, 200, "设备不存在");
    // A device without an online field counts as online.
    if (!device->value("online", true)) return refuse(res, 200, "设备离线");
    // In deferred mode nothing changes; the value is applied only when a test posts
    // /control/mijia/report.
    if (user->mijia_deferred) return ok(res, {{"verified", false}, {"msg", "指令已下发，等待设备回报"}});
    const Json siid = body.value("siid", Json()), piid = body.value("piid", Json()), value = body.value("value", Json());
    const std::int64_t ts = now_ms() / 1000;
    // Both the switch and every prop with the same siid and piid get the value, with a time in
    // seconds.
    if (device->contains("switch") && (*device)["switch"].value("siid", Json()) == siid &&
        (*device)["switch"].value("piid", Json()) == piid) {
      (*device)["switch"]["value"] = value;
      (*device)["switch"]["ts"] = ts;
    }
    for (auto& p : (*device)["props"]) {
      if (p.value("siid", Json()) == siid && p.value("piid", Json()) == piid) {
        p["value"] = value;
        p["ts"] = ts;
      }
    }
    return ok(res, {{"verified", true}, {"value", value}, {"route", "cloud"}});
  }
  if (!get && path == "/api/tuya/set") {
    Json* device = find_by(user->tuya, "id", body.value("device_id", Json()));
    if (!device) return refuse(res, 200, "设备不存在");
    const std::string code = text_of(body, "code");
    // A code the device does not report yet is appended as a new status entry.
    Json* status = find_by((*device)["status"], "code", code);
    if (status) {
      (*status)["value"] = body.value("value", Json());
    } else {
      (*device)["status"].push_back({{"code", code}, {"value", body.value("value", Json())}});
    }
    return ok(res);
  }
  if (get && path == "/api/wechat/contacts") return ok(res, {{"contacts", user->contacts}});
  refuse(res, 404, "not found");
}

// ---- control ----

void FakeCloud::seed(const Json& doc) {
  // Seeding merges into existing users found by phone, so it can be called more than once.
  for (const auto& u : doc.value("users", Json::array())) {
    const std::string phone = u.value("phone", "");
    User* user = user_by_phone(phone);
    if (!user) user = &create_user(phone, u.value("password", ""), u.value("nickname", ""));
    if (u.contains("password")) user->password = u["password"];
    user->home_access = u.value("homeAccess", user->home_access);
    user->mijia_deferred = u.value("mijiaDeferred", user->mijia_deferred);
    // Seeded presets are appended with fresh ids, so seeding twice doubles them.
    for (const auto& p : u.value("presets", Json::array())) {
      Json preset = {{"id", user->next_preset++}, {"name", p.value("name", "预设")}, {"note", p.value("note", "")},
                     {"is_default", p.value("is_default", false)}, {"payload", p.value("payload", Json::object())}};
      user->presets.push_back(preset);
    }
    if (u.contains("mijia")) user->mijia = u["mijia"];
    if (u.contains("tuya")) user->tuya = u["tuya"];
    // update replaces top-level keys and leaves the other keys of preferences and backups as they
    // were.
    if (u.contains("preferences")) user->preferences.update(u["preferences"]);
    if (u.contains("contacts")) user->contacts = u["contacts"];
    if (u.contains("backups")) user->backups.update(u["backups"]);
    for (const auto& t : u.value("pcCommands", Json::array())) {
      // The default id is built before value checks the field, so the counter advances even for
      // commands that bring their own id.
      user->pc_commands.push_back({{"id", t.value("id", Json(next_pc_command_++))}, {"text", t.value("text", "")}});
    }
  }
}

namespace {

Json user_view(const User& u) {
  // The id is given as text, as accountId is in the backup replies.
  return {{"id", std::to_string(u.id)}, {"phone", u.phone}, {"nickname", u.nickname}, {"presets", u.presets},
          {"backups", u.backups}, {"automation", u.automation}, {"mijia", u.mijia}, {"tuya", u.tuya},
          {"preferences", u.preferences}, {"pcCommands", u.pc_commands}, {"pcAcks", u.pc_acks}};
}

}  // namespace

void FakeCloud::control(const httplib::Request& req, httplib::Response& res) {
  const Json body = parse_body(req.body);
  // Control routes also reject non-object bodies; a GET with an empty body passes as an empty
  // object.
  if (body.is_null() || !body.is_object()) return json_reply(res, 400, {{"error", "body must be a JSON object"}});
  std::lock_guard g(m_);
  const std::string& p = req.path;
  if (p == "/control/seed" && req.method == "POST") {
    seed(body);
    return json_reply(res, 200, {{"ok", true}});
  }
  if (p == "/control/requests") {
    Json list = requests_;
    // The reply holds the log as it was before clearing, so a test can read and reset it in one
    // call.
    if (req.method == "DELETE" || req.get_param_value("clear") == "1") requests_ = Json::array();
    return json_reply(res, 200, list);
  }
  if (p == "/control/sms") {
    const auto it = sms_codes_.find(req.get_param_value("phone"));
    return json_reply(res, 200, {{"code", it == sms_codes_.end() ? Json() : Json(it->second)}});
  }
  if (p == "/control/options" && req.method == "POST") {
    mock_code_ = body.value("mockCode", mock_code_);
    return json_reply(res, 200, {{"ok", true}});
  }
  if (p == "/control/faults" && req.method == "DELETE") {
    faults_.clear();
    return json_reply(res, 200, {{"ok", true}});
  }
  if (p == "/control/fault" && req.method == "POST") {
    const std::string base = body.value("base", "account");
    if ((base != "account" && base != "automation") || !body.contains("path")) {
      return json_reply(res, 400, {{"error", "fault needs base account|automation and path"}});
    }
    Fault f;
    f.method = body.value("method", "");
    // A missing times gives -1, which keeps the fault until the faults are cleared; a later fault
    // on the same key replaces the earlier one.
    f.status = body.value("status", 0);
    f.delay_ms = body.value("delayMs", 0);
    f.not_json = body.value("notJson", false);
    f.redirect = body.value("redirect", "");
    f.reply_lost = body.value("replyLost", false);
    f.times = body.value("times", -1);
    faults_[base + " " + body["path"].get<std::string>()] = f;
    return json_reply(res, 200, {{"ok", true}});
  }
  if (p == "/control/user") {
    const User* u = user_by_phone(req.get_param_value("phone"));
    if (!u) return json_reply(res, 404, {{"error", "no such user"}});
    return json_reply(res, 200, user_view(*u));
  }
  if (p == "/control/mijia/report" && req.method == "POST") {
    User* u = user_by_phone(body.value("phone", ""));
    Json* device = u ? find_by(u->mijia, "did", body.value("did", Json())) : nullptr;
    if (!device) return json_reply(res, 404, {{"error", "no such device"}});
    const std::int64_t ts = now_ms() / 1000;
    const Json siid = body.value("siid", Json()), piid = body.value("piid", Json());
    // Uses the same siid and piid matching as set_prop, so a report after a deferred write
    // completes it.
    if (device->contains("switch") && (*device)["switch"].value("siid", Json()) == siid &&
        (*device)["switch"].value("piid", Json()) == piid) {
      (*device)["switch"]["value"] = body["value"];
      (*device)["switch"]["ts"] = ts;
    }
    for (auto& prop : (*device)["props"]) {
      if (prop.value("siid", Json()) == siid && prop.value("piid", Json()) == piid) {
        prop["value"] = body["value"];
        prop["ts"] = ts;
      }
    }
    return json_reply(res, 200, {{"ok", true}});
  }
  json_reply(res, 404, {{"error", "unknown control path"}});
}

}  // namespace quelto::tools::fake_cloud
