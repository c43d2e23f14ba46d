// Bodies for the tests: long runs of bytes in which a lost, repeated or
// misplaced piece shows, and their gzip and zlib encodings.
#ifndef VELQUARN_TESTING_BODIES_H_
#define VELQUARN_TESTING_BODIES_H_

#include <cstddef>
#include <string>

namespace velquarn::testing {

/// `size` bytes taking every value from 0 to 255 (new lines, NULs and
/// bytes that are not UTF-8 among them), each differing from its
/// neighbours; no stretch of a few hundred bytes repeats before 64,000
/// bytes, so a reordered, lost or repeated piece shows.
std::string patternedBytes(std::size_t size);

/// `size` lower-case ASCII letters, each differing from its neighbours:
/// text that is valid UTF-8 and needs no escaping in JSON, for prompts.
/// It compresses well (a run of 26 letters shifted every 4,096 bytes).
std::string patternedText(std::size_t size);

/// `data` as one gzip member (RFC 1952), as a server sends it with
/// "Content-Encoding: gzip". Aborts if zlib fails.
std::string gzipped(const std::string& data);

/// `data` as a zlib stream (RFC 1950), what "deflate" names on the wire.
std::string zlibCompressed(const std::string& data);

/// `data` in chunked transfer coding: one chunk (none when `data` is
/// empty), then the last chunk and the blank line that ends the body.
std::string chunked(const std::string& data);

}  // namespace velquarn::testing

#endif  // VELQUARN_TESTING_BODIES_H_
