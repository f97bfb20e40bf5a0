// HTTP and HTTPS over libcurl's easy interface. The callbacks copy the
// received bytes into C++ strings; language values are made only after
// the transfer, by the caller.
#include <curl/curl.h>

#include <cstring>
#include <string_view>

#include "runtime/io/http_backend.h"

namespace kiv::http {

namespace {

constexpr long kMaxRedirects = 10;
constexpr long kConnectSeconds = 60;
constexpr long kIdleSeconds = 30;

size_t on_body(char* data, size_t size, size_t count, void* target) {
  static_cast<std::string*>(target)->append(data, size * count);
  return size * count;
}

// Each header line arrives alone, status lines included: a status line
// opens a new response (after a redirect or an interim 1xx answer), so
// the lines kept are those of the last one.
size_t on_header(char* data, size_t size, size_t count, void* target) {
  auto* headers = static_cast<std::string*>(target);
  std::string_view line(data, size * count);
  if (line.substr(0, 5) == "HTTP/") headers->clear();
  else headers->append(line);
  return size * count;
}

bool starts_with_https(const std::string& url) {
  if (url.size() < 6) return false;
  std::string scheme;
  for (size_t i = 0; i < 6; ++i) scheme += static_cast<char>(url[i] >= 'A' && url[i] <= 'Z' ? url[i] + 32 : url[i]);
  return scheme == "https:";
}

struct Slist {
  curl_slist* list = nullptr;
  ~Slist() { curl_slist_free_all(list); }
  bool add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (!next) return false;
    list = next;
    return true;
  }
};

class CurlBackend : public Backend {
 public:
  CurlBackend() { ready_ = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }
  ~CurlBackend() override {
    if (ready_) curl_global_cleanup();
  }

  bool perform(const Request& request, Response& response) override {
    if (!ready_) return false;
    CURL* curl = curl_easy_init();
    if (!curl) return false;
    bool ok = run(curl, request, response);
    curl_easy_cleanup(curl);
    return ok;
  }

 private:
  bool run(CURL* curl, const Request& request, Response& response) {
    Slist headers;
    bool content_type = false;
    for (const auto& [name, value] : request.headers) {
      content_type = content_type || curl_strequal(name.c_str(), "Content-Type") != 0;
      // "Name;" is how an empty value is sent: "Name:" would drop the
      // header.
      if (!headers.add(value.empty() ? name + ";" : name + ": " + value)) return false;
    }
    // No "Expect: 100-continue" round trip before large bodies.
    if (!headers.add("Expect:")) return false;
    // Nor a Content-Type of libcurl's own choosing beside a body.
    if (!content_type && !headers.add("Content-Type:")) return false;

    bool https = starts_with_https(request.url);
    bool ok = curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str()) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, https ? "https" : "http,https") == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectSeconds) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, kIdleSeconds) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header) == CURLE_OK &&
              curl_easy_setopt(curl, CURLOPT_HEADERDATA, &response.headers) == CURLE_OK;
    if (!ok) return false;

    const std::string& method = request.method;
    if (method == "HEAD") {
      ok = curl_easy_setopt(curl, CURLOPT_NOBODY, 1L) == CURLE_OK;
    } else if (method != "GET") {
      if (method == "POST" || request.has_body) {
        // Sent as given; a redirect that turns POST into GET drops it.
        ok = curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                              static_cast<curl_off_t>(request.has_body ? request.body.size() : 0)) == CURLE_OK &&
             curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.has_body ? request.body.data() : "") == CURLE_OK;
      }
      if (ok && method != "POST") ok = curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str()) == CURLE_OK;
    }
    if (!ok) return false;

    if (curl_easy_perform(curl) != CURLE_OK) return false;
    long status = 0;
    if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return false;
    response.status = status;
    return true;
  }

  bool ready_ = false;
};

}  // namespace

std::unique_ptr<Backend> make_curl_backend() { return std::make_unique<CurlBackend>(); }

}  // namespace kiv::http
