// The transport under HTTP requests: one synchronous request in plain
// bytes, with no language values on either side. The runtime holds one
// backend, made at the first request; libcurl's is the one built here
// (http_curl.cpp), and another transport can take its place by
// implementing this interface.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kiv::http {

struct Request {
  std::string method;  // upper-case: GET, HEAD, POST, PUT ...
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  bool has_body = false;
  std::string body;
};

struct Response {
  long status = 0;
  // The header lines of the final response after redirects, without its
  // status line, each ended by CR LF.
  std::string headers;
  std::string body;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // Redirects are followed (at most 10, never from HTTPS down to HTTP),
  // TLS peers and host names are verified, connecting may take 60 s and a
  // transfer may stay idle 30 s. False when no response arrived.
  virtual bool perform(const Request& request, Response& response) = 0;
};

// The libcurl transport; its global set-up runs once, here. libcurl must
// be bound first (libraries::LibraryGroup::transfer).
std::unique_ptr<Backend> make_curl_backend();

}  // namespace kiv::http
