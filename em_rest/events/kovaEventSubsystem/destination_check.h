// Which subscription destinations may receive events: HTTPS only, since
// events and the subscription's headers (which may carry credentials) must
// never travel in clear.
#pragma once

// True when `destination` begins with the scheme "https" (any case)
// followed by "://". Missing: false. Used by the create and update
// commands, and by the delivery thread for stored subscriptions.
bool kova_destination_ok(const char *destination);
