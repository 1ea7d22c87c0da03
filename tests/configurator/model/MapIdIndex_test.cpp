// The map id index the mapping and displays grids look up by.
#include <gtest/gtest.h>

#include "configurator/model/Model.Endpoints.EndpointList.h"
#include "configurator/model/Model.Exchange.SmtpList.h"
#include "configurator/model/Model.MapIdIndex.h"

namespace {

class MapIdIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    mailboxes.AddItem("room1@example.com", 1, true);
    mailboxes.AddItem("room2@example.com", 2, false);
    // A second mailbox with a map id already taken: the first one stands for it.
    mailboxes.AddItem("copy@example.com", 1, true);
    for (const auto& [ip, mapId] : {std::pair<const char*, int>{"10.0.0.1", 1},
                                    {"10.0.0.2", 2},
                                    {"10.0.0.3", 2},
                                    {"10.0.0.4", 0},
                                    {"10.0.0.5", 0},
                                    {"10.0.0.6", 7}})
      displays.AddItem(ip, "", "Default", "", "", "", "", "", true, mapId);
    index.Rebuild(mailboxes, displays);
  }
  TSmtpList mailboxes;
  TEpList displays;
  TMapIdIndex index;
};

TEST_F(MapIdIndexTest, LooksUpTheFirstMailboxAndCountsDisplays) {
  const struct {
    int mapId;
    bool hasMailbox;
    const char* address;
    int displays;
  } cases[] = {{1, true, "room1@example.com", 1},
               {2, true, "room2@example.com", 2},
               {7, false, "", 1},
               {0, false, "", 0},  // unmapped displays are no group of their own
               {99, false, "", 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(index.HasMailbox(c.mapId), c.hasMailbox) << c.mapId;
    EXPECT_EQ(index.MailboxAddress(c.mapId), c.address) << c.mapId;
    EXPECT_EQ(index.DisplayCount(c.mapId), c.displays) << c.mapId;
  }
}

TEST_F(MapIdIndexTest, KeepsItsCopyUntilRebuilt) {
  mailboxes.Items(0).SetAddress("renamed@example.com");
  displays.Items(0).SetMapId(2);
  EXPECT_EQ(index.MailboxAddress(1), "room1@example.com");
  EXPECT_EQ(index.DisplayCount(2), 2);
  mailboxes.Clear();
  displays.Delete(5);
  // Nothing of the emptied lists is touched.
  EXPECT_EQ(index.MailboxAddress(1), "room1@example.com");
  index.Rebuild(mailboxes, displays);
  EXPECT_FALSE(index.HasMailbox(1));
  EXPECT_EQ(index.DisplayCount(2), 3);
  EXPECT_EQ(index.DisplayCount(7), 0);
  index.Clear();
  EXPECT_EQ(index.DisplayCount(2), 0);
}

}  // namespace
