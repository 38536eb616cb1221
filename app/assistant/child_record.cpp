#include "app/assistant/child_record.h"

#include <cstdint>
#include <filesystem>

#include "base/json/record.h"

namespace quelto::app::assistant {

namespace {

struct ChildRecord {
  std::uint32_t pid = 0;
  std::uint64_t start_time = 0;
  std::string image_path;
};

constexpr auto json_schema(base::json::Type<ChildRecord>) {
  namespace json = base::json;
  return json::record<ChildRecord>("ChildRecord", json::required("pid", &ChildRecord::pid),
                                   json::required("startTime", &ChildRecord::start_time),
                                   json::required("imagePath", &ChildRecord::image_path))
      .reject_unknown_keys()
      .without_sequence_form();
}

}  // namespace

std::string child_record_text(const AssistantProcessIdentity& child) {
  const ChildRecord record{child.pid, child.start_time.value_or(0), child.image_path};
  return base::json::encode(record).value_or(std::string());
}

std::optional<AssistantProcessIdentity> parse_child_record(std::string_view text) {
  auto record = base::json::decode_text<ChildRecord>(text);
  if (!record || record->pid == 0 || record->start_time == 0 || !std::filesystem::path(record->image_path).is_absolute()) {
    return std::nullopt;
  }
  AssistantProcessIdentity id;
  id.pid = record->pid;
  id.start_time = record->start_time;
  id.image_path = std::move(record->image_path);
  return id;
}

}  // namespace quelto::app::assistant
