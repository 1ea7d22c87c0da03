#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/hxRowset.h"
#include "service/config/TD.Interfaces.h"

namespace {

// A controller as the back ends see it: the table is read during the call, through its
// read-only interface, while the caller may hold its store lock.
class RecordingShortenController : public IShortenController {
 public:
  void UpdateItem(const std::string& AStatName, const std::string& AUid, TDateTime,
                  TDateTime) override {
    Seen.push_back(AStatName + "/" + AUid);
  }
  void UpdateItems(const std::string& AStatName, const IhxRowset& ARowset) override {
    for (const ThxRow& row : ARowset)
      Seen.push_back(AStatName + "/" + row.GetColumnAsString("UID"));
  }
  std::vector<std::string> Seen;
};

TEST(ControllerInterfacesTest, BackEndsHandTheirTablesWithoutGivingThemAway) {
  std::shared_ptr<IhxRowset> table = ThxRowset::Create();
  table->GetColDef().Add(dtString, "UID");
  table->GetColDef().Add(dtDatetime, "Start");
  table->GetColDef().Add(dtDatetime, "Finish");
  table->AddRow({"u1", TDateTime(45356.375), TDateTime(45356.4)});
  table->AddRow({"u2", TDateTime(45356.5), TDateTime(45356.6)});

  auto controller = std::make_shared<RecordingShortenController>();
  std::shared_ptr<IShortenController> held = controller;
  held->UpdateItems("Room A", *table);
  held->UpdateItem("Room A", "u3", TDateTime(45356.7), TDateTime(45356.8));
  EXPECT_EQ(controller->Seen, (std::vector<std::string>{"Room A/u1", "Room A/u2", "Room A/u3"}));
  EXPECT_EQ(table->Count(), 2);
}

}  // namespace
