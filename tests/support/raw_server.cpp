/*
 * Plays scripted bytes and pauses over loopback sockets. An accept thread numbers each connection,
 * links a node for its request head into a shared list and starts a thread that reads the head,
 * sends the steps and ends the connection as the reply says. The stopping flag cuts short both the
 * accept loop and the pauses, so destruction need not wait for a long script. The nodes live until
 * the destructor, after the threads that write them have been joined.
 */
#include "support/raw_server.hpp"

#include <algorithm>
#include <utility>

namespace kw::test {

namespace {

std::string http_url(int port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

// Sleeps in short steps so that a stopping server is not held up.
void pause(std::chrono::milliseconds length, const std::atomic<bool>& stopping) {
  const auto until = std::chrono::steady_clock::now() + length;
  while (!stopping.load() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
}

}  // namespace

RawReply RawReply::silence() { return RawReply{{}, End::hold}; }

RawReply RawReply::slow_body(std::string body, std::size_t sent_first,
                             std::chrono::milliseconds stall) {
  // substr throws when its start lies past the end, hence the clamp: a 10-byte body with
  // sent_first 50 gives 10 bytes, then an empty second step.
  sent_first = std::min(sent_first, body.size());
  return RawReply{{{raw_head(200, body.size()) + body.substr(0, sent_first), stall},
                   {body.substr(sent_first), 0ms}},
                  End::close};
}

RawReply RawReply::truncated_body(std::size_t content_length, std::string sent) {
  return RawReply{{{raw_head(200, content_length) + sent, 0ms}}, End::close};
}

RawReply RawReply::reset_mid_body(std::size_t content_length, std::string sent) {
  // The pause lets the sent bytes reach the client before the reset throws away what is unread.
  return RawReply{{{raw_head(200, content_length) + sent, 100ms}}, End::reset};
}

RawReply RawReply::bytes(std::string raw) { return RawReply{{{std::move(raw), 0ms}}, End::close}; }

std::string raw_head(int status, std::size_t content_length, std::string_view extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\n" + std::string(extra_headers) +
         "Content-Length: " + std::to_string(content_length) + "\r\n\r\n";
}

// The connection's thread fills head and then sets ready; readers skip a node until ready is set,
// so they never see a half-written string.
struct RawServer::HeadNode {
  std::string head;
  std::size_t connection = 0;
  HeadNode* next = nullptr;
  std::atomic<bool> ready{false};
};

RawServer::RawServer(RawReply reply)
    : RawServer([reply = std::move(reply)](std::size_t) { return reply; }) {}

RawServer::RawServer(std::function<RawReply(std::size_t connection)> script)
    : script_(std::move(script)), acceptor_([this] { accept_loop(); }) {}

RawServer::~RawServer() {
  // Joining the acceptor is enough, because accept_loop joins the connection threads before it
  // returns. Only then can no thread touch the nodes freed below.
  stopping_ = true;
  acceptor_.join();
  for (HeadNode* node = heads_.load(); node != nullptr;) delete std::exchange(node, node->next);
}

std::string RawServer::url(std::string_view path) const { return http_url(port(), path); }

std::vector<std::string> RawServer::request_heads() const {
  std::vector<const HeadNode*> nodes;
  for (const HeadNode* node = heads_.load(); node != nullptr; node = node->next)
    if (node->ready.load()) nodes.push_back(node);
  std::sort(nodes.begin(), nodes.end(),
            [](const HeadNode* a, const HeadNode* b) { return a->connection < b->connection; });
  std::vector<std::string> heads;
  for (const HeadNode* node : nodes) heads.push_back(node->head);
  return heads;
}

void RawServer::accept_loop() {
  std::vector<std::thread> connections;
  while (!stopping_.load()) {
    auto socket = listener_.accept_within(20ms);
    if (!socket) continue;
    const std::size_t number = accepted_.fetch_add(1);
    auto* node = new HeadNode;
    node->connection = number;
    node->next = heads_.load();
    // A failed exchange stores the current list head in node->next, so the retry needs no body.
    while (!heads_.compare_exchange_weak(node->next, node)) {}
    // The captures are evaluated here, on the accept thread, so calls to script_ never overlap and
    // run in connection order.
    connections.emplace_back([this, s = std::move(*socket), reply = script_(number),
                              node]() mutable { serve(std::move(s), std::move(reply), node); });
  }
  for (auto& connection : connections) connection.join();
}

void RawServer::serve(Socket socket, RawReply reply, HeadNode* node) {
  node->head = socket.read_request_head(2s);
  // Set before the first reply byte goes out, so a client that has received an answer finds its
  // head in request_heads().
  node->ready = true;
  for (const auto& step : reply.steps) {
    // An empty step is a pure pause. A failed send skips the remaining steps and reply.end; the
    // socket's destructor closes it.
    if (!step.bytes.empty() && !socket.send_all(step.bytes)) return;
    pause(step.pause_after, stopping_);
  }
  switch (reply.end) {
    case RawReply::End::close:
      socket.close();
      break;
    case RawReply::End::reset:
      socket.reset();
      break;
    case RawReply::End::hold:
      pause(reply.hold_for, stopping_);
      socket.close();
      break;
  }
}

Blackhole::Blackhole() {
  // With a backlog of 0 the queue holds one finished handshake; a few more attempts make sure
  // every later SYN is dropped.
  for (int i = 0; i < 4; ++i) fillers_.push_back(start_connect(listener_.port()));
  std::this_thread::sleep_for(20ms);
}

bool Blackhole::holds() const {
  Socket probe = start_connect(listener_.port());
  return probe.valid() && !probe.writable_within(100ms);
}

std::string Blackhole::url(std::string_view path) const { return http_url(listener_.port(), path); }

std::string refused_url(std::string_view path) {
  int port = 0;
  {
    // The inner scope closes the listener before the URL is returned, which is what leaves the
    // port without one.
    Listener listener;
    port = listener.port();
  }
  return http_url(port, path);
}

}  // namespace kw::test
