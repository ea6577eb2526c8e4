/*
 * Sends one parsed request and turns the reply into text and an exit status. A failed exchange
 * ends with 2; a reply with status 0 to a record command is decoded and printed, and any other
 * reply is reported by its status alone.
 */
#include "tools/pairmirrorctl/ctl_run.h"

#include <string>

#include "platform/cmd_client.h"
#include "tools/pairmirrorctl/record_text.h"

namespace pairmirrorctl {

int run(const Request &req, FILE *out, FILE *err) {
  cmd_client::Reply reply =
      cmd_client::call(req.server_id, req.msg_type, req.payload.data(),
                       static_cast<uint32_t>(req.payload.size()), req.timeout_ms);
  if (reply.error != cmd_client::CallError::kNone) {
    std::fprintf(err, "pairmirrorctl: %s\n", reply.describe().c_str());
    return kExitError;
  }
  Record record;
  // A rejected command is reported by status, so its payload is never decoded as a record.
  if (reply.status == 0 && req.expects_record) {
    if (!decode_record(reply.payload.data(), reply.payload.size(), &record)) {
      std::fprintf(err,
                   "pairmirrorctl: malformed reply: expected a 128-byte result record, got %zu "
                   "bytes\n",
                   reply.payload.size());
      return kExitError;
    }
    std::string text = req.json ? format_record_json(record) + "\n" : format_record_text(record);
    std::fputs(text.c_str(), out);
    // The record decides: status 0 with a record that reports failure still exits with 1.
    return record.success ? kExitSuccess : kExitFailure;
  }
  if (req.json) {
    std::fprintf(out, "{\"status\":%d}\n", static_cast<int>(reply.status));
  } else if (reply.status == 0) {
    std::fprintf(out, "ok\n");
  } else {
    std::fprintf(out, "rejected (status %d)\n", static_cast<int>(reply.status));
  }
  return reply.status == 0 ? kExitSuccess : kExitFailure;
}

}  // namespace pairmirrorctl
