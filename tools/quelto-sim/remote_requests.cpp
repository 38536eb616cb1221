/*
 * Makes the "wav" member of remote.voice and remote.voice_press requests absolute against a given
 * folder and leaves every other request as it is.
 */
#include "tools/quelto-sim/remote_requests.h"

namespace quelto::sim_client {

void resolve_client_paths(base::json::Object& request, const std::filesystem::path& working_folder) {
  const base::json::Value* op = request.find("op");
  if (op == nullptr || !op->is_string()) return;
  if (*op->as_string() != "remote.voice" && *op->as_string() != "remote.voice_press") return;
  base::json::Value* wav = request.find("wav");
  if (wav == nullptr || !wav->is_string() || wav->as_string()->empty()) return;
  const std::filesystem::path path(*wav->as_string());
  // lexically_normal folds ".." without touching the disk, so "../hello.wav" under /home/me/clips
  // becomes /home/me/hello.wav.
  if (path.is_relative()) *wav = (working_folder / path).lexically_normal().string();
}

}  // namespace quelto::sim_client
