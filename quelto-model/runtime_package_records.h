#pragma once
// The documents of the fixed runtime package: its envelope, layout.json (Layout),
// capsule.json (Capsule) and the journal state.json (Journal). Every record here refuses
// unknown keys, and every field is required except FileSpec's `reuse_from`.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"

namespace quelto::model::runtime_package {

// The signed envelope as the runtime's packages carry it: the patch package's envelope
// (package_records.h) read strictly.
struct Envelope {
  std::string payload;
  std::string signature;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// One runtime file.
struct FileSpec {
  std::uint64_t bytes = 0;
  std::string sha256;
  std::optional<std::string> reuse_from;  // an `old` path with the same content; not carried; written only when set

  friend bool operator==(const FileSpec&, const FileSpec&) = default;
};

// One assistant source file the package brings.
struct SourceSpec {
  std::uint64_t bytes = 0;
  std::string sha256;
  std::vector<std::optional<std::string>> before;  // accepted earlier digests; none: may be absent

  friend bool operator==(const SourceSpec&, const SourceSpec&) = default;
};

// Maps are keyed by "/"-separated relative path and kept in byte order of their keys.
struct Layout {
  std::uint32_t schema = 0;
  std::string family;
  std::string wheel_sha256;
  std::map<std::string, FileSpec> old;
  std::map<std::string, FileSpec> target;
  std::map<std::string, FileSpec> interpreter;
  std::string retire_old_metadata;
  std::map<std::string, SourceSpec> source;

  friend bool operator==(const Layout&, const Layout&) = default;
};

// One target file the capsule carries, Base64.
struct Data {
  std::string path;
  std::string data;

  friend bool operator==(const Data&, const Data&) = default;
};

struct Capsule {
  std::uint32_t schema = 0;
  std::string target_host_version;
  std::string layout_sha256;  // of the exact layout bytes
  std::string source;         // a signed envelope's text
  std::vector<Data> files;

  friend bool operator==(const Capsule&, const Capsule&) = default;
};

// What a transaction found in the runtime's package folder when it began.
enum class JournalInitial { old, partial, target };

struct Journal {
  JournalInitial initial = JournalInitial::old;
  bool source_pending = false;
  std::string capsule_sha256;
  std::string source_before;
  std::string source_after;

  friend bool operator==(const Journal&, const Journal&) = default;
};

constexpr auto json_schema(base::json::Type<Envelope>) {
  using base::json::required;
  return base::json::record<Envelope>("Envelope", required("payload", &Envelope::payload),
                                      required("signature", &Envelope::signature))
      .reject_unknown_keys();
}

constexpr auto json_schema(base::json::Type<FileSpec>) {
  using base::json::required;
  // Declared as the record is, length first: the array form reads [length, digest, reuse].
  return base::json::record<FileSpec>("FileSpec", required("bytes", &FileSpec::bytes),
                                      required("sha256", &FileSpec::sha256),
                                      base::json::optional("reuse_from", &FileSpec::reuse_from,
                                                           base::json::Omit::if_none))
      .reject_unknown_keys();
}

constexpr auto json_schema(base::json::Type<SourceSpec>) {
  using base::json::required;
  return base::json::record<SourceSpec>("SourceSpec", required("bytes", &SourceSpec::bytes),
                                        required("sha256", &SourceSpec::sha256),
                                        required("before", &SourceSpec::before))
      .reject_unknown_keys();
}

constexpr auto json_schema(base::json::Type<Layout>) {
  using base::json::required;
  return base::json::record<Layout>("Layout", required("schema", &Layout::schema),
                                    required("family", &Layout::family),
                                    required("wheel_sha256", &Layout::wheel_sha256), required("old", &Layout::old),
                                    required("target", &Layout::target),
                                    required("interpreter", &Layout::interpreter),
                                    required("retire_old_metadata", &Layout::retire_old_metadata),
                                    required("source", &Layout::source))
      .reject_unknown_keys();
}

constexpr auto json_schema(base::json::Type<Data>) {
  using base::json::required;
  return base::json::record<Data>("Data", required("path", &Data::path), required("data", &Data::data))
      .reject_unknown_keys();
}

constexpr auto json_schema(base::json::Type<Capsule>) {
  using base::json::required;
  return base::json::record<Capsule>("Capsule", required("schema", &Capsule::schema),
                                     required("target_host_version", &Capsule::target_host_version),
                                     required("layout_sha256", &Capsule::layout_sha256),
                                     required("source", &Capsule::source), required("files", &Capsule::files))
      .reject_unknown_keys();
}

// Written with a capital first letter; {"Old": null} is read too.
constexpr auto json_schema(base::json::Type<JournalInitial>) {
  using E = JournalInitial;
  return base::json::enumeration<E>("JournalInitial",
                                    {{E::old, "Old"}, {E::partial, "Partial"}, {E::target, "Target"}});
}

constexpr auto json_schema(base::json::Type<Journal>) {
  using base::json::required;
  return base::json::record<Journal>("Journal", required("initial", &Journal::initial),
                                     required("source_pending", &Journal::source_pending),
                                     required("capsule_sha256", &Journal::capsule_sha256),
                                     required("source_before", &Journal::source_before),
                                     required("source_after", &Journal::source_after))
      .reject_unknown_keys();
}

}  // namespace quelto::model::runtime_package
