/*
 * Checks release manifests on the configured endpoints and turns a newer entry into a
 * PendingUpdate, then downloads that package, verifies its minisign signature and starts the
 * installer it holds. Updater::check tries the endpoints in order with placeholders filled in.
 * download_and_verify reads the whole body under a size cap and reports chunks as they arrive.
 * install_package takes an executable or .msi directly, or finds one inside a zip in memory,
 * writes it to a fresh folder, runs the before-exit hook, starts it and then asks for the
 * process's end.
 */
#include "app/updater/updater.h"

#include <zip.h>

#include <memory>
#include <string_view>

#include "app/updater/http_client.h"
#include "app/updater/manifest.h"
#include "app/updater/minisign.h"
#include "app/updater/url.h"
#include "base/json/reader.h"
#include "base/private_copy.h"

namespace quelto::app::updater {
namespace {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes past the inserted text, so a replacement that itself contains `from` is not
  // replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

std::string bundle_type(std::string_view installer_kind) {
  return installer_kind.empty() ? std::string("unknown") : std::string(installer_kind);
}

// A body over its cap is not a network fault, so it is reported as other; every other HTTP failure
// stays transport.
InstallErrorKind install_kind_of(const HttpError& e) {
  return e.kind == HttpFailure::too_large ? InstallErrorKind::other : InstallErrorKind::transport;
}

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic) {
  if (bytes.size() < magic.size()) return false;
  for (std::size_t i = 0; i < magic.size(); ++i) {
    if (bytes[i] != static_cast<std::uint8_t>(magic[i])) return false;
  }
  return true;
}

constexpr std::string_view kExeMagic = "MZ";
constexpr std::string_view kMsiMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr std::string_view kZipMagic = "PK\x03\x04";

std::optional<InstallerImage> direct_installer(std::span<const std::uint8_t> bytes) {
  if (starts_with(bytes, kMsiMagic)) return InstallerImage{{bytes.begin(), bytes.end()}, true};
  if (starts_with(bytes, kExeMagic)) return InstallerImage{{bytes.begin(), bytes.end()}, false};
  return std::nullopt;
}

// The first entry of the archive that is an installer, read from the bytes in memory.
base::Expected<InstallerImage, InstallErrorKind> installer_from_zip(std::span<const std::uint8_t> package) {
  zip_error_t error;
  zip_error_init(&error);
  // With freep 0 the source borrows `package` rather than owning it; both the span and the archive
  // end within this call.
  zip_source_t* source = zip_source_buffer_create(package.data(), package.size(), 0, &error);
  if (source == nullptr) return base::fail(InstallErrorKind::other);
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
  // A failed open leaves the source with the caller, so it is freed here; after a successful open
  // the archive owns it and zip_discard releases both.
  if (archive == nullptr) {
    zip_source_free(source);
    return base::fail(InstallErrorKind::other);
  }
  std::unique_ptr<zip_t, decltype(&zip_discard)> holder(archive, &zip_discard);
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &st) != 0 || (st.valid & ZIP_STAT_SIZE) == 0) continue;
    // An entry may expand to at most 1024 times the package plus 1 MiB, and never past
    // kPackageBodyCap: a 100 KiB package allows 101 MiB, a 2 MiB one is held to 512 MiB.
    if (st.size > package.size() * 1024 + 1024 * 1024 || st.size > kPackageBodyCap) continue;  // no zip bomb
    zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(i), 0);
    if (file == nullptr) continue;
    std::vector<std::uint8_t> bytes(st.size);
    const zip_int64_t n = zip_fread(file, bytes.data(), bytes.size());
    zip_fclose(file);
    if (n < 0 || static_cast<zip_uint64_t>(n) != st.size) continue;
    // The first entry that itself starts as an executable or .msi wins; entries that fail to stat,
    // open or read in full are skipped, and nested zips are not opened.
    if (auto image = direct_installer(bytes)) return std::move(*image);
  }
  return base::fail(InstallErrorKind::other);
}

// Any mode other than quiet or basicUi, an empty one included, gives /passive for msiexec or /P
// for an executable; basicUi gives an executable no parameters.
std::string install_parameters(const InstallerImage& image, std::string_view mode, const std::string& path) {
  if (image.msi) {
    const std::string ui = mode == "quiet" ? "/quiet" : mode == "basicUi" ? "/qb" : "/passive";
    return "/i \"" + path + "\" " + ui;
  }
  if (mode == "quiet") return "/S";
  if (mode == "basicUi") return "";
  return "/P";
}

}  // namespace

