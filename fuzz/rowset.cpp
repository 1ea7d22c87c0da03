// The rowset file (cache files of the back ends): loaded from a stream or a file; what loads
// saves and loads again to the same bytes.
#include <sstream>

#include "fuzz/FuzzSupport.h"
#include "lib/hxRowset.h"

namespace {

std::shared_ptr<IhxRowset> Table() {
  auto rs = ThxRowset::Create();
  ThxColDef& def = rs->GetColDef();
  def.Add(dtString, "UID");
  def.Add(dtBoolean, "Flag");
  def.Add(dtDatetime, "Start");
  def.Add(dtInteger, "Id");
  def.Add(dtFloat, "Amount");
  def.Add(dtUnixTime, "Modified");
  return rs;
}

std::string Save(const IhxRowset& rs, bool force64) {
  std::ostringstream out;
  rs.SaveToStream(out, force64);
  return out.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const bool force64 = (data[0] & 1) != 0;
  const bool fromFile = (data[0] & 2) != 0;
  std::string file(fuzz::AsText(data + 1, size - 1));
  auto rs = Table();
  try {
    if (fromFile) {
      const std::string path = fuzz::ScratchFolder() + "/rowset.dat";
      fuzz::WriteFile(path, file);
      rs->LoadFromFile(path, force64);
    } else {
      std::istringstream in(file);
      rs->LoadFromStream(in, force64);
    }
  } catch (const EInvalidFileFormat&) {
    FUZZ_CHECK(rs->Count() == 0);
    return 0;
  } catch (const ERevisionMismatch&) {
    FUZZ_CHECK(rs->Count() == 0);
    return 0;
  }
  rs->AsCSVText(';', '"', true);
  const std::string saved = Save(*rs, force64);
  auto again = Table();
  std::istringstream in(saved);
  again->LoadFromStream(in, force64);
  FUZZ_CHECK(again->Count() == rs->Count());
  FUZZ_CHECK(Save(*again, force64) == saved);
  return 0;
}

std::vector<std::string> FuzzGeneratedInputs() {
  // 10 MB of empty rows under a claim of 2^31 - 1 rows, from a stream and from a file.
  std::string claim("hx02\xFF\xFF\xFF\x7F", 8);
  claim.resize(10 * 1000 * 1000, '\0');
  return {std::string(1, '\0') + claim, std::string(1, '\2') + claim};
}
