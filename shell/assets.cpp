/*
 * Looks up embedded front-end files by exact path, inflates their brotli bytes, and picks a
 * Content-Type from the file extension. find depends on the table being sorted by path, because it
 * uses a binary search. brotli_decompress streams the whole input through one fixed output buffer
 * into a single string.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/ascii.h"

namespace quelto::shell {

const Asset* AssetTable::find(std::string_view path) const {
  // lower_bound returns the first entry whose path is not less than the key, so a miss is either
  // the end or a different path; an unsorted table would report false misses.
  auto it = std::lower_bound(entries_.begin(), entries_.end(), path,
                             [](const Asset& a, std::string_view p) { return a.path < p; });
  if (it == entries_.end() || it->path != path) return nullptr;
  return &*it;
}

base::Expected<std::string, std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return base::fail(std::string("brotli decoder unavailable"));
  std::string out;
  std::array<std::uint8_t, 16384> chunk{};
  std::size_t avail_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  // Each pass offers a fresh 16 KiB chunk, while avail_in and next_in carry the decoder's input
  // position from one pass to the next.
  for (;;) {
    std::size_t avail_out = chunk.size();
    std::uint8_t* next_out = chunk.data();
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // Output written during this pass is appended before the result is checked.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - avail_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      // If input is left over after the stream ends, the data is rejected rather than the extra
      // bytes being ignored.
      if (avail_in != 0) return base::fail(std::string("trailing bytes after the brotli stream"));
      return out;
    }
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    // The whole input was offered from the start, so a request for more input means the stream is
    // cut short.
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) return base::fail(std::string("truncated brotli stream"));
    return base::fail(std::string(BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))));
  }
}

std::string_view content_type_for_path(std::string_view path) {
  struct Type {
    std::string_view ext;
    std::string_view type;
  };
  static constexpr std::array<Type, 17> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".webp", "image/webp"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".wasm", "application/wasm"},
      {".txt", "text/plain; charset=utf-8"},
  }};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // Only a dot after the last slash counts: '/v1.2/app' has no extension and gets octet-stream,
  // while '/a/b.JS' matches '.js' regardless of case.
  if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
    const std::string_view ext = path.substr(dot);
    for (const auto& t : kTypes) {
      if (base::equals_ignoring_ascii_case(ext, t.ext)) {
        return t.type;
      }
    }
  }
  return "application/octet-stream";
}

}  // namespace quelto::shell