std::string replace_placeholders(std::string text, std::string_view current_version, std::string_view installer_kind) {
  // Controls, DEL, "+" and non-ASCII bytes encoded: 1.0.0+7 gives 1.0.0%2B7.
  const std::string version = percent_encode(current_version, "+");
  const std::string kind = bundle_type(installer_kind);
  replace_all(text, "%7B%7Bcurrent_version%7D%7D", version);
  replace_all(text, "%7B%7Btarget%7D%7D", "windows");
  replace_all(text, "%7B%7Barch%7D%7D", "x86_64");
  replace_all(text, "%7B%7Bbundle_type%7D%7D", kind);
  replace_all(text, "{{current_version}}", version);
  replace_all(text, "{{target}}", "windows");
  replace_all(text, "{{arch}}", "x86_64");
  replace_all(text, "{{bundle_type}}", kind);
  return text;
}

// Every address is checked before any is stored, so a rejected list leaves config.endpoints as it
// was; an empty list passes, and Updater::build then refuses it.
base::Expected<void, std::string> replace_endpoints(UpdaterConfig& config, const std::vector<std::string>& endpoints) {
  for (const auto& e : endpoints) {
    auto url = parse_absolute_url(e);
    if (!url || url->scheme != "https") return base::fail(std::string("insecure endpoint: ") + e);
  }
  config.endpoints = endpoints;
  return {};
}

base::Expected<Updater, std::string> Updater::build(UpdaterConfig config) {
  if (config.endpoints.empty()) return base::fail(std::string("the updater has no endpoints"));
  return Updater(std::move(config));
}

CheckAnswer Updater::check() const {
  auto running = parse_version(config_.current_version);
  if (!running) return CheckErrorKind::other;
  std::optional<CheckErrorKind> remembered;
  std::optional<ReleaseManifest> manifest;
  base::json::Value doc;
  // Endpoints are tried in order until one yields a readable manifest; a failure kept in
  // `remembered` is reported only if no later endpoint succeeds.
  for (const auto& endpoint : config_.endpoints) {
    auto parsed = parse_absolute_url(endpoint);
    if (!parsed) return CheckErrorKind::other;
    // The endpoint is serialised before the placeholders are replaced, and the result is parsed
    // again to get the URL that is requested.
    auto url = parse_absolute_url(replace_placeholders(parsed->href(), config_.current_version, config_.installer_kind));
    if (!url) return CheckErrorKind::other;
    HttpGet get;
    get.url = url->href();
    get.headers = {"Accept: application/json"};
    get.user_agent = kUpdaterUserAgent;
    get.timeout = config_.timeout;
    get.no_proxy = config_.no_proxy;
    get.ca_file = config_.ca_file;
    get.body_cap = kManifestBodyCap;
    auto response = http_get(get);
    if (!response) {
      // A broken or oversized body ends the whole check as transport; any other HTTP failure is
      // remembered and the next endpoint is tried.
      if (response.error().kind == HttpFailure::body_read || response.error().kind == HttpFailure::too_large) {
        return CheckErrorKind::transport;
      }
      remembered = CheckErrorKind::transport;
      continue;
    }
    // A non-2xx status skips the endpoint without touching `remembered`: 404 from every endpoint
    // gives release_not_found, but a transport failure on the first followed by a 404 on the
    // second still gives transport.
    if (response->status < 200 || response->status > 299) continue;
    if (response->status == 204) return NoUpdate{};
    const std::string_view text(reinterpret_cast<const char*>(response->body.data()), response->body.size());
    auto json = base::json::parse(text);
    if (!json) return CheckErrorKind::transport;
    doc = std::move(*json);
    auto read = read_release_manifest(doc);
    if (!read) {
      remembered = CheckErrorKind::other;
      continue;
    }
    manifest = std::move(*read);
    remembered.reset();
    break;
  }
  if (remembered) return *remembered;
  if (!manifest) return CheckErrorKind::release_not_found;
  auto evaluation = evaluate_manifest(*manifest, *running, config_.installer_kind);
  if (!evaluation) return CheckErrorKind::other;
  if (!evaluation->newer) return NoUpdate{};
  PendingUpdate u;
  u.current_version = config_.current_version;
  u.version = evaluation->version;
  u.notes = manifest->notes;
  u.date = manifest->date;
  u.download_url = evaluation->url;
  u.signature = evaluation->signature;
  u.no_proxy = config_.no_proxy;
  u.timeout = config_.timeout;
  u.before_exit = config_.before_exit;
  u.installer_kind = config_.installer_kind;
  u.pubkey = config_.pubkey;
  u.install_mode = config_.install_mode;
  u.ca_file = config_.ca_file;
  u.package_cap = config_.package_cap;
  return u;
}

