// The bridge endpoint of the daily feedback card. Without a scenario entry for the path it
// plays the assistant's feedback collector, in memory for the life of the process:
//   GET  /daily-feedback   the state {ok, mode, issues, areas, issue_types, reports,
//                          diagnostics_preview, diagnostics_report_id}
//   POST /daily-feedback   {action, ...}: configure {mode}; record {area, issue, summary};
//                          prepare; discard {id | "today"}; edit {id, content};
//                          preview_diagnostics {id}; send {id, content, diagnostics_hash?}.
//                          Answers the new state, or 400 {ok: false, error}. Each send is
//                          appended to feedback-sent.jsonl in the record folder.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "tools/stand-in-assistant/stand_in.h"

namespace quelto::tools::stand_in {
namespace {

constexpr std::size_t kSummaryMax = 180;
constexpr std::size_t kContentMax = 2600;

struct FeedbackState {
  std::mutex m;
  std::string mode = "off";
  Json issues = Json::array();
  Json reports = Json::array();
  Json preview = nullptr;
  Json preview_report = nullptr;
  int next_issue = 1;
  int next_report = 1;
  int previews = 0;
};

FeedbackState& state() {
  static FeedbackState* s = new FeedbackState();  // lives for the process, like the server
  return *s;
}

const Json& areas() {
  static const Json a = Json::array({"语音输入", "按键映射", "岚宝 AI", "设备连接"});
  return a;
}

const Json& issue_types() {
  static const Json t = Json::array({"无法使用", "反应慢", "结果不对", "其他"});
  return t;
}

bool listed(const Json& list, const std::string& value) {
  for (const auto& v : list)
    if (v == value) return true;
  return false;
}

// Characters as the page counts them: code points of the UTF-8 text.
std::size_t characters(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

std::string today() {
  const auto now = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(base::default_clock().wall_now()));
  std::tm local{};
  localtime_r(&now, &local);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", &local);
  return day;
}

// An opaque token that names one preview: the send must carry the one it was shown.
std::string preview_hash(const std::string& text, int serial) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text + "#" + std::to_string(serial)) h = (h ^ c) * 1099511628211ULL;
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return out;
}

Json snapshot(const FeedbackState& s) {
  return Json{{"ok", true},         {"mode", s.mode},       {"issues", s.issues},
              {"areas", areas()},   {"issue_types", issue_types()},
              {"reports", s.reports}, {"diagnostics_preview", s.preview}, {"diagnostics_report_id", s.preview_report}};
}

Json* pending_report(FeedbackState& s, const std::string& id) {
  for (auto& r : s.reports)
    if (r.value("id", "") == id && r.value("status", "") == "pending") return &r;
  return nullptr;
}

std::string text_of(const Json& body, const char* key) {
  return body.contains(key) && body[key].is_string() ? body[key].get<std::string>() : std::string();
}

void clear_preview(FeedbackState& s) {
  s.preview = nullptr;
  s.preview_report = nullptr;
}

