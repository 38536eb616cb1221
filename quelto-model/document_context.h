#pragma once
// DocumentContext: the identity of one document window, as the document control finds the
// foreground one and as a button-map request names the window it was made for.

#include <cstdint>
#include <string>

#include "base/json/record.h"

namespace quelto::model {

struct DocumentContext {
  std::uint64_t hwnd = 0;  // the window handle's numeric value
  std::uint32_t pid = 0;
  std::string title;
  std::string process;  // the process image name
  std::string class_name;

  friend bool operator==(const DocumentContext&, const DocumentContext&) = default;
};

// Every key is required (a missing one is named in this order); unknown keys are ignored.
// Replies carry its value tree, whose members come sorted by name.
constexpr auto json_schema(base::json::Type<DocumentContext>) {
  using base::json::required;
  return base::json::record<DocumentContext>(
      "DocumentContext", required("hwnd", &DocumentContext::hwnd), required("pid", &DocumentContext::pid),
      required("title", &DocumentContext::title), required("process", &DocumentContext::process),
      required("class_name", &DocumentContext::class_name));
}

}  // namespace quelto::model
