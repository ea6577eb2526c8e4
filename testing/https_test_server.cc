/*
 * Serves scripted HTTPS answers to a client under test and records what it sent. The constructor
 * sets up TLS and the listening socket, then starts an acceptor thread, which hands each
 * connection to a thread running serve(). That thread parses a request, takes its answer under
 * mu_, records it and wakes waiters through cv_, then replies, closes or holds. mu_ guards the
 * script, the records, the counters and the connection list. PlainPort is separate: it has no
 * thread and accepts connections when asked.
 */
#include "testing/https_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "testing/test_util.h"

namespace test_https {

namespace {

[[noreturn]] void die(const std::string &what) {
  std::fprintf(stderr, "https_test_server: %s\n", what.c_str());
  ERR_print_errors_fp(stderr);
  std::abort();
}

std::string trim(const std::string &s) {
  // For " 12 " b is 1 and e is 2, so substr(1, 2) gives "12"; a string of blanks has no b and
  // gives an empty one.
  size_t b = s.find_first_not_of(" \t");
  size_t e = s.find_last_not_of(" \t");
  return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

const char *status_line(Reply r) {
  switch (r) {
    case Reply::k200:
      return "200 OK";
    case Reply::k204:
      return "204 No Content";
    case Reply::k500:
      return "500 Internal Server Error";
    // kClose and kHold have no status line; serve() returns before asking for one.
    default:
      return nullptr;
  }
}

bool ssl_write_all(SSL *ssl, const std::string &data) {
  size_t done = 0;
  while (done < data.size()) {
    int n = SSL_write(ssl, data.data() + done, static_cast<int>(data.size() - done));
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

TestCerts make_test_certs(const std::string &dir) {
  std::string script = test_util::source_dir() + "/testing/make_test_certs.sh";
  if (test_util::run("sh '" + script + "' '" + dir + "'") != 0) die("make_test_certs.sh failed");
  TestCerts c;
  c.dir = dir;
  c.ca_pem = dir + "/ca.pem";
  c.wrong_ca_pem = dir + "/wrong_ca.pem";
  c.server_pem = dir + "/server.pem";
  c.server_key = dir + "/server.key";
  c.pin = test_util::read_file(dir + "/pin.txt");
  c.wrong_pin = test_util::read_file(dir + "/wrong_pin.txt");
  return c;
}

// Shared by the serving thread and conns_, through which the destructor interrupts it. The closed
// flag matters because the system may reuse an fd number as soon as it is closed.
struct HttpsTestServer::Conn {
  int fd = -1;
  int number = 0;
  bool closed = false;  // under mu_: fd closed by the serving thread
};

HttpsTestServer::HttpsTestServer(const TestCerts &certs, Reply default_reply, int port)
    : default_reply_(default_reply) {
  // A client that goes away mid-answer must not kill the test process.
  std::signal(SIGPIPE, SIG_IGN);

  SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
  if (!ctx) die("SSL_CTX_new");
  if (SSL_CTX_use_certificate_chain_file(ctx, certs.server_pem.c_str()) != 1)
    die("certificate " + certs.server_pem);
  if (SSL_CTX_use_PrivateKey_file(ctx, certs.server_key.c_str(), SSL_FILETYPE_PEM) != 1)
    die("key " + certs.server_key);
  ctx_ = ctx;

  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) die("socket");
  int one = 1;
  // Lets a test bind a fixed port again soon after an earlier server used it.
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) die("bind");
  if (listen(listen_fd_, 64) != 0) die("listen");
  socklen_t len = sizeof addr;
  // With port 0 the kernel picks the port, so the real number is read back.
  getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // The pipe has to exist before the acceptor starts, since accept_loop() polls it from its first
  // round.
  if (pipe2(wake_pipe_, O_CLOEXEC) != 0) die("pipe");
  acceptor_ = std::thread([this] { accept_loop(); });
}

// Wakes each kind of blocked thread before joining: shutdown() ends socket reads and writes, cv_
// ends held requests, and the pipe ends the acceptor's poll(). stopping_ is set under the same
// lock that walks conns_, so a connection is either in the list and shut down here, or refused by
// the acceptor.
HttpsTestServer::~HttpsTestServer() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopping_ = true;
    for (auto &c : conns_)
      if (!c->closed) shutdown(c->fd, SHUT_RDWR);
  }
  cv_.notify_all();
  char b = 1;
  (void)!write(wake_pipe_[1], &b, 1);
  acceptor_.join();
  // The acceptor has ended: conn_threads_ no longer grows.
  for (auto &t : conn_threads_) t.join();
  close(listen_fd_);
  close(wake_pipe_[0]);
  close(wake_pipe_[1]);
  SSL_CTX_free(static_cast<SSL_CTX *>(ctx_));
}

std::string HttpsTestServer::url(const std::string &path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpsTestServer::script(const std::vector<Reply> &replies) {
  std::lock_guard<std::mutex> lk(mu_);
  script_.insert(script_.end(), replies.begin(), replies.end());
}

void HttpsTestServer::set_default(Reply reply) {
  std::lock_guard<std::mutex> lk(mu_);
  default_reply_ = reply;
}

void HttpsTestServer::release_held() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    // Holds compare generations, so a release affects just the requests held before it: one held
    // at generation 3 ends when this becomes 4, while one arriving later records 4 and waits for
    // 5.
    ++held_generation_;
  }
  cv_.notify_all();
}

