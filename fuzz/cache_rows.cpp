// A room's cache file as a back end loads it at start: whatever the file holds, every row kept
// has a start and a finish that read as date-times, and every value has its column's type.
#include <memory>

#include "fuzz/FuzzSupport.h"
#include "lib/hxRowset.h"
#include "platform/Files.h"
#include "service/backends/Controller.LocalData.h"
#include "service/config/TD.Configuration.h"

namespace {

// A demonstration run's configuration in the scratch folder, built once.
TLocalData& BackEnd() {
  static TTDConfiguration* config = [] {
    const std::string root = fuzz::ScratchFolder() + "/cache_rows";
    platform::ForceDirectories(root);
    fuzz::WriteFile(root + "/TandemiaService.json", R"({"PrimarySystem":{"Type":"file"}})");
    fuzz::WriteFile(root + "/primary.json", R"({"mapping":[{"SvStatId":1,"FileName":"Room"}]})");
    fuzz::WriteFile(root + "/stations.json", R"({"stations":[]})");
    auto* c = new TTDConfiguration;
    c->Load(root);
    return c;
  }();
  static TLocalData* local = new TLocalData(*config->DataSyncer());
  return *local;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TLocalData& backEnd = BackEnd();
  const std::string path = fuzz::ScratchFolder() + "/cache_rows.dat";
  fuzz::WriteFile(path, fuzz::AsText(data, size));
  std::shared_ptr<IhxRowset> rowset;
  try {
    rowset = backEnd.LoadCacheFile(path);
  } catch (const EInvalidFileFormat&) {
    return 0;
  } catch (const ERevisionMismatch&) {
    return 0;
  }
  const ThxColDef& cols = rowset->GetColDef();
  for (const ThxRow& row : *rowset) {
    for (int c = 0; c < cols.Count(); ++c)
      FUZZ_CHECK(row.Column(c).IsNull() || row.Column(c).DataType() == cols.ColDataType(c));
    FUZZ_CHECK(!row.Column("Start").IsNull() && !row.Column("Finish").IsNull());
    row.GetColumnAsDateTime("Start");
    row.GetColumnAsDateTime("Finish");
  }
  return 0;
}
