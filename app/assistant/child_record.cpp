/*
 * Converts the spawned assistant's identity, and that of the application that spawned it, into the
 * child record's JSON text and back. Both directions use one schema per record shape, and each
 * schema refuses unknown keys and the sequence form. Parsing then turns each recorded process into
 * an identity. It refuses the whole record when the child, or an owner that is present, lacks a
 * nonzero pid, a nonzero start time or an absolute image path.
 */
#include "app/assistant/child_record.h"

#include <cstdint>
#include <filesystem>

#include "base/json/record.h"

namespace quelto::app::assistant {

namespace {

struct RecordedProcess {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  std::string image_path;
};

struct ChildRecord {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  std::string image_path;
  std::optional<RecordedProcess> owner;
};

constexpr auto json_schema(base::json::Type<RecordedProcess>) {
  namespace json = base::json;
  return json::record<RecordedProcess>("RecordedProcess", json::required("pid", &RecordedProcess::pid),
                                       json::required("startTime", &RecordedProcess::start_time),
                                       json::required("imagePath", &RecordedProcess::image_path))
      .reject_unknown_keys()
      .without_sequence_form();
}

constexpr auto json_schema(base::json::Type<ChildRecord>) {
  namespace json = base::json;
  return json::record<ChildRecord>("ChildRecord", json::required("pid", &ChildRecord::pid),
                                   json::required("startTime", &ChildRecord::start_time),
                                   json::required("imagePath", &ChildRecord::image_path),
                                   json::optional("owner", &ChildRecord::owner, json::Omit::if_none))
      .reject_unknown_keys()
      .without_sequence_form();
}

RecordedProcess recorded(const AssistantProcessIdentity& id) {
  // An identity without a start time is written as 0, and parse_child_record refuses 0, so such a
  // record never reads back.
  return RecordedProcess{id.pid, id.start_time.value_or(0), id.image_path};
}

// The identity a recorded process stands for; none unless it has a pid, a start time and an
// absolute image path.
std::optional<AssistantProcessIdentity> identity(std::uint32_t pid, std::uint64_t start_time, std::string image_path) {
  // Relative or empty paths fail is_absolute, so a record naming "python.exe" alone is refused.
  if (pid == 0 || start_time == 0 || !std::filesystem::path(image_path).is_absolute()) return std::nullopt;
  AssistantProcessIdentity id;
  id.pid = pid;
  id.start_time = start_time;
  id.image_path = std::move(image_path);
  return id;
}

}  // namespace

std::string child_record_text(const AssistantProcessIdentity& child,
                              const std::optional<AssistantProcessIdentity>& owner) {
  const RecordedProcess c = recorded(child);
  ChildRecord record{c.pid, c.start_time, c.image_path, std::nullopt};
  if (owner) record.owner = recorded(*owner);
  // When encoding fails, the result is an empty string rather than an error.
  return base::json::encode(record).value_or(std::string());
}

std::optional<ChildRecordContents> parse_child_record(std::string_view text) {
  auto record = base::json::decode_text<ChildRecord>(text);
  if (!record) return std::nullopt;
  auto child = identity(record->pid, record->start_time, std::move(record->image_path));
  if (!child) return std::nullopt;
  ChildRecordContents contents{.child = std::move(*child), .owner = std::nullopt};
  if (record->owner) {
    contents.owner = identity(record->owner->pid, record->owner->start_time, std::move(record->owner->image_path));
    // An owner that is present but invalid rejects the whole record, even when the child itself is
    // valid.
    if (!contents.owner) return std::nullopt;
  }
  return contents;
}

}  // namespace quelto::app::assistant
