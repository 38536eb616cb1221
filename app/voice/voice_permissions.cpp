/*
 * Reads, checks, renders and saves the voice permission set. Each load or save resolves the file's
 * path anew through the environment's folder resolver. load_voice_permissions reads the whole file
 * and rejects invalid UTF-8 before parsing, so the parser only sees valid text.
 * save_voice_permissions renders the set in its fixed compact form, writes it atomically and then
 * logs the save.
 */
#include "app/voice/voice_permissions.h"

#include <system_error>

#include "base/atomic_write.h"
#include "base/file_read.h"
#include "base/json/reader.h"
#include "base/json/record.h"
#include "base/log.h"
#include "base/log_sink.h"
#include "base/os_error.h"
#include "base/unicode.h"

namespace quelto::app::voice {

namespace json = base::json;

// Any decoding failure, whatever its cause, is reported as the single kPermissionsInvalid text;
// the decoder's own detail is dropped.
base::Expected<model::Permissions, std::string> parse_voice_permissions(std::string_view text) {
  text = json::strip_leading_feff(text);
  auto decoded = json::decode_text<model::Permissions>(text);
  if (!decoded) return base::fail(std::string(kPermissionsInvalid));
  return *decoded;
}

// Built by hand so the key order is always settings, feedback_submit, computer, home, wechat, with
// no white space between tokens.
std::string render_voice_permissions(const model::Permissions& p) {
  std::string out = "{\"settings\":";
  out += base::bool_text(p.settings);
  out += ",\"feedback_submit\":";
  out += base::bool_text(p.feedback_submit);
  out += ",\"computer\":";
  out += base::bool_text(p.computer);
  out += ",\"home\":";
  out += base::bool_text(p.home);
  out += ",\"wechat\":";
  out += base::bool_text(p.wechat);
  out += '}';
  return out;
}

namespace {

// Fails when no resolver is set, passes a resolver failure on with its text unchanged, and
// otherwise joins the folder and the fixed file name.
base::Expected<std::filesystem::path, std::string> permissions_path(const VoicePermissionsEnv& env) {
  if (!env.config_dir) return base::fail(std::string("the configuration folder is not known"));
  auto dir = env.config_dir();
  if (!dir) return base::fail(std::move(dir).error());
  return *dir / kVoicePermissionsFileName;
}

}  // namespace

base::Expected<model::Permissions, std::string> load_voice_permissions(const VoicePermissionsEnv& env) {
  auto path = permissions_path(env);
  if (!path) return base::fail(std::move(path).error());
  auto text = base::read_whole_file(*path);
  if (!text) {
    // A missing folder means a missing file too.
    if (text.error().code == base::kErrorFileNotFound || text.error().code == base::kErrorPathNotFound) {
      // Nothing is written here, so reading never creates the file.
      return model::Permissions{};
    }
    // Any other read error, such as a refused open, keeps the file as it is and loses the system's
    // code.
    return base::fail(std::string(kPermissionsUnreadable));
  }
  // Bytes that are not UTF-8 count as unreadable rather than invalid, which keeps them apart from
  // a parse failure.
  if (!base::is_valid_utf8(*text)) return base::fail(std::string(kPermissionsUnreadable));
  return parse_voice_permissions(*text);
}

base::Expected<model::Permissions, std::string> save_voice_permissions(const model::Permissions& permissions,
                                                                       const VoicePermissionsEnv& env) {
  auto path = permissions_path(env);
  if (!path) return base::fail(std::move(path).error());
  base::Clock& clock = env.clock ? *env.clock : base::default_clock();
  // On failure the write's own error detail is replaced by kPermissionsSaveFailed; the atomic
  // write leaves the previous file as it was.
  if (!base::write_file_atomic(*path, render_voice_permissions(permissions), clock)) {
    return base::fail(std::string(kPermissionsSaveFailed));
  }
  std::string line = "voice_permissions action=saved";
  base::log_to(env.log, std::move(line));
  // The set passed in is answered as is; the file is not read back.
  return permissions;
}

}  // namespace quelto::app::voice
