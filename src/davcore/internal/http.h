// The request and response of the DAV layers, and HTTPError, the error that carries an HTTP status.
#pragma once

#include <string>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "qaxlibs/commerr/commerr.h"
#include "qaxlibs/ctx_funcs/context.h"

namespace orvo::davcore::internal {

// The HTTP messages of the server's connections: Beast's, with the whole body
// as a string. The HTTP server hands its requests over as they are.
using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;

// One request as the DAV handlers see it. The body is already bounded by the server.
struct Request {
  const Context& ctx;        // request context: "user", "master_user", "domain"
  const HttpRequest& http;   // method, target, headers, body
  std::string path;          // the decoded URL path
};

// Handlers fill it; the server sends it whole.
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// An error with an HTTP status. Its text is "<code> <reason phrase>: <wrapped text>".
struct HTTPError : commerr::ErrorRec {
  int Code = 500;
  Error Err;  // may be empty
  std::string Text() const override;
  Error Unwrap() const override { return Err; }
};

// An HTTPError of code wrapping err (err may be empty).
Error NewHTTPError(int code, Error err);

template <typename... Args>
Error HTTPErrorf(int code, fmt::format_string<Args...> f, Args&&... args) {
  return NewHTTPError(code, commerr::New(fmt::format(f, std::forward<Args>(args)...)));
}

// The first HTTPError in err's unwrapping chain, without looking into a traced
// error (UnTrace first for that); null when there is none.
const HTTPError* FindHTTPError(const Error& err);

}  // namespace orvo::davcore::internal
