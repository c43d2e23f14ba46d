// The answers of the local stand-in of the velquarn model service, apart
// from HTTP: routing, the key check, the two endpoints and their JSON error
// objects. The HTTP side is standin.cc.
#ifndef VELQUARN_STANDIN_SERVICE_H_
#define VELQUARN_STANDIN_SERVICE_H_

#include <atomic>
#include <string>
#include <vector>

namespace velquarn::standin {

/// The API root under which both endpoints live.
inline constexpr char kBasePath[] = "/v1";

/// A request as the service sees it.
struct Request {
  std::string method;
  std::string path;                         // without the query
  std::string target;                       // as the request line wrote it
  std::vector<std::string> authorizations;  // every Authorization value
  std::string body;
};

/// A reply: the status, a JSON body ending in a line feed, and for a 405
/// the method to name in "Allow".
struct Reply {
  int status = 200;
  std::string body;
  std::string allow;
};

/// An error reply in the shape model-service APIs use:
/// {"error":{"message":..,"type":"request_error","param":..,"code":..}},
/// `param` null when it is nullptr. Bytes of `message` that begin no UTF-8
/// sequence become U+FFFD, so the body is always valid JSON.
Reply errorReply(int status, const std::string& message, const char* code,
                 const char* param = nullptr);

/// The service with one access key. Safe to call from several threads.
class Service {
 public:
  explicit Service(std::string key) : key_(std::move(key)) {}
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  /// GET kBasePath/models lists the models; POST kBasePath/responses echoes
  /// the prompt of a {"input":..,"model":..,"stream":false} body. Checked
  /// in this order: the path (404), the method (405), "Bearer KEY" as the
  /// one Authorization value, scheme name in any letter case (401), then
  /// the body (400). Never puts the received key in a reply.
  Reply answer(const Request& request);

 private:
  const std::string key_;
  std::atomic<unsigned long> responses_ = 0;  // numbers the replies
};

}  // namespace velquarn::standin

#endif  // VELQUARN_STANDIN_SERVICE_H_
