#pragma once

// The stations file the pipe routes are driven with, by their tests and their fuzz target.
// Stations 7 ("Room A") and 9 ("Room B") form a group; station 11 is in the stations file but
// in no group and no mapping; station 13's group lists only itself.

namespace testsupport {

inline constexpr const char* kPipeRoutesStations =
    R"({"stations":[{"key":"s7","ep-ip":"10.0.0.7","enabled":true,"station-id":7,)"
    R"("group-key":"g","data":{"stat_name":"Raum A"}},)"
    R"({"key":"s9","ep-ip":"10.0.0.9","enabled":true,"station-id":9,"group-key":"g"},)"
    R"({"key":"s11","ep-ip":"10.0.0.11","enabled":true,"station-id":11},)"
    R"({"key":"s13","ep-ip":"10.0.0.13","enabled":true,"station-id":13,"group-key":"solo"}],)"
    R"("groups":[{"key":"g","station-keys":["s7","s9"]},{"key":"solo","station-keys":["s13"]}]})";

}  // namespace testsupport