// Applies one action under the state's lock; the refusal's text, or empty.
std::string apply(FeedbackState& s, const Json& body, StandIn& stand_in) {
  const std::string action = text_of(body, "action");
  const std::string id = text_of(body, "id");
  if (action == "configure") {
    const std::string mode = text_of(body, "mode");
    if (mode != "off" && mode != "review" && mode != "auto") return "反馈方式不正确";
    s.mode = mode;
    return {};
  }
  if (action == "record") {
    if (s.mode == "off") return "请先开启反馈收集";
    const std::string area = text_of(body, "area");
    const std::string issue = text_of(body, "issue");
    const std::string summary = text_of(body, "summary");
    if (!listed(areas(), area) || !listed(issue_types(), issue)) return "请选择功能和问题类型";
    if (summary.empty() || characters(summary) > kSummaryMax) return "问题描述应为 1 到 180 字";
    for (auto& i : s.issues) {
      if (i["area"] == area && i["issue"] == issue && i["summary"] == summary) {
        i["count"] = i["count"].get<int>() + 1;
        return {};
      }
    }
    s.issues.push_back({{"id", "issue-" + std::to_string(s.next_issue++)},
                        {"day", today()},
                        {"area", area},
                        {"issue", issue},
                        {"summary", summary},
                        {"count", 1}});
    return {};
  }
  if (action == "prepare") {
    if (s.mode == "off") return "请先开启反馈收集";
    if (s.issues.empty()) return "今天还没有记录问题";
    std::string content = today() + " 反馈摘要\n";
    for (const auto& i : s.issues)
      content += "- " + i["area"].get<std::string>() + " · " + i["issue"].get<std::string>() + "：" +
                 i["summary"].get<std::string>() + "（" + std::to_string(i["count"].get<int>()) + " 次）\n";
    s.reports.push_back({{"id", "report-" + std::to_string(s.next_report++)},
                         {"day", today()},
                         {"status", "pending"},
                         {"content", content}});
    s.issues = Json::array();
    return {};
  }
  if (action == "discard") {
    if (id == "today") {
      s.issues = Json::array();
      return {};
    }
    if (!pending_report(s, id)) return "找不到待确认的报告";
    Json kept = Json::array();
    for (auto& r : s.reports)
      if (r.value("id", "") != id) kept.push_back(r);
    s.reports = kept;
    if (s.preview_report == id) clear_preview(s);
    return {};
  }
  if (action == "edit" || action == "send") {
    Json* report = pending_report(s, id);
    if (!report) return "找不到待确认的报告";
    const std::string content = text_of(body, "content");
    if (content.empty() || characters(content) > kContentMax) return "报告内容应为 1 到 2600 字";
    if (action == "edit") {
      (*report)["content"] = content;
      return {};
    }
    const bool with_diagnostics = body.contains("diagnostics_hash");
    if (with_diagnostics &&
        (s.preview_report != id || !s.preview.is_object() || s.preview["diagnostics_hash"] != body["diagnostics_hash"]))
      return "诊断预览已变化，请重新生成";
    stand_in.append_record("feedback-sent.jsonl", body);
    (*report)["content"] = content;
    (*report)["status"] = "sent";
    if (with_diagnostics || s.preview_report == id) clear_preview(s);
    return {};
  }
  if (action == "preview_diagnostics") {
    if (!pending_report(s, id)) return "找不到待确认的报告";
    const std::string diagnostics = "连接：已连接 RC001\n语音：最近 1 次会话正常结束\n按键：未见异常";
    s.preview = {{"usage_count", 12},
                 {"error_count", 1},
                 {"diagnostics", diagnostics},
                 {"diagnostics_hash", preview_hash(diagnostics, ++s.previews)}};
    s.preview_report = id;
    return {};
  }
  return "未知操作";
}

// The state as it is now, taken under its lock; replies (scripted ones may wait) go out after.
Json current_state() {
  FeedbackState& s = state();
  std::lock_guard lock(s.m);
  return snapshot(s);
}

const EndpointRegistration kDailyFeedbackEndpoint([](httplib::Server& server, StandIn& stand_in) {
  server.Get("/daily-feedback", [&stand_in](const httplib::Request& request, httplib::Response& response) {
    stand_in.reply(request, response, current_state());
  });
  server.Post("/daily-feedback", [&stand_in](const httplib::Request& request, httplib::Response& response) {
    // A scripted reply stands for the assistant's whole answer: nothing changes here.
    if (stand_in.endpoint_script(request)) return stand_in.reply(request, response, current_state());
    Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object()) body = Json::object();
    std::string refusal;
    Json reply;
    {
      FeedbackState& s = state();
      std::lock_guard lock(s.m);
      refusal = apply(s, body, stand_in);
      reply = snapshot(s);
    }
    if (!refusal.empty()) {
      response.status = 400;
      response.set_content(Json{{"ok", false}, {"error", refusal}}.dump(), "application/json");
      return;
    }
    response.set_content(reply.dump(), "application/json");
  });
});

}  // namespace
}  // namespace quelto::tools::stand_in
