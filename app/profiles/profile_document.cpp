/*
 * Reads, checks, encodes and writes a folder's profile document, always as the whole file. Reading
 * decodes and validates every profile. Writing encodes first and replaces the file only when the
 * encoding fits the size limit.
 */
#include "app/profiles/profile_document.h"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include "app/profiles/profile_validation.h"
#include "base/atomic_write.h"
#include "base/file_read.h"
#include "base/json/record.h"
#include "base/os_error.h"

namespace quelto::app::profiles {

bool is_profile_model(std::string_view model) {
  // A linear search of the four-entry list.
  for (std::string_view m : kProfileModels) {
    if (m == model) return true;
  }
  return false;
}

base::Expected<std::string, std::string> encode_remote_profiles(const model::ProfileStore& store) {
  return base::json::encode(store, base::json::Style::pretty);
}

base::Expected<model::ProfileStore, std::string> read_remote_profiles(const std::filesystem::path& folder) {
  auto bytes = base::read_whole_file(folder / kProfileDocumentName, kMaxProfileDocumentBytes);
  if (!bytes) {
    if (bytes.error().code == base::kErrorFileTooLarge) return base::fail(std::string("设备场景配置过大"));
    // Every failure other than the size limit, a missing file included, gets the same read-failure
    // text, with no system detail.
    return base::fail(std::string("无法读取设备场景配置"));
  }
  auto store = base::json::decode_text<model::ProfileStore>(*bytes);
  // Nothing is written on this path, so the broken file stays on disk as the text says.
  if (!store) return base::fail(std::string("设备场景配置损坏，原文件已保留"));
  // Exactly four profiles are required, and the loop below requires each of the four models to be
  // present. Together these mean the keys are exactly those models.
  if (store->version != 2 || !is_profile_model(store->active_model) || store->profiles.size() != 4) {
    return base::fail(std::string("设备场景格式版本无效"));
  }
  for (std::string_view model : kProfileModels) {
    auto it = store->profiles.find(std::string(model));
    if (it == store->profiles.end()) return base::fail(std::string("缺少设备配置"));
    // Profiles are validated in kProfileModels order, and the first failure's text is returned
    // unchanged.
    auto valid = validate_profile(it->second);
    if (!valid) return base::fail(std::move(valid.error()));
  }
  return store;
}

base::Expected<void, std::string> write_remote_profiles(const std::filesystem::path& folder,
                                                        const model::ProfileStore& store) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  // The filesystem error code is passed on as an errno value to get the system's text.
  if (ec) return base::fail(base::os_error_message(base::os_error_from_errno(ec.value())));
  auto text = encode_remote_profiles(store);
  if (!text) return base::fail(std::move(text.error()));
  // Checked before write_file_atomic, so an oversized encoding never replaces the existing
  // document.
  if (text->size() > kMaxProfileDocumentBytes) return base::fail(std::string("设备场景配置过大"));
  if (auto written = base::write_file_atomic(folder / kProfileDocumentName, *text); !written) {
    return base::fail(std::move(written.error().message));
  }
  return {};
}

bool remote_profiles_exist(const std::filesystem::path& folder) {
  struct stat st {};
  // True only when stat succeeds; a permission error reads as absent too.
  return ::stat((folder / kProfileDocumentName).c_str(), &st) == 0;
}

}  // namespace quelto::app::profiles
