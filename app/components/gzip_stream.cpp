/*
 * Wraps zlib's inflate and deflate with a gzip-only window. gunzip_bounded feeds the input through
 * a fixed read buffer and drains output in 64 KiB chunks capped by what is still allowed, then
 * refuses anything left after the member; gzip_compress deflates in one call into a buffer sized
 * by deflateBound.
 */
#include "app/components/gzip_stream.h"

#include <zlib.h>

#include <algorithm>
#include <array>

namespace quelto::app::components {
namespace {

// 15-bit window, gzip wrapper only (no zlib or raw deflate).
constexpr int kGzipWindowBits = 15 + 16;

// Prefers the stream's own message, falling back to zlib's generic text for the status.
std::string zlib_text(const z_stream& z, int status) { return z.msg != nullptr ? z.msg : zError(status); }

}  // namespace

base::Expected<std::string, std::string> gunzip_bounded(std::string_view gzip, std::size_t max_output) {
  z_stream z{};
  if (inflateInit2(&z, kGzipWindowBits) != Z_OK) return base::fail(std::string("gzip decoder could not start"));
  std::string out;
  std::array<unsigned char, kGunzipReadBuffer> input{};
  std::array<unsigned char, 64 * 1024> chunk{};
  std::size_t offset = 0;
  int status = Z_OK;
  while (out.size() < max_output) {
    // The input is refilled only once inflate has consumed all of the previous slice.
    if (z.avail_in == 0 && offset < gzip.size()) {
      const std::size_t n = std::min(input.size(), gzip.size() - offset);
      std::copy_n(gzip.data() + offset, n, input.data());
      offset += n;
      z.next_in = input.data();
      z.avail_in = static_cast<uInt>(n);
    }
    // With max_output 100 and 90 bytes collected, inflate may write at most 10 more, so the result
    // never exceeds the bound; reaching it ends the loop without an error.
    const std::size_t room = std::min(chunk.size(), max_output - out.size());
    z.next_out = chunk.data();
    z.avail_out = static_cast<uInt>(room);
    status = inflate(&z, Z_NO_FLUSH);
    out.append(reinterpret_cast<const char*>(chunk.data()), room - z.avail_out);
    if (status == Z_STREAM_END) break;
    // No progress with every byte read: the stream is cut short.
    const bool starved = status == Z_BUF_ERROR && z.avail_in == 0 && offset == gzip.size();
    if ((status != Z_OK && status != Z_BUF_ERROR) || starved) {
      std::string text = starved ? std::string("unexpected end of file") : zlib_text(z, status);
      inflateEnd(&z);
      return base::fail(std::move(text));
    }
  }
  // Anything left after the member's end, in the read buffer or not yet copied into it, counts as
  // trailing.
  const bool trailing = status == Z_STREAM_END && (z.avail_in > 0 || offset < gzip.size());
  inflateEnd(&z);
  if (trailing) return base::fail(std::string("trailing bytes after the gzip stream"));
  return out;
}

std::string gzip_compress(std::string_view bytes) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, kGzipWindowBits, 9, Z_DEFAULT_STRATEGY);
  // deflateBound gives room for the whole result, so a single Z_FINISH call completes the stream.
  std::string out(deflateBound(&z, bytes.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

}  // namespace quelto::app::components
