#pragma once
// The component catalogue: the optional parts of the program ("remote", "ai", "vision"),
// each with its archive, the archive's digest and size, and the files a complete copy
// holds. The catalogue is a JSON document compiled into the program and parsed again at
// every query.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.h"
#include "base/result.h"

namespace quelto::app::components {

// The family of assistant sources that source patches apply to (64 lower-case hex digits).
inline constexpr std::string_view kLayoutFamilyDigest =
    "7863b8a11276215d08b87b60ddf56b0499ce392220d4b031da3ac6c5fd9b7c1c";

inline constexpr std::string_view kUnknownComponentText = "未知组件";

// One row of the catalogue.
struct Component {
  std::string id;
  std::string name;
  std::string version;
  std::string filename;
  std::optional<std::string> source_base;  // only "ai": the layout family digest
  std::string sha256;
  std::uint64_t bytes = 0;
  std::vector<std::string> required;  // "/"-separated, relative to the copy's folder

  friend bool operator==(const Component&, const Component&) = default;
};

constexpr auto json_schema(base::json::Type<Component>) {
  namespace json = base::json;
  return json::record<Component>("Component", json::required("id", &Component::id),
                                 json::required("name", &Component::name),
                                 json::required("version", &Component::version),
                                 json::required("filename", &Component::filename),
                                 json::optional("source_base", &Component::source_base, json::Omit::if_none),
                                 json::required("sha256", &Component::sha256),
                                 json::required("bytes", &Component::bytes),
                                 json::required("required", &Component::required))
      .without_sequence_form();
}

// The catalogue document as built into the program.
std::string_view catalogue_text();

// The rows of a catalogue document, in order.
base::Expected<std::vector<Component>, std::string> parse_catalogue(std::string_view text);
// The built-in catalogue's rows (it always parses).
std::vector<Component> catalogue();

// The first row whose id is `id`, byte for byte; "未知组件" otherwise.
base::Expected<Component, std::string> find_component(std::string_view id);

}  // namespace quelto::app::components
