#pragma once
// The component catalogue entry and the documents of the assistant source patch package.
// All of them ignore unknown keys; the readers check the form only, their users the values.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.h"

namespace quelto::model {

// One entry of the component catalogue (a JSON array of these, held in the program).
struct Component {
  std::string id;  // "remote", "ai", "vision"
  std::string name;
  std::string version;
  std::string filename;  // of the package archive
  std::string sha256;    // of the archive, lower-case hex
  std::uint64_t bytes = 0;
  std::vector<std::string> required;  // files an installed copy holds, "/"-separated
  std::optional<std::string> source_base;

  friend bool operator==(const Component&, const Component&) = default;
};

constexpr auto json_schema(base::json::Type<Component>) {
  using base::json::required;
  return base::json::record<Component>(
      "Component", required("id", &Component::id), required("name", &Component::name),
      required("version", &Component::version), required("filename", &Component::filename),
      required("sha256", &Component::sha256), required("bytes", &Component::bytes),
      required("required", &Component::required), base::json::optional("source_base", &Component::source_base));
}

namespace source_patch {

// The signed envelope: the gzip-compressed Patch and the signature over it, both Base64.
struct Envelope {
  std::string payload;
  std::string signature;

  friend bool operator==(const Envelope&, const Envelope&) = default;
};

// One file a patch replaces under src.
struct FileChange {
  std::string path;
  std::vector<std::optional<std::string>> before;  // accepted earlier digests; none: may be absent
  std::string sha256;                              // of the new content
  std::string data;                                // the new content, Base64

  friend bool operator==(const FileChange&, const FileChange&) = default;
};

struct Patch {
  std::uint32_t schema = 0;
  std::string base;  // the source family the patch is made for
  std::uint64_t revision = 0;
  std::vector<FileChange> files;

  friend bool operator==(const Patch&, const Patch&) = default;
};

constexpr auto json_schema(base::json::Type<Envelope>) {
  using base::json::required;
  return base::json::record<Envelope>("Envelope", required("payload", &Envelope::payload),
                                      required("signature", &Envelope::signature));
}

constexpr auto json_schema(base::json::Type<FileChange>) {
  using base::json::required;
  return base::json::record<FileChange>("FileChange", required("path", &FileChange::path),
                                        required("before", &FileChange::before),
                                        required("sha256", &FileChange::sha256), required("data", &FileChange::data));
}

constexpr auto json_schema(base::json::Type<Patch>) {
  using base::json::required;
  return base::json::record<Patch>("Patch", required("schema", &Patch::schema), required("base", &Patch::base),
                                   required("revision", &Patch::revision), required("files", &Patch::files));
}

}  // namespace source_patch
}  // namespace quelto::model
