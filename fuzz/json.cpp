// The JSON layer that every outside document goes through: what parses is written by all three
// writers and reads back as the same value; typed reads fail only with the layer's errors.
#include "fuzz/FuzzSupport.h"
#include "lib/hxJson.h"

namespace {

void TypedReads(const TJson& value) {
  fuzz::IgnoreErrors<Exception>([&] { JsonAsString(value); });
  fuzz::IgnoreErrors<Exception>([&] { JsonAsInt64(value); });
  fuzz::IgnoreErrors<Exception>([&] { JsonAsInt(value); });
  fuzz::IgnoreErrors<Exception>([&] { JsonAsFloat(value); });
  fuzz::IgnoreErrors<Exception>([&] { JsonAsBool(value); });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TJson value;
  try {
    value = JsonParse(fuzz::AsText(data, size));
  } catch (const EJsonParserException&) {
    return 0;
  }
  FUZZ_CHECK(JsonParse(JsonToText(value)) == value);
  FUZZ_CHECK(JsonParse(JsonToAsciiText(value)) == value);
  FUZZ_CHECK(JsonParse(JsonToIndentedText(value)) == value);
  TypedReads(value);
  if (value.is_object()) {
    for (const auto& item : value.items()) {
      const std::string& name = item.key();
      const TJson& member = item.value();
      const TJson* found = JsonFind(value, name);
      if (name.find('.') == std::string::npos) FUZZ_CHECK(found == &member);
      if (found) TypedReads(*found);
      fuzz::IgnoreErrors<Exception>([&] { JsonGetString(value, name); });
    }
  }
  return 0;
}

// Nesting that overflowed the stack in the parse itself (first member) and at a later copy
// (last member), and objects with siblings whose copies took seconds.
std::vector<std::string> FuzzGeneratedInputs() {
  const std::string deep = std::string(60000, '[') + std::string(60000, ']');
  std::string objects;
  for (int i = 0; i < 16000; ++i) objects += "{\"s\":0,\"o\":";
  objects += "0" + std::string(16000, '}');
  return {"{\"a\":" + deep + ",\"b\":0}", "{\"b\":0,\"a\":" + deep + "}", objects};
}
