// A scripted HTTPS server on loopback for the delivery tests.
//
// Real TLS (OpenSSL) with a certificate made by make_test_certs.sh; HTTP/1.1
// with keep-alive; one thread per connection. Every request is recorded
// (method, path, headers in order, body, arrival time) so tests can assert
// on what a client sent; the answer to each request is taken from a script
// (first in, first out) and, when the script is empty, from the default.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace test_https {

// Paths and pins of the material made by make_test_certs.sh.
struct TestCerts {
  std::string dir;
  std::string ca_pem;        // the test CA
  std::string wrong_ca_pem;  // an unrelated CA
  std::string server_pem;    // server certificate (127.0.0.1, ::1, localhost)
  std::string server_key;
  std::string pin;        // "sha256//<base64>" of the server key
  std::string wrong_pin;  // the same form for another key
};

// Runs testing/make_test_certs.sh into `dir` (created). Aborts the
// test program with a message when the script fails.
TestCerts make_test_certs(const std::string &dir);

enum class Reply {
  k200,    // "200 OK", keep-alive
  k204,    // "204 No Content", keep-alive
  k500,    // "500 Internal Server Error", keep-alive
  kClose,  // close the connection without an answer
  kHold,   // never answer: keep the connection open until release_held()
           // or the server stops
};

struct Request {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;  // in order
  std::string body;
  std::chrono::steady_clock::time_point at;  // when the request was complete
  int connection = 0;                        // 1-based accept order
};

// Thread-safe: every member may be called from any thread. The destructor
// stops the server and joins its threads.
class HttpsTestServer {
 public:
  // Listens on 127.0.0.1 (an ephemeral port unless `port` is given).
  explicit HttpsTestServer(const TestCerts &certs, Reply default_reply = Reply::k200, int port = 0);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer &) = delete;
  HttpsTestServer &operator=(const HttpsTestServer &) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port><path>".
  std::string url(const std::string &path = "/events") const;

  // Appends answers for the next requests; then the default applies again.
  void script(const std::vector<Reply> &replies);
  void set_default(Reply reply);
  // Ends every held request (closes its connection).
  void release_held();

  std::vector<Request> requests() const;
  size_t request_count() const;
  // Waits until at least `n` requests arrived; false when `limit` passed.
  bool wait_requests(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Connections accepted (including ones whose TLS handshake failed) and
  // TLS handshakes completed.
  int accepted() const;
  int handshakes() const;

 private:
  struct Conn;
  void accept_loop();
  void serve(std::shared_ptr<Conn> conn);
  Reply next_reply();

  int port_ = 0;
  int listen_fd_ = -1;
  int wake_pipe_[2] = {-1, -1};
  void *ctx_ = nullptr;  // SSL_CTX

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  unsigned held_generation_ = 0;
  Reply default_reply_;
  std::deque<Reply> script_;
  std::vector<Request> requests_;
  std::vector<std::shared_ptr<Conn>> conns_;
  std::vector<std::thread> conn_threads_;
  int accepted_ = 0;
  int handshakes_ = 0;
  std::thread acceptor_;
};

// A loopback port with nothing listening on it (connections are refused).
int refused_port();

// A plain TCP port on 127.0.0.1 that listens but never answers, to show
// that nothing was sent to it in clear. Not thread-safe; one test thread.
class PlainPort {
 public:
  PlainPort();
  ~PlainPort();
  PlainPort(const PlainPort &) = delete;
  PlainPort &operator=(const PlainPort &) = delete;

  int port() const { return port_; }
  // Takes every connection waiting so far; returns how many were ever made,
  // and in *bytes (when given) how many bytes they have sent so far.
  int connections(size_t *bytes = nullptr);

 private:
  int port_ = 0;
  int listen_fd_ = -1;
  std::vector<int> accepted_;
};

}  // namespace test_https
