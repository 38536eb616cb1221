#pragma once
// The front end's files compiled into the program: a table from URL path ("/index.html",
// "/assets/index-3f2a.js") to the file's brotli-compressed bytes, looked up by exact path.
// The table is generated at build time by tools/embed-assets.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quelto::shell {

struct Asset {
  std::string_view path;  // begins with "/"
  const std::uint8_t* brotli = nullptr;
  std::size_t brotli_size = 0;

  std::span<const std::uint8_t> compressed() const { return {brotli, brotli_size}; }
};

class AssetTable {
 public:
  AssetTable() = default;
  // `entries` must stay alive as long as the table and be sorted by path.
  explicit AssetTable(std::span<const Asset> entries) : entries_(entries) {}

  const Asset* find(std::string_view path) const;
  std::span<const Asset> entries() const { return entries_; }
  std::size_t size() const { return entries_.size(); }

 private:
  std::span<const Asset> entries_;
};

// The table compiled into this program (the front end, or the placeholder page while
// there is none).
const AssetTable& embedded_asset_table();

// Inflates brotli data; the error is a short reason.
base::Expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

// The Content-Type under which a file of this path is served.
std::string_view content_type_for_path(std::string_view path);

}  // namespace quelto::shell
