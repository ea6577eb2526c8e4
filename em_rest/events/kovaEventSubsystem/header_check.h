// Which members of a subscription's HTTP header text may become header
// lines.
#pragma once

// True when a header member may become a header line "name: value": the
// name is a non-empty HTTP token (no blank, no colon, no control
// character) and the value holds no control character (CR, LF, NUL and
// the rest of 0x00-0x1F and 0x7F; a horizontal tab is allowed in the
// value). `value` is the text form of the member (string, integer or
// boolean). Either argument missing: false.
bool kova_header_member_ok(const char *name, const char *value);

// True when every member of the JSON object text that would become a
// header line passes kova_header_member_ok. Empty text, and text that is
// not a JSON object, give no header lines and are accepted. Used by the
// create and update commands.
bool kova_http_headers_ok(const char *http_headers);
