// In-memory stand-ins for the byte streams and the environment lookup.
#ifndef VELQUARN_TESTING_FAKES_H_
#define VELQUARN_TESTING_FAKES_H_

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "streams.h"

namespace velquarn::testing {

/// Delivers `data`, then either the end of input or, with `fail_at_end`,
/// the error "read failed". With `endless` it never ends: after `data` it
/// delivers 'x' bytes forever. Counts every byte asked for and delivered.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string data = "") : data_(std::move(data)) {}
  static MemorySource endless() {
    MemorySource s;
    s.endless_ = true;
    return s;
  }
  static MemorySource failingAfter(std::string data) {
    MemorySource s(std::move(data));
    s.fail_at_end_ = true;
    return s;
  }

  std::optional<Error> read(char* buffer, std::size_t capacity,
                            std::size_t* count) override {
    ++reads_;
    requested_ += capacity;
    *count = 0;
    if (position_ < data_.size()) {
      *count = std::min(capacity, data_.size() - position_);
      std::memcpy(buffer, data_.data() + position_, *count);
      position_ += *count;
    } else if (endless_) {
      *count = capacity;
      std::memset(buffer, 'x', capacity);
    } else if (fail_at_end_) {
      return Error{"read failed"};
    }
    delivered_ += *count;
    return std::nullopt;
  }

  int reads() const { return reads_; }
  std::size_t requested() const { return requested_; }
  std::size_t delivered() const { return delivered_; }

 private:
  std::string data_;
  std::size_t position_ = 0;
  bool endless_ = false;
  bool fail_at_end_ = false;
  int reads_ = 0;
  std::size_t requested_ = 0;
  std::size_t delivered_ = 0;
};

/// Collects what is written; counts the writes and keeps their sizes.
class MemorySink : public ByteSink {
 public:
  std::optional<Error> write(const char* data, std::size_t size,
                             std::size_t* written) override {
    ++writes_;
    pieces_.push_back(size);
    text_.append(data, size);
    *written = size;
    return std::nullopt;
  }
  const std::string& text() const { return text_; }
  int writes() const { return writes_; }
  /// The size of every write, in order.
  const std::vector<std::size_t>& pieces() const { return pieces_; }
  std::size_t largestPiece() const {
    return pieces_.empty() ? 0
                           : *std::max_element(pieces_.begin(), pieces_.end());
  }

 private:
  std::string text_;
  int writes_ = 0;
  std::vector<std::size_t> pieces_;
};

/// Fails every write with `message`, taking nothing.
class FailingSink : public ByteSink {
 public:
  explicit FailingSink(std::string message = "sink is broken")
      : message_(std::move(message)) {}
  std::optional<Error> write(const char*, std::size_t,
                             std::size_t* written) override {
    ++writes_;
    *written = 0;
    return Error{message_};
  }
  int writes() const { return writes_; }

 private:
  std::string message_;
  int writes_ = 0;
};

/// Takes at most one byte less than it is given, without an error.
class ShortSink : public ByteSink {
 public:
  std::optional<Error> write(const char* data, std::size_t size,
                             std::size_t* written) override {
    *written = size == 0 ? 0 : size - 1;
    text_.append(data, *written);
    return std::nullopt;
  }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

/// An environment in which no variable is set.
inline std::string emptyEnvironment(const std::string&) { return {}; }

/// An environment backed by a table that records every name asked for.
class TableEnvironment {
 public:
  using Values = std::map<std::string, std::string>;
  TableEnvironment() = default;
  explicit TableEnvironment(Values values) : values_(std::move(values)) {}
  TableEnvironment(
      std::initializer_list<std::pair<const std::string, std::string>> values)
      : values_(values) {}
  EnvironmentLookup lookup() {
    return [this](const std::string& name) {
      asked_.push_back(name);
      auto it = values_.find(name);
      return it == values_.end() ? std::string() : it->second;
    };
  }
  const std::vector<std::string>& asked() const { return asked_; }

 private:
  std::map<std::string, std::string> values_;
  std::vector<std::string> asked_;
};

}  // namespace velquarn::testing

#endif  // VELQUARN_TESTING_FAKES_H_
