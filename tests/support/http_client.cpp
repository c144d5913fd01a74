/*
 * Sends single requests to a loopback server and collects the answers. Http builds a well-formed
 * request and parses the reply into an HttpReply, whose header lookups ignore case; RawExchange
 * skips HTTP altogether and moves plain bytes. Both open their own connection for each call, so no
 * state is carried between calls.
 */
#include "support/http_client.h"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace velmora::testing {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}
}  // namespace

std::string HttpReply::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return v;
  return {};
}

bool HttpReply::HasHeader(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFold(k, name)) return true;
  return false;
}

HttpReply Http(int port, const HttpCall& call) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  stream.expires_after(std::chrono::seconds(30));
  stream.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(call.method), call.target, 11};
  // A method Beast does not know maps to unknown, so its text is set directly and still goes out
  // as given.
  if (req.method() == bhttp::verb::unknown) req.method_string(call.method);
  req.set(bhttp::field::host, "127.0.0.1:" + std::to_string(port));
  for (const auto& [k, v] : call.headers) req.insert(k, v);
  // POST and PUT get here even with an empty body, so that prepare_payload writes Content-Length:
  // 0.
  if (!call.body.empty() || call.method == "POST" || call.method == "PUT") {
    req.body() = call.body;
    req.prepare_payload();
  }
  bhttp::write(stream, req);
  beast::flat_buffer buffer;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(std::uint64_t(1) << 32);
  // A HEAD reply may announce a length without sending a body; unless told to skip it, the parser
  // would wait for those bytes.
  if (call.method == "HEAD") parser.skip(true);
  bhttp::read(stream, buffer, parser);
  auto res = parser.release();
  HttpReply reply;
  reply.status = static_cast<int>(res.result_int());
  for (const auto& f : res) reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  reply.body = std::move(res.body());
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return reply;
}

std::string RawExchange(int port, std::string_view bytes, int waitMs) {
  asio::io_context io;
  tcp::socket socket(io);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
  asio::write(socket, asio::buffer(bytes.data(), bytes.size()));
  std::string out;
  // Switched only after the write, which therefore still blocks until all bytes are out.
  socket.non_blocking(true);
  // Set once, so waitMs bounds the whole read and arriving data does not extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    beast::error_code ec;
    std::size_t n = socket.read_some(asio::buffer(buf), ec);
    if (ec == asio::error::would_block) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    if (ec) break;
    out.append(buf, n);
  }
  return out;
}

}  // namespace velmora::testing
