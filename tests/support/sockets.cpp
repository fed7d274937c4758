/*
 * Wraps socket calls so that each descriptor has one owner, which closes it on destruction or when
 * another is moved in. Waiting is done with select before reading or accepting, so a silent peer
 * costs no more than the given time. Failures show as false, an empty optional, an invalid socket
 * or a shorter string, not as exceptions.
 */
#include "support/sockets.hpp"

namespace kw::test {

namespace {

// Writing to a peer that has gone must fail, not raise SIGPIPE.
#ifdef MSG_NOSIGNAL
constexpr int send_flags = MSG_NOSIGNAL;
#else
constexpr int send_flags = 0;
#endif

sockaddr_in loopback(int port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<unsigned short>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

}  // namespace

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.fd_;
    other.fd_ = INVALID_SOCKET;
  }
  return *this;
}

void Socket::close() {
  if (fd_ != INVALID_SOCKET) httplib::detail::close_socket(fd_);
  // Makes a second close, or the destructor after an explicit close, do nothing.
  fd_ = INVALID_SOCKET;
}

void Socket::reset() {
  if (fd_ == INVALID_SOCKET) return;
  linger option{};
  // Lingering for zero seconds makes the close drop unsent data and abort the connection.
  option.l_onoff = 1;
  option.l_linger = 0;
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&option), sizeof option);
  close();
}

bool Socket::send_all(std::string_view bytes) {
  while (!bytes.empty()) {
    // A send may take only part of the bytes, so the loop goes on with what is left.
    const auto sent = httplib::detail::send_socket(fd_, bytes.data(), bytes.size(), send_flags);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

bool Socket::readable_within(std::chrono::milliseconds wait) const {
  const auto ms = wait.count();
  // select takes seconds and microseconds: 1500 ms becomes 1 and 500000.
  return httplib::detail::select_read(fd_, static_cast<time_t>(ms / 1000),
                                      static_cast<time_t>((ms % 1000) * 1000)) > 0;
}

bool Socket::writable_within(std::chrono::milliseconds wait) const {
  const auto ms = wait.count();
  return httplib::detail::select_write(fd_, static_cast<time_t>(ms / 1000),
                                       static_cast<time_t>((ms % 1000) * 1000)) > 0;
}

std::string Socket::read_request_head(std::chrono::milliseconds wait) {
  std::string head;
  // One deadline for the whole head, so a peer sending a byte at a time cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  char buffer[4096];
  // The size is tested before each read, so the result can pass 65536 by up to 4095 bytes. It may
  // also hold bytes that follow the blank line.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !readable_within(left)) break;
    const auto got = httplib::detail::read_socket(fd_, buffer, sizeof buffer, 0);
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  return head;
}

Listener::Listener(int backlog) {
  socket_ = Socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!socket_.valid()) return;
  // Port 0 lets the system choose; getsockname then writes the chosen port into address. If a step
  // fails, port_ stays 0 and accept_within returns none.
  sockaddr_in address = loopback(0);
  socklen_t length = sizeof address;
  if (::bind(socket_.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(socket_.fd(), backlog) != 0 ||
      ::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    socket_.close();
    return;
  }
  port_ = ntohs(address.sin_port);
}

std::optional<Socket> Listener::accept_within(std::chrono::milliseconds wait) {
  if (!socket_.valid() || !socket_.readable_within(wait)) return std::nullopt;
  socket_t fd = ::accept(socket_.fd(), nullptr, nullptr);
  if (fd == INVALID_SOCKET) return std::nullopt;
  return Socket(fd);
}

Socket start_connect(int port) {
  Socket socket(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!socket.valid()) return socket;
  // Must come before connect, which would otherwise block. The result of connect is dropped
  // because a pending attempt is reported as an error too; writable_within tells when it has
  // finished.
  httplib::detail::set_nonblocking(socket.fd(), true);
  const sockaddr_in address = loopback(port);
  (void)::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  return socket;
}

}  // namespace kw::test
