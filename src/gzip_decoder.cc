#include "gzip_decoder.h"

#include <zlib.h>

#include <algorithm>
#include <climits>

#include "run_limits.h"

namespace velquarn {

struct GzipDecoder::Stream {
  z_stream z{};
};

GzipDecoder::GzipDecoder() = default;

GzipDecoder::~GzipDecoder() {
  if (active_) inflateEnd(&stream_->z);
}

bool GzipDecoder::start() {
  stream_ = std::make_unique<Stream>();
  buffer_ = std::make_unique<unsigned char[]>(kCopyPieceSize);
  // 16 + MAX_WBITS: the gzip wrapper only, neither zlib nor raw deflate.
  active_ = inflateInit2(&stream_->z, 16 + MAX_WBITS) == Z_OK;
  return active_;
}

bool GzipDecoder::active() const { return active_; }

bool GzipDecoder::insideMember() const { return inside_member_; }

const std::string& GzipDecoder::failure() const { return failure_; }

bool GzipDecoder::decode(const char* data, std::size_t size, const Emit& emit) {
  // zlib counts its input in uInt.
  while (size > 0) {
    std::size_t chunk = std::min<std::size_t>(size, UINT_MAX);
    if (!decodeChunk(data, chunk, emit)) return false;
    data += chunk;
    size -= chunk;
  }
  return true;
}

bool GzipDecoder::decodeChunk(const char* data, std::size_t size,
                              const Emit& emit) {
  z_stream& z = stream_->z;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
  z.avail_in = static_cast<uInt>(size);
  for (;;) {
    if (member_ended_) {
      if (z.avail_in == 0) return true;
      // More bytes after a member: the next member begins.
      if (inflateReset(&z) != Z_OK) return fail(Z_STREAM_ERROR);
      member_ended_ = false;
    }
    if (z.avail_in > 0) inside_member_ = true;
    z.next_out = buffer_.get();
    z.avail_out = static_cast<uInt>(kCopyPieceSize);
    int status = inflate(&z, Z_NO_FLUSH);
    // What was decoded before a failure is written all the same.
    std::size_t produced = kCopyPieceSize - z.avail_out;
    if (produced > 0 &&
        !emit(reinterpret_cast<const char*>(buffer_.get()), produced)) {
      return false;
    }
    if (status == Z_STREAM_END) {
      member_ended_ = true;
      inside_member_ = false;
      continue;
    }
    // Z_BUF_ERROR: no progress without more input.
    if (status == Z_BUF_ERROR) return true;
    if (status != Z_OK) return fail(status);
    if (z.avail_in == 0 && z.avail_out != 0) return true;
  }
}

bool GzipDecoder::fail(int status) {
  const z_stream& z = stream_->z;
  failure_ = z.msg != nullptr ? z.msg : zError(status);
  return false;
}

}  // namespace velquarn
