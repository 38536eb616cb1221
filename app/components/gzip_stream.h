#pragma once
// One gzip stream (RFC 1952) in and out, for the payloads of signed packages.

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quelto::app::components {

// The input buffer the decoder reads the compressed bytes through.
inline constexpr std::size_t kGunzipReadBuffer = 32 * 1024;

// Decompresses the first gzip member of `gzip` (its header, deflate data and trailer checks)
// and collects at most `max_output` bytes of it: a longer result is cut there, so a caller
// that allows n bytes passes n + 1 and refuses what comes back longer than n. A bad header,
// corrupt data, a checksum or length mismatch, a truncated stream, and any bytes after the
// first member (a second member included) are the decoder's error, as zlib words it.
base::Expected<std::string, std::string> gunzip_bounded(std::string_view gzip, std::size_t max_output);

// `bytes` as one gzip member at the highest compression, with no name and a zero time, so
// the same bytes always compress alike.
std::string gzip_compress(std::string_view bytes);

}  // namespace quelto::app::components