base::Expected<std::vector<std::uint8_t>, InstallErrorKind> download_and_verify(const PendingUpdate& update,
                                                                               const DownloadCallbacks& callbacks) {
  HttpGet get;
  get.url = update.download_url;
  bool has_accept = false;
  // An Accept header from the update, spelled Accept, accept or ACCEPT, suppresses the
  // octet-stream default added below.
  for (const auto& [name, value] : update.headers) {
    if (name.size() == 6 && (name == "Accept" || name == "accept" || name == "ACCEPT")) has_accept = true;
    get.headers.push_back(name + ": " + value);
  }
  if (!has_accept) get.headers.emplace_back("Accept: application/octet-stream");
  get.user_agent = kUpdaterUserAgent;
  // Without a timeout of its own the download gets the 1200-second limit, not the 30-second check
  // limit; a package cap of zero means the default cap.
  get.timeout = update.timeout.value_or(kDownloadTimeLimit);
  get.no_proxy = update.no_proxy;
  get.ca_file = update.ca_file;
  get.body_cap = update.package_cap != 0 ? update.package_cap : kPackageBodyCap;
  if (callbacks.on_chunk) {
    get.on_chunk = [&](std::span<const std::uint8_t> chunk, std::optional<std::uint64_t> length) {
      callbacks.on_chunk(chunk.size(), length);
    };
  }
  auto response = http_get(get);
  if (!response) return base::fail(install_kind_of(response.error()));
  if (response->status < 200 || response->status > 299) return base::fail(InstallErrorKind::status);
  // on_done fires once the body is received and before verification, so a finished progress event
  // can come before a signature failure.
  if (callbacks.on_done) callbacks.on_done();
  auto verified = verify_minisign(response->body, update.signature, update.pubkey);
  if (!verified) {
    // A signature that is not base64 counts as other; any other verification failure is a
    // signature failure.
    return base::fail(verified.error().kind == MinisignFailure::not_base64 ? InstallErrorKind::other
                                                                            : InstallErrorKind::signature);
  }
  return std::move(response->body);
}

base::Expected<InstallerImage, InstallErrorKind> installer_from_package(std::span<const std::uint8_t> package) {
  if (auto image = direct_installer(package)) return std::move(*image);
  if (starts_with(package, kZipMagic)) return installer_from_zip(package);
  return base::fail(InstallErrorKind::other);
}

base::Expected<void, InstallFailure> install_package(const PendingUpdate& update, std::span<const std::uint8_t> package,
                                                    const InstallEnv& env) {
  auto image = installer_from_package(package);
  // Failures up to the folder write are before_hook: the hook has not run yet.
  if (!image) return base::fail(InstallFailure{image.error(), InstallStep::before_hook});
  const std::string name = image->msi ? "quelto-setup.msi" : "quelto-setup.exe";
  const std::string_view bytes(reinterpret_cast<const char*>(image->bytes.data()), image->bytes.size());
  const base::PrivateCopy::File files[] = {{name, bytes}};
  auto copy = base::PrivateCopy::create(env.temp_root, "quelto-update-", files);
  if (!copy) return base::fail(InstallFailure{InstallErrorKind::other, InstallStep::before_hook});
  const std::string path = (copy->root() / name).string();

  // The hook runs only once the installer is on disk, so a bad package or failed write never
  // reaches it; failures after this point are after_hook.
  if (update.before_exit) update.before_exit();

  winport::ShellExecuteInfo info;
  info.verb = "open";
  info.show = winport::kSwShowNormal;
  if (image->msi) {
    info.file = "msiexec.exe";
  } else {
    info.file = path;
  }
  info.parameters = install_parameters(*image, update.install_mode, path);
  auto started = env.world != nullptr ? winport::shell_execute_ex(info, *env.world) : winport::shell_execute_ex(info);
  if (!started) return base::fail(InstallFailure{InstallErrorKind::other, InstallStep::after_hook});
  // The installer runs from the folder; it is its to remove.
  copy->release();
  if (env.exit_process) env.exit_process();
  return {};
}

}  // namespace quelto::app::updater
