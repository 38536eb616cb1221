#pragma once
// Fixtures of the fixed runtime tests: a small runtime package of the real shape (old and
// target edge-tts files with reused and delta files, interpreter files, a source patch),
// signed with a key of the test's own, and an assistant installation in a scratch folder
// that the package's checks accept as the installed "ai" component.
//
// TestPackageBuilder's members can be changed before build() to make a package that one
// check refuses; build() fills in the digests that bind its parts unless told not to.

#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/components/catalogue.h"
#include "app/components/gzip_stream.h"
#include "app/components/install_state.h"
#include "app/components/runtime_package.h"
#include "app/components/signed_envelope.h"
#include "app/components/tests/source_tree_fixture.h"
#include "base/base64.h"
#include "base/json/record.h"
#include "base/json/value.h"
#include "base/json/writer.h"
#include "base/sha256.h"
#include "quelto-model/runtime_package_records.h"
#include "test-support/scratch_dir.h"

namespace quelto::app::components::runtime_fixture {

namespace rp = model::runtime_package;
namespace json = base::json;
using source_fixture::Tree;

// Package path -> contents.
using Files = std::map<std::string, std::string>;

inline rp::FileSpec spec_of(const std::string& bytes, std::optional<std::string> reuse_from = std::nullopt) {
  return rp::FileSpec{bytes.size(), base::sha256_hex(bytes), std::move(reuse_from)};
}

// The edge-tts files before and after the update.
inline Files old_runtime_files() {
  return {
      {"edge_playback/__init__.py", "playback init\n"},
      {"edge_playback/util.py", "playback util 7.2.8\n"},
      {"edge_tts-7.2.8.dist-info/METADATA", "Name: edge-tts\nVersion: 7.2.8\n"},
      {"edge_tts-7.2.8.dist-info/top_level.txt", "edge_playback\nedge_tts\n"},
      {"edge_tts/__init__.py", "edge tts init\n"},
      {"edge_tts/util.py", "util 7.2.8\n"},
      {"edge_tts/voices.py", "voices\n"},
  };
}
inline Files target_runtime_files() {
  return {
      {"edge_playback/__init__.py", "playback init\n"},
      {"edge_playback/util.py", "playback util 7.3.1\n"},
      {"edge_tts-7.3.1.dist-info/METADATA", "Name: edge-tts\nVersion: 7.3.1\n"},
      {"edge_tts-7.3.1.dist-info/top_level.txt", "edge_playback\nedge_tts\n"},
      {"edge_tts/__init__.py", "edge tts init\n"},
      {"edge_tts/empty.py", ""},
      {"edge_tts/progress.py", "progress 7.3.1\n"},
      {"edge_tts/util.py", "util 7.3.1\n"},
      {"edge_tts/voices.py", "voices\n"},
  };
}
// Target paths copied from an installed file instead of being carried.
inline std::map<std::string, std::string> reused_runtime_files() {
  return {
      {"edge_playback/__init__.py", "edge_playback/__init__.py"},
      {"edge_tts-7.3.1.dist-info/top_level.txt", "edge_tts-7.2.8.dist-info/top_level.txt"},
      {"edge_tts/__init__.py", "edge_tts/__init__.py"},
      {"edge_tts/voices.py", "edge_tts/voices.py"},
  };
}
inline Files interpreter_files() {
  return {{"python.exe", "python console\n"}, {"python310.dll", "python library\n"}, {"pythonw.exe", "python windowed\n"}};
}
// Assistant sources (relative to app/src) before and after the package.
inline Files old_source_files() {
  return {{"application.py", "application 16\n"}, {"utils/office_wps_print.py", "wps print 16\n"}};
}
inline Files new_source_files() {
  return {{"application.py", "application 17\n"},
          {"utils/office_wps_print.py", "wps print 17\n"},
          {"utils/physical_path.py", "physical path 17\n"}};
}

struct TestPackage {
  std::string layout_text;
  std::string capsule;  // the envelope text
  std::string embedded_layout;
  std::string family;
  std::string wheel_sha256;
  std::string public_key;
  std::string signed_source;  // the capsule's `source` envelope
  rp::Layout layout;
  rp::Capsule capsule_record;

