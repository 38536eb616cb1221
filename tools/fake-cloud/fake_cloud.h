#pragma once
// The fake cloud service: the account and automation halves of the maker's cloud, in memory,
// for tests and scripts/run. Both halves are served over HTTPS by main.cpp; this class holds
// the data, answers the requests and keeps what a test asks to see (recorded requests, SMS
// codes, scripted faults). Everything is behind one mutex; handlers may run on any listener
// thread.

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quelto::tools::fake_cloud {

using Json = nlohmann::json;

enum class Base { Account, Automation };

const char* base_name(Base base);

// A scripted misbehaviour for one base and path (the query is not part of the path).
struct Fault {
  std::string method;       // empty: any
  int status = 0;           // 0: the normal status
  int delay_ms = 0;         // before anything is done
  bool not_json = false;    // an HTML page in place of the JSON reply
  std::string redirect;     // a 302 to this location
  bool reply_lost = false;  // the request is applied, then the connection closes mid-reply
  int times = -1;           // how many requests it applies to; -1 = until cleared
};

struct User {
  std::int64_t id = 0;
  std::string phone;
  std::string password;
  std::string nickname;
  bool home_access = true;
  // set_prop answers "accepted, not verified" and leaves the value for a later report.
  bool mijia_deferred = false;
  Json presets = Json::array();
  std::int64_t next_preset = 1;
  Json backups = Json::object();  // instanceId -> {revision, snapshotId, updatedAt, payload}
  Json automation = {{"scenes", Json::array()}, {"schedules", Json::array()}, {"triggers", Json::array()},
                     {"logs", Json::array()}};
  Json mijia = Json::array();
  Json tuya = Json::array();
  Json preferences = {{"blocked", Json::object()}, {"groups", Json::array()}, {"sort", "name"},
                      {"device_order", Json::array()}, {"channel_order", Json::object()}};
  Json pc_commands = Json::array();
  Json pc_acks = Json::array();
  Json contacts = Json::array();
};

class FakeCloud {
 public:
  FakeCloud(std::vector<std::string> allowed_origins, bool mock_code);

  // One request to a listener of `base`; `stopping` ends scripted delays early.
  void serve(Base base, const httplib::Request& req, httplib::Response& res, const std::atomic<bool>& stopping);
  // One request to the control listener (plain http on loopback).
  void control(const httplib::Request& req, httplib::Response& res);

 private:
  bool origin_allowed(const std::string& origin) const;
  std::optional<Fault> take_fault(Base base, const std::string& method, const std::string& path);

  void account(const std::string& method, const std::string& path, const httplib::Request& req, const Json& body,
               httplib::Response& res);
  void automation(const std::string& method, const std::string& path, const httplib::Request& req, const Json& body,
                  httplib::Response& res);
  void auth(const std::string& path, const Json& body, httplib::Response& res);
  void automatic_backups(const std::string& method, const std::string& rest, const httplib::Request& req,
                         User& user, const Json& body, httplib::Response& res);

  User* user_by_phone(const std::string& phone);
  User* user_by_id(std::int64_t id);
  User& create_user(const std::string& phone, const std::string& password, const std::string& nickname);
  User* account_user(const httplib::Request& req);
  User* session_user(const httplib::Request& req, const Json& body);
  std::string issue(std::map<std::string, std::int64_t>& tokens, std::int64_t id);
  Json sign_in_data(const User& user, bool is_new);
  void seed(const Json& doc);

  std::vector<std::string> allowed_origins_;
  mutable std::mutex m_;
  std::vector<User> users_;
  std::int64_t next_user_ = 10001;
  std::map<std::string, std::int64_t> account_tokens_;
  std::map<std::string, std::int64_t> session_tokens_;
  std::map<std::string, std::string> sms_codes_;  // phone -> code
  std::map<std::string, Fault> faults_;           // "<base> <path>" -> fault
  Json requests_ = Json::array();
  bool mock_code_ = false;
  std::int64_t next_pc_command_ = 1;
};

}  // namespace quelto::tools::fake_cloud
