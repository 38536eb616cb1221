#include "tools/stand-in-assistant/stand_in.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "base/clock.h"
#include "base/file_read.h"
#include "base/unique_fd.h"
#include "base/write_all.h"

namespace quelto::tools::stand_in {

namespace fs = std::filesystem;

namespace {

// A function-local static, so the list exists whenever a static registration in another file's
// constructor reaches it, whatever the start-up order of the files.
std::vector<EndpointSet>& registered_sets() {
  static auto* sets = new std::vector<EndpointSet>;  // filled before main, never destroyed
  return *sets;
}

void append_file(const fs::path& path, const std::string& bytes) {
  // O_NOFOLLOW refuses a symlink at the final name, and 0600 applies only when the file is
  // created. An open failure or short write loses the bytes silently.
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return;
  (void)base::write_all(fd.get(), bytes);
}

// A string body is sent as plain text ("oops" goes out as oops); anything else goes out as its
// JSON text.
std::string body_text(const Json& body) { return body.is_string() ? body.get<std::string>() : body.dump(); }

}  // namespace

// Registrations run in static start-up order, so handler order across files is not fixed.
EndpointRegistration::EndpointRegistration(EndpointSet set) { registered_sets().push_back(std::move(set)); }

void add_registered_endpoints(httplib::Server& server, StandIn& stand_in) {
  for (const EndpointSet& set : registered_sets()) set(server, stand_in);
}

StandIn::StandIn(fs::path record_dir, fs::path scenario_file)
    : record_dir_(std::move(record_dir)), scenario_file_(std::move(scenario_file)) {}

void sleep_ms(std::int64_t ms) {
  if (ms > 0) base::default_clock().sleep_for(std::chrono::milliseconds(ms));
}

// An empty path, or a file that cannot be opened or stat'ed, gives {} and leaves the cache
// untouched.
Json StandIn::scenario() const {
  if (scenario_file_.empty()) return Json::object();
  base::UniqueFd fd(::open(scenario_file_.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st{};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return Json::object();
  // Device and inode notice a file renamed over the old one; size and nanosecond change time
  // notice a rewrite in place.
  const FileStamp stamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::int64_t>(st.st_size),
                        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  std::lock_guard g(scenario_m_);
  if (scenario_stamp_ == stamp) return scenario_;
  // Read through the descriptor that was stamped, so the stamp and the text belong to the same
  // file.
  auto text = base::read_whole_file(fd.get(), std::size_t{1} << 20);
  Json parsed = text ? Json::parse(*text, nullptr, false) : Json::object();
  if (!parsed.is_object()) parsed = Json::object();
  // A file caught half written is kept only until its next change.
  scenario_stamp_ = stamp;
  scenario_ = std::move(parsed);
  return scenario_;
}

std::optional<Json> StandIn::endpoint_script(const std::string& path) const {
  const Json s = scenario();
  auto endpoints = s.find("endpoints");
  if (endpoints == s.end() || !endpoints->is_object()) return std::nullopt;
  auto it = endpoints->find(path);
  // A non-object entry, such as "/x": 5, counts as no script.
  if (it == endpoints->end() || !it->is_object()) return std::nullopt;
  return *it;
}

std::optional<Json> StandIn::endpoint_script(const httplib::Request& request) const {
  // Example: a POST to /speaker looks up "POST /speaker" first, then "/speaker".
  if (auto by_method = endpoint_script(request.method + " " + request.path)) return by_method;
  return endpoint_script(request.path);
}

void StandIn::record_request(const httplib::Request& request, int status) {
  Json headers = Json::array();
  for (const auto& [name, value] : request.headers) headers.push_back(Json::array({name, value}));
  Json line = {{"pid", ::getpid()},  {"method", request.method}, {"path", request.path},
               {"headers", headers}, {"body", request.body},     {"status", status}};
  append_record("requests.jsonl", line);
}

void StandIn::append_record(const std::string& name, const Json& line) {
  // Without a record folder, nothing is recorded.
  if (record_dir_.empty()) return;
  // One lock for every record file, so lines from concurrent threads never interleave.
  std::lock_guard g(m_);
  append_file(record_dir_ / name, line.dump() + "\n");
}

void StandIn::write_record(const std::string& name, const std::string& bytes) {
  if (record_dir_.empty()) return;
  std::lock_guard g(m_);
  // Written aside and renamed over the record: a test that lists the folder and reads each
  // file never finds one gone or half written (raw-<n>.bin is rewritten with every chunk a
  // connection brings).
  const fs::path part = record_dir_ / ("." + name + ".part");
  ::unlink(part.c_str());
  append_file(part, bytes);
  ::rename(part.c_str(), (record_dir_ / name).c_str());
}

void StandIn::reply(const httplib::Request& request, httplib::Response& response, const Json& fallback) {
  const std::optional<Json> script = endpoint_script(request);
  if (!script) {
    // Even fail() bodies go out as 200 here.
    response.status = 200;
    response.set_content(fallback.dump(), "application/json");
    return;
  }
  sleep_ms(script->value("delayMs", std::int64_t{0}));
  response.status = script->value("code", 200);
  std::string body = script->contains("body") ? body_text((*script)["body"]) : fallback.dump();
  const auto oversize = script->value("oversizeBytes", std::int64_t{0});
  // Trailing spaces keep the body valid JSON. A 20-byte body with oversizeBytes 100 sends 120
  // bytes.
  if (oversize > 0) body.append(static_cast<std::size_t>(oversize), ' ');
  const auto trickle_ms = script->value("trickleMs", std::int64_t{0});
  if (trickle_ms <= 0) {
    response.set_content(body, "application/json");
    return;
  }
  // One byte per step, so a client without an overall deadline would wait for ever.
  response.set_chunked_content_provider(
      "application/json", [body, trickle_ms](std::size_t offset, httplib::DataSink& sink) {
        // The offset is the count of bytes already sent. A 10-byte body with trickleMs 50 takes
        // about 500 ms.
        if (offset >= body.size()) {
          sink.done();
          return true;
        }
        sleep_ms(trickle_ms);
        return sink.write(body.data() + offset, 1);
      });
}

}  // namespace quelto::tools::stand_in
