#pragma once
// A connection taken over from the HTTP server by a handler (the WebSocket upgrade): the
// socket, the bytes already read past the request, and the request itself. Only files that
// speak the wire protocol include this header.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace velmora::http {

class Connection {
 public:
  Connection(boost::beast::tcp_stream stream, boost::beast::flat_buffer buffer,
             boost::beast::http::request<boost::beast::http::string_body> request)
      : stream(std::move(stream)), buffer(std::move(buffer)), request(std::move(request)) {}

  boost::beast::tcp_stream stream;
  boost::beast::flat_buffer buffer;
  boost::beast::http::request<boost::beast::http::string_body> request;
};

}  // namespace velmora::http
