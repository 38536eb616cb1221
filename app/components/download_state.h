#pragma once
// The one component download that may run in the process, and the component list the
// front end shows: the catalogue rows with their install and download state.

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/components/catalogue.h"
#include "app/components/install_state.h"
#include "base/json/record.h"

namespace quelto::app::components {

// The running download's id (none when idle) and its last percent (0 to 100), behind one
// mutex. A holder that fails while holding it (an exception passing through its guard)
// leaves it marked broken; only the registration of a new download refuses a broken mark.
class ComponentDownloadState {
 public:
  struct Snapshot {
    std::optional<std::string> id;
    std::uint8_t percent = 0;
    friend bool operator==(const Snapshot&, const Snapshot&) = default;
  };

  // The lock, held while it lives. Leaving its scope by an exception marks the state broken.
  class Guard {
   public:
    explicit Guard(ComponentDownloadState& state);
    ~Guard();
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

    bool broken() const { return state_.broken_; }
    Snapshot& value() { return state_.value_; }

   private:
    ComponentDownloadState& state_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  Snapshot snapshot();
  // Tests: a holder failed while holding the lock.
  void mark_broken_for_test();

 private:
  std::mutex m_;
  Snapshot value_;
  bool broken_ = false;
};

// The process's (never destroyed).
ComponentDownloadState& component_download_state();

// One row of the component list.
struct DownloadComponent {
  std::string id;
  std::string name;
  std::string version;
  std::string filename;
  std::string sha256;
  std::uint64_t bytes = 0;
  std::vector<std::string> required;
  bool installed = false;
  bool downloading = false;
  std::uint8_t percent = 0;

  friend bool operator==(const DownloadComponent&, const DownloadComponent&) = default;
};

constexpr auto json_schema(base::json::Type<DownloadComponent>) {
  namespace json = base::json;
  using D = DownloadComponent;
  return json::record<D>("DownloadComponent", json::required("id", &D::id), json::required("name", &D::name),
                         json::required("version", &D::version), json::required("filename", &D::filename),
                         json::required("sha256", &D::sha256), json::required("bytes", &D::bytes),
                         json::required("required", &D::required), json::required("installed", &D::installed),
                         json::required("downloading", &D::downloading), json::required("percent", &D::percent))
      .without_sequence_form();
}

// Every catalogue row with its state, built while the download state's lock is held (a
// broken lock is used all the same). Never fails.
std::vector<DownloadComponent> get_download_components(const ComponentPaths& paths = current_component_paths(),
                                                       ComponentDownloadState& state = component_download_state());

}  // namespace quelto::app::components
