// Sending the framed messages of the "em-sync" group. Sync thread only.
#pragma once

#include <corosync/cpg.h>

#include <cstddef>
#include <cstdint>

#include "redundancy_health/pairmirror/frame/sync_context.h"
#include "redundancy_health/pairmirror/protocol/cpg_header.h"

// Builds the header and multicasts header and payload (agreed order).
// `result` may be null (a success record is sent). A failure is recorded in
// ctx->cpg_result (the first one of an exchange only) and, unless
// SEND_NO_END, ends the exchange.
void send_cpg_command(sync_context *ctx, uint32_t command, uint32_t send_flags,
                      const result_record *result, const uint8_t *payload, size_t payload_size);

// The transmission step: honours the "cpg-send-fail" injection (21), and
// retries CS_ERR_TRY_AGAIN every 10 ms, at most 100 calls, through
// ctx->multicast when set. Returns the corosync result.
cs_error_t send_cpg_message(sync_context *ctx, const uint8_t header[cpg_wire::kHeaderSize],
                            const uint8_t *payload, size_t payload_size);
