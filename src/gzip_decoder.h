// Decoding of a gzip-coded reply body, the one place that uses zlib.
#ifndef VELQUARN_GZIP_DECODER_H_
#define VELQUARN_GZIP_DECODER_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace velquarn {

/// Inflates a gzip-coded body, member after member, in pieces of at most
/// kCopyPieceSize decoded bytes. Not copyable.
class GzipDecoder {
 public:
  /// Takes one decoded piece; returns false to stop decoding.
  using Emit = std::function<bool(const char* data, std::size_t size)>;

  GzipDecoder();
  ~GzipDecoder();
  GzipDecoder(const GzipDecoder&) = delete;
  GzipDecoder& operator=(const GzipDecoder&) = delete;

  /// Prepares the decoder; false when zlib cannot start. Call once, before
  /// decode.
  [[nodiscard]] bool start();
  /// True once start succeeded: the body is gzip-coded and goes through
  /// decode, not straight to the output.
  bool active() const;
  /// True while a member has begun and not ended: the body was cut short.
  bool insideMember() const;
  /// zlib's own description of the last decoding failure.
  const std::string& failure() const;

  /// Decodes `size` bytes and hands every decoded piece to `emit`, even
  /// the piece decoded just before a failure. Returns false when decoding
  /// stopped, because `emit` asked or because the data is not gzip
  /// (failure() then says why). Bytes after a member start the next one.
  bool decode(const char* data, std::size_t size, const Emit& emit);

 private:
  struct Stream;
  bool decodeChunk(const char* data, std::size_t size, const Emit& emit);
  bool fail(int status);

  std::unique_ptr<Stream> stream_;
  std::unique_ptr<unsigned char[]> buffer_;
  bool active_ = false;
  bool inside_member_ = false;
  bool member_ended_ = false;
  std::string failure_;
};

}  // namespace velquarn

#endif  // VELQUARN_GZIP_DECODER_H_