std::vector<Request> HttpsTestServer::requests() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

size_t HttpsTestServer::request_count() const {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_.size();
}

bool HttpsTestServer::wait_requests(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return requests_.size() >= n; });
}

int HttpsTestServer::accepted() const {
  std::lock_guard<std::mutex> lk(mu_);
  return accepted_;
}

int HttpsTestServer::handshakes() const {
  std::lock_guard<std::mutex> lk(mu_);
  return handshakes_;
}

// The caller must hold mu_; locking it here as well would deadlock, as the mutex is not recursive.
Reply HttpsTestServer::next_reply() {
  if (script_.empty()) return default_reply_;
  Reply r = script_.front();
  script_.pop_front();
  return r;
}

void HttpsTestServer::accept_loop() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_pipe_[0], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) continue;
    if (p[1].revents) return;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    std::lock_guard<std::mutex> lk(mu_);
    // The destructor has already walked conns_, so a connection added now would never be shut down
    // and its thread could block the join.
    if (stopping_) {
      close(fd);
      return;
    }
    conn->number = ++accepted_;
    conns_.push_back(conn);
    conn_threads_.emplace_back([this, conn] { serve(conn); });
  }
}

void HttpsTestServer::serve(std::shared_ptr<Conn> conn) {
  SSL *ssl = SSL_new(static_cast<SSL_CTX *>(ctx_));
  SSL_set_fd(ssl, conn->fd);
  // SSL_free leaves the socket open, because SSL_set_fd does not pass on ownership. Closing the fd
  // and setting the flag under one lock keeps the destructor from shutting down a reused number.
  auto finish = [&] {
    SSL_free(ssl);
    std::lock_guard<std::mutex> lk(mu_);
    close(conn->fd);
    conn->closed = true;
  };
  auto fail = [&] {
    ERR_clear_error();
    finish();
  };
  // A failed handshake therefore counts in accepted_ but not in handshakes_.
  if (SSL_accept(ssl) != 1) return fail();
  {
    std::lock_guard<std::mutex> lk(mu_);
    ++handshakes_;
  }
  // Outlives a single request: bytes read beyond one body are the start of the next request.
  std::string buf;
  char chunk[16384];
  for (;;) {
    // Read one request: head up to the blank line, then Content-Length bytes.
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return fail();
      buf.append(chunk, static_cast<size_t>(n));
    }
    Request req;
    req.connection = conn->number;
    std::string head = buf.substr(0, head_end);
    size_t line_end = head.find("\r\n");
    std::string first = head.substr(0, line_end);
    size_t sp1 = first.find(' ');
    // For "POST /events HTTP/1.1" sp1 is 4 and sp2 is 12, so the path is the 7 characters from
    // position 5.
    size_t sp2 = first.find(' ', sp1 + 1);
    req.method = first.substr(0, sp1);
    req.path = first.substr(sp1 + 1, sp2 - sp1 - 1);
    size_t body_len = 0;
    bool expect_continue = false;
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      // The last header has no line end of its own, since head stops before the blank line; pos
      // then passes head.size() and ends the loop.
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      std::string value = colon == std::string::npos ? "" : trim(line.substr(colon + 1));
      if (strcasecmp(name.c_str(), "Content-Length") == 0)
        body_len = std::strtoul(value.c_str(), nullptr, 10);
      if (strcasecmp(name.c_str(), "Expect") == 0 && strcasecmp(value.c_str(), "100-continue") == 0)
        expect_continue = true;
      req.headers.emplace_back(name, value);
      pos = e + 2;
    }
    buf.erase(0, head_end + 4);
    // A client that sent this header may withhold its body until told to go on. If the body is
    // already buffered, the interim answer is skipped.
    if (expect_continue && buf.size() < body_len &&
        !ssl_write_all(ssl, "HTTP/1.1 100 Continue\r\n\r\n"))
      return fail();
    while (buf.size() < body_len) {
      int n = SSL_read(ssl, chunk, sizeof chunk);
      if (n <= 0) return fail();
      buf.append(chunk, static_cast<size_t>(n));
    }
    req.body = buf.substr(0, body_len);
    buf.erase(0, body_len);
    req.at = std::chrono::steady_clock::now();

    Reply reply;
    unsigned generation;
    {
      // Answer, generation and record belong to one locked step. A test that sees the request and
      // then calls release_held() is thus sure to raise the generation after it was read here, so
      // the release is not missed.
      std::lock_guard<std::mutex> lk(mu_);
      reply = next_reply();
      generation = held_generation_;
      requests_.push_back(std::move(req));
    }
    cv_.notify_all();

    if (reply == Reply::kClose) return finish();
    if (reply == Reply::kHold) {
      std::unique_lock<std::mutex> lk(mu_);
      cv_.wait(lk, [&] { return stopping_ || held_generation_ != generation; });
      // finish() takes mu_ itself, so it must be free by now.
      lk.unlock();
      return finish();
    }
    std::string body = reply == Reply::k204 ? "" : "{\"answer\":\"scripted\"}";
    std::string answer = std::string("HTTP/1.1 ") + status_line(reply) + "\r\n";
    // A 204 answer has no body, so it ends at the blank line without a length.
    if (reply != Reply::k204) {
      answer += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                "\r\n";
    }
    answer += "\r\n" + body;
    if (!ssl_write_all(ssl, answer)) return fail();
  }
}

// Lets the kernel pick a free port, then closes the socket without ever listening. The number is
// not reserved afterwards.
int refused_port() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

PlainPort::PlainPort() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listen_fd_ < 0) die("plain port socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
    die("plain port listen");
  port_ = ntohs(addr.sin_port);
}

PlainPort::~PlainPort() {
  for (int fd : accepted_) close(fd);
  close(listen_fd_);
}

int PlainPort::connections(size_t *bytes) {
  // The listening socket is non-blocking, so the loop ends once no connection is waiting. Accepted
  // sockets stay open until the destructor, which keeps their number and their unread bytes
  // available to later calls.
  for (int fd; (fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0;)
    accepted_.push_back(fd);
  if (bytes) {
    *bytes = 0;
    for (int fd : accepted_) {
      char buf[4096];
      // Peeking leaves the bytes queued, so a later call counts them again: 10 waiting bytes give
      // 10 both times.
      ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);  // what is waiting
      if (n > 0) *bytes += size_t(n);
    }
  }
  return int(accepted_.size());
}

}  // namespace test_https
