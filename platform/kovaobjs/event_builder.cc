// Assembly of the JSON events and the reading of the em_event record.
#include "platform/kovaobjs/event_builder.h"

#include <cstring>
#include <ctime>
#include <string_view>

#include "platform/em_event.h"
#include "platform/kovaobjs/json_text.h"
#include "platform/kovaobjs/kovaobjs.h"
#include "platform/kovaobjs/valid_json.h"

namespace {

constexpr size_t kMaxEventIdLen = 41;   // the identifier buffer holds 42 bytes
constexpr size_t kMaxInstanceLen = 64;

// Current UTC time as "YYYY-MM-DDTHH:MM:SSZ".
std::string utc_timestamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  tm t{};
  gmtime_r(&now.tv_sec, &t);
  char buf[32];
  if (strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &t) == 0) return "1970-01-01T00:00:00Z";
  return buf;
}

void add_string(json_object *obj, const char *key, std::string_view value) {
  json_object_object_add(obj, key, json_object_new_string_len(value.data(), int(value.size())));
}

// An instance name: 1 to 64 of [A-Za-z0-9._-], starting with a letter or
// digit, so it can never leave its collection ("..", "/").
bool instance_ok(std::string_view s) {
  if (s.empty() || s.size() > kMaxInstanceLen) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && (i == 0 || (c != '.' && c != '_' && c != '-'))) return false;
  }
  return true;
}

std::string_view string_member(json_object *obj, const char *key) {
  json_object *m = nullptr;
  if (obj == nullptr || !json_object_object_get_ex(obj, key, &m) ||
      !json_object_is_type(m, json_type_string))
    return {};
  return std::string_view(json_object_get_string(m), size_t(json_object_get_string_len(m)));
}

// The instance that em_event_json's "OriginOfCondition" names below
// `collection` (a URI ending in "/"), in either the relative form
// "/Blade/3" or the full form "/rest/v1/Blade/3"; empty when it names none.
std::string_view origin_instance(json_object *data, std::string_view collection) {
  std::string_view origin = string_member(data, "OriginOfCondition");
  const std::string_view root(KOVA_SERVICE_ROOT);
  if (origin.substr(0, root.size()) == root && origin.substr(root.size(), 1) == "/")
    origin.remove_prefix(root.size());
  if (origin.size() <= collection.size() || origin.substr(0, collection.size()) != collection)
    return {};
  std::string_view instance = origin.substr(collection.size());
  return instance_ok(instance) ? instance : std::string_view{};
}

bool severity_ok(std::string_view s) { return s == "OK" || s == "Warning" || s == "Critical"; }

std::string default_message(int type, const std::string &origin) {
  switch (type) {
    case KOVA_EVENT_STATUS_CHANGE: return "The status of " + origin + " changed";
    case KOVA_EVENT_RESOURCE_UPDATED: return origin + " was updated";
    case KOVA_EVENT_RESOURCE_ADDED: return origin + " was added";
    case KOVA_EVENT_RESOURCE_REMOVED: return origin + " was removed";
    case KOVA_EVENT_ALERT: return "Alert on " + origin;
    default: return "Event of type " + std::to_string(type) + " on " + origin;
  }
}

// Component rows (category 1) with code 1 (the component) or 2 (its bay)
// report status changes; every other row reports updates.
int row_default_type(const kova_resource &row) {
  if (row.event_category == 1 && (row.event_code == 1 || row.event_code == 2))
    return KOVA_EVENT_STATUS_CHANGE;
  return KOVA_EVENT_RESOURCE_UPDATED;
}

int type_from_record(json_object *data, const kova_resource &row) {
  json_object *t = nullptr;
  if (data != nullptr && json_object_object_get_ex(data, "EventType", &t) &&
      json_object_is_type(t, json_type_int)) {
    const int64_t v = json_object_get_int64(t);
    if (v >= KOVA_EVENT_STATUS_CHANGE && v <= KOVA_EVENT_ALERT) return int(v);
  }
  const std::string_view sev = string_member(data, "Severity");
  if (sev == "Warning" || sev == "Critical") return KOVA_EVENT_ALERT;
  return row_default_type(row);
}

}  // namespace

