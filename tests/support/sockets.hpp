// Bare loopback TCP sockets for the test servers that need byte control. Portable through
// cpp-httplib's socket layer (winsock on Windows, BSD sockets elsewhere), so no test code has to
// care which one it gets.
#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kw::test {

class Socket {
 public:
  Socket() = default;
  explicit Socket(socket_t fd) : fd_(fd) {}
  Socket(Socket&& other) noexcept : fd_(other.fd_) { other.fd_ = INVALID_SOCKET; }
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { close(); }

  bool valid() const { return fd_ != INVALID_SOCKET; }
  socket_t fd() const { return fd_; }
  void close();
  // Closes with an RST instead of a FIN: the peer reads "connection reset".
  void reset();

  bool send_all(std::string_view bytes);
  // Reads until the blank line that ends a request head (or the peer closes, or the wait runs
  // out); returns what arrived.
  std::string read_request_head(std::chrono::milliseconds wait);
  // True when something can be read (or the peer has closed) within the wait.
  bool readable_within(std::chrono::milliseconds wait) const;
  // True when a pending connect has finished (or failed) within the wait.
  bool writable_within(std::chrono::milliseconds wait) const;

 private:
  socket_t fd_ = INVALID_SOCKET;
};

// A socket listening on 127.0.0.1 with a port the system chose.
class Listener {
 public:
  explicit Listener(int backlog = 64);
  int port() const { return port_; }
  // The next connection, or none when nobody connected within the wait.
  std::optional<Socket> accept_within(std::chrono::milliseconds wait);
  Socket& socket() { return socket_; }

 private:
  Socket socket_;
  int port_ = 0;
};

// A non-blocking connect to 127.0.0.1:port, left to complete (or not) on its own.
Socket start_connect(int port);

}  // namespace kw::test
