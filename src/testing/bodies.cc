/*
 * Builds test bodies in memory: the pattern functions compute each byte from its index alone, so
 * the expected bytes can be made again from the size, and the gzip and zlib encoders share one
 * deflate routine.
 */
#include "bodies.h"

#include <zlib.h>

#include <cstdio>
#include <cstdlib>

namespace velquarn::testing {
namespace {

std::string compressed(const std::string& data, int window_bits) {
  z_stream stream{};
  if (deflateInit2(&stream, Z_BEST_SPEED, Z_DEFLATED, window_bits, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK) {
    std::abort();
  }
  // deflateBound leaves room for the whole output, so the single Z_FINISH call below can end the
  // stream.
  std::string out(deflateBound(&stream, data.size()) + 64, '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  if (deflate(&stream, Z_FINISH) != Z_STREAM_END) std::abort();
  out.resize(stream.total_out);
  deflateEnd(&stream);
  return out;
}

}  // namespace

std::string patternedBytes(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // Neighbours differ by 7, or by 8 where i / 251 grows: index 250 gives 214, 251 gives 222.
    out[i] = static_cast<char>((i * 7 + i / 251) % 256);
  }
  return out;
}

std::string patternedText(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    out[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
  }
  return out;
}

std::string chunked(const std::string& data) {
  // A chunk of size 0 ends the body, so empty data cannot have a chunk of its own.
  if (data.empty()) return "0\r\n\r\n";
  char size[24];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n0\r\n\r\n";
}

std::string gzipped(const std::string& data) {
  return compressed(data, 16 + MAX_WBITS);
}

std::string zlibCompressed(const std::string& data) {
  return compressed(data, MAX_WBITS);
}

}  // namespace velquarn::testing