json_object *kova_assemble_event(kova_event_fields &f) {
  if (f.event_id == nullptr) {
    json_object_put(f.platform_members);
    f.platform_members = nullptr;
    return nullptr;
  }
  json_object *event = json_object_new_object();
  if (event == nullptr) {
    json_object_put(f.platform_members);
    f.platform_members = nullptr;
    return nullptr;
  }
  add_string(event, "EventId", std::string_view(f.event_id, strnlen(f.event_id, kMaxEventIdLen)));
  json_object_object_add(event, "EventType", json_object_new_int(f.event_type));
  add_string(event, "EventTimestamp", utc_timestamp());
  add_string(event, "Severity", f.severity);
  add_string(event, "OriginOfCondition", f.origin);
  add_string(event, "Message", f.message);
  json_object_object_add(event, "Platform", f.platform_members != nullptr ? f.platform_members : json_object_new_object());
  f.platform_members = nullptr;
  // Every event leaves through here: its text must parse anywhere, whatever
  // bytes em_event_json carried.
  return kova_json_make_valid(event);
}

json_object *kova_build_resource_event(const kova_resource *row, const void *record, uint32_t len,
                                       const char *event_id, kova_type_rule rule) {
  em_event_view ev;
  if (row == nullptr || row->uri == nullptr || event_id == nullptr ||
      !em_event_decode(record, len, &ev))
    return nullptr;

  // The platform's members: em_event_json when it is a JSON object.
  json_object *data = kova_parse_json(ev.em_event_json);
  if (data != nullptr && !json_object_is_type(data, json_type_object)) {
    json_object_put(data);
    data = nullptr;
  }

  // The resource concerned, and its type.
  const char *resource_type = row->type_name;
  const std::string_view uri(row->uri);
  std::string origin = std::string(KOVA_SERVICE_ROOT) + row->uri;
  if (!uri.empty() && uri.back() == '/') {
    std::string_view instance = origin_instance(data, uri);
    if (!instance.empty()) {
      origin.append(instance);
    } else if (ev.header.instance >= 1) {
      origin += std::to_string(ev.header.instance);
    } else {
      json_object_put(data);
      return nullptr;  // an instance row without an instance: no resource
    }
  } else if (rule == kova_type_rule::added) {
    // A member added to this collection, when em_event_json names one.
    std::string member(uri);
    member += '/';
    std::string_view instance = origin_instance(data, member);
    if (!instance.empty()) {
      origin.append("/").append(instance);
      resource_type = row->member_type_name;
    }
  }

  kova_event_fields f;
  f.event_id = event_id;
  switch (rule) {
    case kova_type_rule::from_record: f.event_type = type_from_record(data, *row); break;
    case kova_type_rule::added: f.event_type = KOVA_EVENT_RESOURCE_ADDED; break;
    case kova_type_rule::from_argument: f.event_type = ev.header.argument; break;
  }
  const std::string_view sev = string_member(data, "Severity");
  f.severity = severity_ok(sev) ? std::string(sev)
               : f.event_type == KOVA_EVENT_ALERT ? "Warning"
                                                  : "OK";
  const std::string_view msg = string_member(data, "Message");
  f.message = !msg.empty()                            ? std::string(msg)
              : rule == kova_type_rule::from_argument ? "Test event for " + origin
                                                      : default_message(f.event_type, origin);
  f.origin = std::move(origin);

  f.platform_members = json_object_new_object();
  if (f.platform_members != nullptr) {
    json_object_object_add(f.platform_members, "ComponentType", json_object_new_int(ev.header.component_type));
    json_object_object_add(f.platform_members, "Category", json_object_new_int(ev.header.category));
    json_object_object_add(f.platform_members, "Code", json_object_new_int(ev.header.code));
    json_object_object_add(f.platform_members, "Instance", json_object_new_int(ev.header.instance));
    if (resource_type != nullptr && resource_type[0] != '\0')
      add_string(f.platform_members, "ResourceType", resource_type);
    if (data != nullptr) {
      json_object_object_add(f.platform_members, "Data", data);  // the Platform member takes it over
      data = nullptr;
    }
  }
  json_object_put(data);
  return kova_assemble_event(f);
}
