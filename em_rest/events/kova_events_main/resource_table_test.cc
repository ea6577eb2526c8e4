// The resource table: its shape, its first-match lookups and the rows that
// have no create-event function.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "em_rest/events/kova_events_main/kova_resource_table.h"

namespace {

// The walk relies on the null pointer that ends the table, so adding or removing a row means
// updating these totals. With 114 rows and 44 create functions, 70 rows must have a null
// create_event.
TEST(ResourceTable, Has114RowsEndedByNullAnd44CreateFunctions) {
  int rows = 0, with_create = 0;
  // A set keeps one copy of each pointer, so a function shared by two rows counts twice in
  // with_create but once here: 44 against 43.
  std::set<kova_create_event_fn> functions;
  for (const kova_resource *const *r = kova_resource_table; *r != nullptr; ++r) {
    ++rows;
    if ((*r)->create_event != nullptr) {
      ++with_create;
      functions.insert((*r)->create_event);
    }
    // rows has already been raised for this entry, so the number printed on failure counts from 1
    // and can be passed to row() as it is.
    EXPECT_NE((*r)->uri, nullptr) << "row " << rows;
    EXPECT_EQ((*r)->get_handler, nullptr);
  }
  EXPECT_EQ(rows, 114);
  EXPECT_EQ(with_create, 44);
  EXPECT_EQ(functions.size(), 43u);  // create_manager_event serves rows 16 and 46
}

// Row numbers count from 1, as in the table listing.
const kova_resource *row(int number) { return kova_resource_table[number - 1]; }

// The component type takes part in the match: {7, 200, 230} finds row 66, while {3, 200, 230}
// finds nothing.
TEST(ResourceTable, FirstMatchWins) {
  struct Case {
    int32_t component_type, category, code;
    int row;  // 0: no match
    const char *uri;
    kova_create_event_fn create_event;
  } cases[] = {
      {7, 0, 0, 1, "", nullptr},                              // the service root
      {7, 1, 1, 2, "/ResourceDirectory", nullptr},
      {3, 1, 80, 16, "/BladeManager/", create_manager_event}, // not rows 18, 19
      {4, 1, 80, 46, "/InterconnectManager/", create_manager_event},
      {7, 1, 0, 94, "/Persistent/KeyStores", nullptr},
      {0, 0, 0, 112, "/SystemLog", nullptr},
      {7, 200, 230, 66, "/EventService/EventSubscriptions", create_subscription_created_event},
      {7, 200, 231, 67, "/EventService/EventSubscriptions/", create_test_event},
      {7, 50, 50, 4, "/Chassis/", create_chassis_event},
      {7, 200, 800, 114, "/ServiceEvents", create_service_events_event},
      {9, 9, 9, 0, nullptr, nullptr},
      {3, 200, 230, 0, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.component_type) + "/" + std::to_string(c.category) + "/" +
                 std::to_string(c.code));
    const kova_resource *r = find_kova_resource(c.component_type, c.category, c.code);
    // A missing row has no fields to compare, so the case ends before r is dereferenced.
    if (c.row == 0) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    // Comparing addresses shows which row was chosen, where equal contents could come from a later
    // row. ASSERT stops the test here, because the next checks read through r.
    ASSERT_EQ(r, row(c.row));
    EXPECT_STREQ(r->uri, c.uri);
    EXPECT_EQ(r->create_event, c.create_event);
  }
}

// A row that exists but has no create function must stay distinguishable from no row at all: the
// lookup returns a non-null row whose create_event is null.
TEST(ResourceTable, UniqueRowsWithoutCreateFunctionFindNone) {
  struct Case {
    int32_t component_type, category, code;
    const char *uri;
  } cases[] = {
      {11, 50, 51, "/MidplaneFru"},
      {11, 50, 52, "/MidplaneRawFru"},
      {3, 1, 3, "/BladeFru/"},
      {7, 200, 260, "/ConsoleSessions"},
      {7, 200, 602, "/SecurityService/SSH/HostKeys"},
  };
  for (const Case &c : cases) {
    const kova_resource *r = find_kova_resource(c.component_type, c.category, c.code);
    ASSERT_NE(r, nullptr) << c.uri;
    EXPECT_STREQ(r->uri, c.uri);
    EXPECT_EQ(r->create_event, nullptr) << c.uri;
  }
}

// EXPECT_STREQ treats a null pointer and "" as different, so these checks keep the two apart: row
// 92 has an empty type_name but a null member_type_name.
TEST(ResourceTable, TypeNamesAsListed) {
  EXPECT_STREQ(row(3)->type_name, "Collection.2.0.0");
  EXPECT_STREQ(row(3)->member_type_name, "ZelEmChassis.2.1.0");
  EXPECT_EQ(row(6)->type_name, nullptr);  // no type name
  EXPECT_STREQ(row(92)->type_name, "");   // empty type name
  EXPECT_EQ(row(92)->member_type_name, nullptr);
  EXPECT_STREQ(row(93)->type_name, "");
  EXPECT_STREQ(row(93)->member_type_name, "");
  EXPECT_STREQ(row(110)->member_type_name, "ZelEmX509Certificate.1.0.0");
  EXPECT_EQ(row(110)->create_event, create_tls_cert_rsa_event);
}

}  // namespace
