// Loopback servers for the faults a well-behaved HTTP server never produces: silence after
// accept, a stalled or truncated body, a reset in the middle of a body, a connect that never
// completes, a port nobody listens on. Each answer is a script of raw bytes and pauses.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "support/sockets.hpp"

namespace kw::test {

using namespace std::chrono_literals;

struct RawReply {
  struct Step {
    std::string bytes;
    std::chrono::milliseconds pause_after{0};
  };
  enum class End {
    close,  // FIN: the peer sees the end of the stream
    reset,  // RST: the peer sees "connection reset"
    hold,   // stay open and silent until hold_for runs out or the server stops
  };
  std::vector<Step> steps;
  End end = End::close;
  std::chrono::milliseconds hold_for = 10s;

  // Reads the request and never answers.
  static RawReply silence();
  // A 200 head with the body's Content-Length, the first `sent_first` body bytes, a stall of
  // `stall`, then the rest.
  static RawReply slow_body(std::string body, std::size_t sent_first,
                            std::chrono::milliseconds stall);
  // A 200 head announcing `content_length` bytes, then only `sent`, then a clean close.
  static RawReply truncated_body(std::size_t content_length, std::string sent);
  // As truncated_body, but the connection is reset after `sent` (under Wine the client sees a
  // plain close instead: Wine does not turn a zero linger into an RST).
  static RawReply reset_mid_body(std::size_t content_length, std::string sent);
  // Any head and body, sent at once, then a clean close.
  static RawReply bytes(std::string raw);
};

// "HTTP/1.1 {status} X\r\n" + headers + "Content-Length: {content_length}\r\n\r\n".
std::string raw_head(int status, std::size_t content_length, std::string_view extra_headers = {});

// Serves every connection with a script (the same one, or one chosen by the connection's
// number, counted from 0), each connection on a thread of its own.
class RawServer {
 public:
  explicit RawServer(RawReply reply);
  explicit RawServer(std::function<RawReply(std::size_t connection)> script);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return listener_.port(); }
  std::string url(std::string_view path) const;
  std::size_t connections_accepted() const { return accepted_.load(); }
  // The request heads received, in the order the connections were accepted.
  std::vector<std::string> request_heads() const;

 private:
  struct HeadNode;
  void accept_loop();
  void serve(Socket socket, RawReply reply, HeadNode* node);

  std::function<RawReply(std::size_t)> script_;
  Listener listener_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> accepted_{0};
  std::atomic<HeadNode*> heads_{nullptr};  // newest first
  std::thread acceptor_;
};

// A listener whose accept queue is full: the system drops further connection attempts without
// an answer, so a connect stays pending until the client gives up.
class Blackhole {
 public:
  Blackhole();
  // Whether a new connect really stays pending here (the system may answer a full queue with a
  // refusal instead).
  bool holds() const;
  std::string url(std::string_view path) const;

 private:
  Listener listener_{0};
  std::vector<Socket> fillers_;
};

// An address on a loopback port that was free a moment ago: connects are refused.
std::string refused_url(std::string_view path);

}  // namespace kw::test
