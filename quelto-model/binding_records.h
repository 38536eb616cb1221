#pragma once
// The official account binding's records: the context the front end hands over and the
// request the assistant writes to official-binding-request.json. Both refuse unknown keys.

#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record.h"

namespace quelto::model::binding {

// The argument "context" of `set_official_binding_context`. The reader takes any text; the
// binding accepts only 16 characters of 0-9 and a-f.
struct ContextPatch {
  std::optional<std::string> account_hint;

  friend bool operator==(const ContextPatch&, const ContextPatch&) = default;
};

// official-binding-request.json as the assistant writes it. The reader checks the form only;
// the binding judges the values (schema 1, provider "official", the running assistant, ...).
struct Record {
  std::uint8_t schema = 0;
  std::string provider;
  std::uint32_t pid = 0;
  std::uint64_t created = 0;  // the writer's creation time as a FILETIME
  std::string owner_nonce;
  std::optional<std::string> account_hint;
  std::string state;
  std::uint64_t updated_at = 0;  // Unix seconds
  std::optional<std::uint64_t> issued_at;
  std::optional<std::uint64_t> expires_at;
  std::optional<std::string> request_id;
  std::optional<std::string> ticket;
  std::optional<std::string> safe_error;

  friend bool operator==(const Record&, const Record&) = default;
};

constexpr auto json_schema(base::json::Type<ContextPatch>) {
  return base::json::record<ContextPatch>("ContextPatch",
                                          base::json::optional("account_hint", &ContextPatch::account_hint))
      .reject_unknown_keys();
}

constexpr auto json_schema(base::json::Type<Record>) {
  using base::json::optional;
  using base::json::required;
  return base::json::record<Record>(
             "Record", required("schema", &Record::schema), required("provider", &Record::provider),
             required("pid", &Record::pid), required("created", &Record::created),
             required("owner_nonce", &Record::owner_nonce), optional("account_hint", &Record::account_hint),
             required("state", &Record::state), required("updated_at", &Record::updated_at),
             optional("issued_at", &Record::issued_at), optional("expires_at", &Record::expires_at),
             optional("request_id", &Record::request_id), optional("ticket", &Record::ticket),
             optional("safe_error", &Record::safe_error))
      .reject_unknown_keys();
}

}  // namespace quelto::model::binding
