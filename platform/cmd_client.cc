// Client side of the command sockets: one connection per call.
#include "platform/cmd_client.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/cmd_frame.h"
#include "platform/cmd_io.h"
#include "platform/unique_fd.h"

namespace cmd_client {

namespace {

using em_platform::UniqueFd;

// Takes the reply by value and hands it back, so callers can write it over itself. The server id,
// request size and status survive for describe(), while the payload is emptied so that no partial
// data accompanies an error.
Reply failed(Reply r, CallError error, int sys_errno) {
  r.error = error;
  r.sys_errno = sys_errno;
  r.payload.clear();
  return r;
}

// Connects to the server's socket; the deadline also bounds a connect that
// waits for room in a full backlog.
int connect_to(int server_id, const cmd_io::Deadline &deadline, UniqueFd *out) {
  // Returns 0 with the connected socket moved into *out, or an errno value with *out untouched; on
  // failure the local owner closes the socket.
  std::string path = cmd_io::socket_path(server_id);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The test is >= because the copy below includes the terminating null: a path exactly as long as
  // sun_path would not fit.
  if (path.size() >= sizeof addr.sun_path) return ENAMETOOLONG;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return errno;
  int left = deadline.remaining_ms();
  // A negative remainder means no time limit, so the socket keeps its default of blocking.
  if (left >= 0) {
    // Splits milliseconds into seconds and microseconds: 2500 gives 2 s and 500000 us.
    timeval tv{left / 1000, (left % 1000) * 1000};
    if (left == 0) tv.tv_usec = 1;  // 0 would mean "no limit"
    setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  while (connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    // A connect that runs out of its send timeout reports EAGAIN. It becomes EBUSY, which
    // describe() words as a busy server.
    return errno == EAGAIN || errno == EINPROGRESS ? EBUSY : errno;
  }
  *out = std::move(fd);
  return 0;
}

// Reads one reply frame into *r. Returns false with r's error set.
bool read_reply(int fd, const cmd_io::Deadline &deadline, Reply *r) {
  uint8_t hdr[cmd_frame::kHeaderSize];
  int rc = cmd_io::read_full(fd, hdr, sizeof hdr, deadline);
  if (rc != 0) {
    *r = failed(*r, CallError::kIo, rc == cmd_io::kEof ? ECONNRESET : rc);
    return false;
  }
  cmd_frame::Frame reply;
  // Only the header has been read, so kNeedMore is a normal result here: the payload follows
  // below. Oversized lengths are turned away before the resize, which bounds the memory a reply
  // can claim.
  switch (cmd_frame::parse_reply(hdr, sizeof hdr, &reply)) {
    case cmd_frame::Parse::kBadMagic:
      *r = failed(*r, CallError::kProtocol, EBADMSG);
      return false;
    case cmd_frame::Parse::kTooLarge:
      *r = failed(*r, CallError::kProtocol, EMSGSIZE);
      return false;
    case cmd_frame::Parse::kNeedMore:
    case cmd_frame::Parse::kComplete:
      break;
  }
  // The status travels as an unsigned word; the cast restores its sign, so 4294967289 becomes -7.
  r->status = int32_t(reply.word1);
  r->payload.resize(reply.length);
  rc = cmd_io::read_full(fd, r->payload.data(), reply.length, deadline);
  if (rc != 0) {
    *r = failed(*r, CallError::kIo, rc == cmd_io::kEof ? ECONNRESET : rc);
    return false;
  }
  return true;
}

// The server's own refusals, as errors of the call.
struct ServerStatus {
  int32_t status;
  CallError error;
  int sys_errno;
};
// call() compares the status of every complete reply with this table, so a callback returning one
// of these values would be reported as a refusal, with its payload dropped.
constexpr ServerStatus kServerStatuses[] = {
    {cmd_frame::kStatusTooLarge, CallError::kTooLarge, EMSGSIZE},
    {cmd_frame::kStatusBadFrame, CallError::kProtocol, EPROTO},
    {cmd_frame::kStatusDenied, CallError::kConnect, EACCES},
    {cmd_frame::kStatusBusy, CallError::kConnect, EBUSY},
    {cmd_frame::kStatusReplyTooLarge, CallError::kProtocol, EMSGSIZE},
};

}  // namespace

// Checks the arguments, connects, sends header and payload, reads one reply and then turns refusal
// statuses into errors. The socket closes on every return through its owner.
Reply call(int server_id, uint32_t msg_type, const void *msg, uint32_t size, int timeout_ms) {
  Reply r;
  r.server_id = server_id;
  r.request_size = size;
  if (size > cmd_frame::kMaxPayload) return failed(r, CallError::kTooLarge, EMSGSIZE);
  // A null message is accepted when size is 0, for requests that consist of a header alone.
  if (msg == nullptr && size > 0) return failed(r, CallError::kIo, EINVAL);

  // One deadline is shared by connecting, sending and reading, so timeout_ms limits the whole call
  // and not each step.
  cmd_io::Deadline deadline(timeout_ms);
  UniqueFd fd;
  int rc = connect_to(server_id, deadline, &fd);
  if (rc != 0) return failed(r, CallError::kConnect, rc);

  uint8_t hdr[cmd_frame::kHeaderSize];
  cmd_frame::encode({cmd_frame::kRequestMagic, msg_type, size}, hdr);
  // The const_cast is needed because iovec has no const form; the buffer is only read for sending.
  iovec iov[2] = {{hdr, sizeof hdr}, {const_cast<void *>(msg), size}};
  int send_rc = cmd_io::write_full(fd.get(), iov, 2, deadline);
  // The shared deadline is used up, so waiting for a reply would be pointless.
  if (send_rc == ETIMEDOUT) return failed(r, CallError::kIo, send_rc);
  // When the server stopped reading early it has usually said why: read
  // its reply before reporting the broken send.
  if (!read_reply(fd.get(), deadline, &r)) {
    // With no usable reply, the failed send is the earlier cause and replaces the read error.
    if (send_rc != 0) return failed(r, CallError::kIo, send_rc);
    return r;
  }
  // Refusals are checked before send_rc: if the server answers "too large" and closes while the
  // payload is still going out, the caller gets kTooLarge and not a broken pipe.
  for (const ServerStatus &s : kServerStatuses) {
    if (r.status == s.status) return failed(r, s.error, s.sys_errno);
  }
  // An ordinary status does not excuse an incomplete send, so the call still fails and the payload
  // is discarded.
  if (send_rc != 0) return failed(r, CallError::kIo, send_rc);
  return r;
}

std::string Reply::describe() const {
  // snprintf cuts longer text to fit and still terminates it.
  char buf[256];
  const char *err = std::strerror(sys_errno);
  switch (error) {
    case CallError::kNone:
      return "ok";
    case CallError::kConnect:
      if (sys_errno == EACCES || sys_errno == EPERM)
        std::snprintf(buf, sizeof buf, "permission denied by command server %d", server_id);
      else if (sys_errno == EBUSY)
        std::snprintf(buf, sizeof buf, "command server %d is busy (too many open connections)", server_id);
      else if (sys_errno == ENOENT || sys_errno == ECONNREFUSED)
        std::snprintf(buf, sizeof buf, "no command server with id %d (connect: %s)", server_id, err);
      else
        std::snprintf(buf, sizeof buf, "cannot connect to command server %d (connect: %s)", server_id, err);
      break;
    case CallError::kIo:
      // read_reply turns an end of stream into ECONNRESET, so a server that closes quietly and one
      // that resets share the same text.
      if (sys_errno == ETIMEDOUT)
        std::snprintf(buf, sizeof buf, "no reply from command server %d within the time limit", server_id);
      else if (sys_errno == ECONNRESET || sys_errno == EPIPE)
        std::snprintf(buf, sizeof buf, "command server %d closed the connection without a reply", server_id);
      else
        std::snprintf(buf, sizeof buf, "command server %d: %s", server_id, err);
      break;
    case CallError::kProtocol:
      // EMSGSIZE covers both a reply length rejected here and the server's own
      // kStatusReplyTooLarge.
      if (sys_errno == EMSGSIZE)
        std::snprintf(buf, sizeof buf, "the reply of command server %d exceeds the %u-byte limit", server_id,
                      cmd_frame::kMaxPayload);
      else if (sys_errno == EPROTO)
        std::snprintf(buf, sizeof buf, "command server %d did not understand the request", server_id);
      else
        std::snprintf(buf, sizeof buf, "malformed reply from command server %d", server_id);
      break;
    case CallError::kTooLarge:
      std::snprintf(buf, sizeof buf, "request of %u bytes exceeds the %u-byte limit", request_size,
                    cmd_frame::kMaxPayload);
      break;
    default:
      std::snprintf(buf, sizeof buf, "command server %d: unknown error", server_id);
      break;
  }
  return buf;
}

}  // namespace cmd_client