  PackageBinding binding() const { return PackageBinding{embedded_layout, family, wheel_sha256, public_key}; }
};

class TestPackageBuilder {
 public:
  TestPackageBuilder() : key(make_signing_key_pair().value()) {
    family = base::sha256_hex("test runtime family");
    wheel_sha256 = base::sha256_hex("edge_tts-7.3.1-py3-none-any.whl");
    layout.schema = 1;
    layout.family = family;
    layout.wheel_sha256 = wheel_sha256;
    layout.retire_old_metadata = "edge_tts-7.2.8.dist-info";
    for (const auto& [path, bytes] : old_runtime_files()) layout.old.emplace(path, spec_of(bytes));
    const auto reused = reused_runtime_files();
    for (const auto& [path, bytes] : target_runtime_files()) {
      const auto from = reused.find(path);
      layout.target.emplace(path, spec_of(bytes, from == reused.end() ? std::nullopt : std::optional(from->second)));
      if (from == reused.end()) capsule.files.push_back(rp::Data{path, base::encode_base64(bytes)});
    }
    for (const auto& [name, bytes] : interpreter_files()) layout.interpreter.emplace(name, spec_of(bytes));
    const Files old_sources = old_source_files();
    json::Array patch_files;
    for (const auto& [path, bytes] : new_source_files()) {
      rp::SourceSpec spec{bytes.size(), base::sha256_hex(bytes), {}};
      json::Array before;
      if (auto old = old_sources.find(path); old != old_sources.end()) {
        spec.before.emplace_back(base::sha256_hex(old->second));
        before.emplace_back(base::sha256_hex(old->second));
      }
      if (path != "application.py") {
        spec.before.emplace_back(std::nullopt);
        before.emplace_back(nullptr);
      }
      layout.source.emplace(path, spec);
      json::Object file;
      file.set("path", path);
      file.set("sha256", spec.sha256);
      file.set("before", std::move(before));
      file.set("data", base::encode_base64(bytes));
      patch_files.emplace_back(std::move(file));
    }
    json::Object patch_object;
    patch_object.set("schema", 1);
    patch_object.set("base", family);
    patch_object.set("revision", 17);
    patch_object.set("files", std::move(patch_files));
    patch = std::move(patch_object);
    capsule.schema = 2;
    capsule.target_host_version = std::string(kHostVersion);
    embedded_layout = base::json::encode(layout).value();
  }

  // The source patch's entry for `path` (a key of new_source_files()).
  json::Object& patch_file(std::string_view path) {
    for (json::Value& file : *patch.as_object()->find("files")->as_array()) {
      if (*file.as_object()->find("path")->as_string() == path) return *file.as_object();
    }
    throw std::out_of_range(std::string(path));
  }
  json::Array& patch_files() { return *patch.as_object()->find("files")->as_array(); }

  std::string sign(std::string_view document) const { return sign_envelope(gzip_compress(document), key.secret); }

  TestPackage build() const {
    TestPackage out;
    out.layout = layout;
    out.layout_text = layout_text ? *layout_text : base::json::encode(layout).value();
    out.embedded_layout = embedded_layout;
    out.family = family;
    out.wheel_sha256 = wheel_sha256;
    out.public_key = key.public_key_text;
    out.capsule_record = capsule;
    if (bind_layout_digest) out.capsule_record.layout_sha256 = base::sha256_hex(out.layout_text);
    out.signed_source = sign(patch_text ? *patch_text : base::json::to_compact(patch).value());
    if (bind_source) out.capsule_record.source = out.signed_source;
    out.capsule = sign(base::json::encode(out.capsule_record).value());
    return out;
  }

  SigningKeyPair key;
  std::string family;
  std::string wheel_sha256;
  rp::Layout layout;
  std::optional<std::string> layout_text;  // none: the layout encoded
  std::string embedded_layout;             // the program's own layout text (of the layout as first built)
  json::Value patch;                       // the source patch document
  std::optional<std::string> patch_text;   // none: the patch encoded
  rp::Capsule capsule;                     // files and version; digest and source filled by build()
  bool bind_layout_digest = true;
  bool bind_source = true;
};

// An assistant installation: executable folder with the "ai" component's ready offline
// copy, whose radezer folder holds the interpreter, the site-packages of `runtime` and the
// sources of `sources`.
class TestAssistant {
 public:
  explicit TestAssistant(const Files& runtime = old_runtime_files(), const Files& sources = old_source_files()) {
    paths.executable_dir = dir / "exe";
    paths.components_dir = dir / "components";
    std::filesystem::create_directories(paths.components_dir);
    const std::filesystem::path copy = offline_component_dir("ai", paths);
    const Component row = find_component("ai").value();
    Tree tree;
    for (const std::string& required : row.required) tree[required] = "component file\n";
    tree[std::string(kReadyMarkerName)] = row.sha256;
    for (const auto& [name, bytes] : interpreter_files()) tree["radezer/runtime/" + name] = bytes;
    for (const auto& [path, bytes] : runtime) tree["radezer/runtime/Lib/site-packages/" + path] = bytes;
    for (const auto& [path, bytes] : sources) tree["radezer/app/src/" + path] = bytes;
    source_fixture::make_tree(copy, tree);
    assistant = copy / "radezer";
    app = assistant / "app";
    runtime_dir = assistant / "runtime";
    site_packages = runtime_dir / "Lib" / "site-packages";
  }

  quelto::testing::ScratchDir dir;
  ComponentPaths paths;
  std::filesystem::path assistant;
  std::filesystem::path app;
  std::filesystem::path runtime_dir;
  std::filesystem::path site_packages;
};

// Writes `files` below `folder` (replacing what is there), folders made as needed.
inline void write_files(const std::filesystem::path& folder, const Files& files) {
  Tree tree(files.begin(), files.end());
  source_fixture::make_tree(folder, tree);
}

}  // namespace quelto::app::components::runtime_fixture
