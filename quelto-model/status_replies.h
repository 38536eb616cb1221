#pragma once
// The replies of the assistant, integration and updater commands and the updater's
// progress event. The subsystems that answer these commands fill the records; their JSON
// form is fixed here. Every member is written, an absent optional as null, except the
// members marked "left out when absent".

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record.h"
#include "base/json/value.h"

namespace quelto::model {

// --- Assistant and capsule ---------------------------------------------------------------

// The account binding's state inside the assistant's status.
struct OfficialBindingStatus {
  std::string provider;
  std::string state;
  std::optional<std::string> request_id;    // left out when absent
  std::optional<std::uint64_t> updated_at;  // left out when absent
  std::optional<std::uint64_t> expires_at;  // left out when absent
  std::optional<std::string> safe_error;    // left out when absent

  friend bool operator==(const OfficialBindingStatus&, const OfficialBindingStatus&) = default;
};

// The result of `get_radezer_status`.
struct AssistantStatusReply {
  std::string phase;  // "ready", "starting", "stopped" or "unknown"
  // The bridge's status reduced to the members it carries among running, state,
  // connected, text, desktop_voice_account, popup_enabled, listen_mode and
  // speaker_enabled: a value tree, so written with its members sorted.
  std::optional<base::json::Value> status;
  std::optional<OfficialBindingStatus> official_binding;  // left out when absent

  friend bool operator==(const AssistantStatusReply&, const AssistantStatusReply&) = default;
};

// The result of `get_official_binding_request`.
struct OfficialBindingTicket {
  std::string request_id;
  std::string ticket;
  std::uint64_t expires_at = 0;

  friend bool operator==(const OfficialBindingTicket&, const OfficialBindingTicket&) = default;
};

// The result of `set_ai_capsule_collapsed`.
struct CapsuleCollapseReply {
  bool collapsed = false;
  std::optional<std::string> edge;  // "left", "right", "top", "bottom" or "floating"

  friend bool operator==(const CapsuleCollapseReply&, const CapsuleCollapseReply&) = default;
};

// --- Integrations ------------------------------------------------------------------------

// The result of `check_home_assistant`: a state word and its message for the user.
struct HomeAssistantCheck {
  std::string state;
  std::string message;

  friend bool operator==(const HomeAssistantCheck&, const HomeAssistantCheck&) = default;
};

// The result of `get_vox3_status` and `set_vox3_running`.
struct Vox3Status {
  bool running = false;
  std::string phase;
  std::string detail;
  std::string feedback;

  friend bool operator==(const Vox3Status&, const Vox3Status&) = default;
};

// --- Updater -----------------------------------------------------------------------------

// The result of `check_app_update`.
struct AppUpdateCheck {
  std::string current_version;
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> notes;
  std::optional<std::string> date;

  friend bool operator==(const AppUpdateCheck&, const AppUpdateCheck&) = default;
};

// The result of `get_app_update_preferences` and `set_app_update_preferences`.
struct AppUpdatePreferences {
  bool include_prereleases = false;

  friend bool operator==(const AppUpdatePreferences&, const AppUpdatePreferences&) = default;
};

// The payload of "app-update-progress"; only the last event of a download is finished.
struct UpdateDownloadProgress {
  std::uint64_t downloaded = 0;
  std::optional<std::uint64_t> content_length;  // none when the server sent no length
  bool finished = false;

  friend bool operator==(const UpdateDownloadProgress&, const UpdateDownloadProgress&) = default;
};

// --- JSON forms ----------------------------------------------------------------------------

constexpr auto json_schema(base::json::Type<OfficialBindingStatus>) {
  using T = OfficialBindingStatus;
  using base::json::Omit;
  using base::json::optional;
  using base::json::required;
  return base::json::record<T>("OfficialBindingStatus", required("provider", &T::provider),
                               required("state", &T::state), optional("request_id", &T::request_id, Omit::if_none),
                               optional("updated_at", &T::updated_at, Omit::if_none),
                               optional("expires_at", &T::expires_at, Omit::if_none),
                               optional("safe_error", &T::safe_error, Omit::if_none));
}

constexpr auto json_schema(base::json::Type<AssistantStatusReply>) {
  using T = AssistantStatusReply;
  using base::json::optional;
  return base::json::record<T>("AssistantStatusReply", base::json::required("phase", &T::phase),
                               optional("status", &T::status),
                               optional("official_binding", &T::official_binding, base::json::Omit::if_none));
}

constexpr auto json_schema(base::json::Type<OfficialBindingTicket>) {
  using T = OfficialBindingTicket;
  using base::json::required;
  return base::json::record<T>("OfficialBindingTicket", required("request_id", &T::request_id),
                               required("ticket", &T::ticket), required("expires_at", &T::expires_at));
}

constexpr auto json_schema(base::json::Type<CapsuleCollapseReply>) {
  using T = CapsuleCollapseReply;
  return base::json::record<T>("CapsuleCollapseReply", base::json::required("collapsed", &T::collapsed),
                               base::json::optional("edge", &T::edge));
}

constexpr auto json_schema(base::json::Type<HomeAssistantCheck>) {
  using T = HomeAssistantCheck;
  using base::json::required;
  return base::json::record<T>("HomeAssistantCheck", required("state", &T::state), required("message", &T::message));
}

constexpr auto json_schema(base::json::Type<Vox3Status>) {
  using T = Vox3Status;
  using base::json::required;
  return base::json::record<T>("Vox3Status", required("running", &T::running), required("phase", &T::phase),
                               required("detail", &T::detail), required("feedback", &T::feedback));
}

constexpr auto json_schema(base::json::Type<AppUpdateCheck>) {
  using T = AppUpdateCheck;
  using base::json::optional;
  using base::json::required;
  return base::json::record<T>("AppUpdateCheck", required("currentVersion", &T::current_version),
                               required("available", &T::available), optional("version", &T::version),
                               optional("notes", &T::notes), optional("date", &T::date));
}

constexpr auto json_schema(base::json::Type<AppUpdatePreferences>) {
  using T = AppUpdatePreferences;
  return base::json::record<T>("AppUpdatePreferences",
                               base::json::required("includePrereleases", &T::include_prereleases));
}

constexpr auto json_schema(base::json::Type<UpdateDownloadProgress>) {
  using T = UpdateDownloadProgress;
  using base::json::required;
  return base::json::record<T>("UpdateDownloadProgress", required("downloaded", &T::downloaded),
                               base::json::optional("contentLength", &T::content_length),
                               required("finished", &T::finished));
}

}  // namespace quelto::model
