/*
 * Tests for the configuration container that loads the service file, the primary-system file and
 * the stations file from a data root, and for the service status. The cases cover loading, the
 * refusal of deeply nested JSON in pipe updates, the fallback for a blank data root, the order in
 * which members are freed, freeing after a failed start, and the status text and version
 * formatting.
 */
#include "service/config/TD.Configuration.h"

#include <TandemiaVersion.h>
#include <gtest/gtest.h>

#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

namespace {

using testsupport::TempDir;
using Events = std::vector<std::string>;

// A service start on a temporary data root.
TEST(ConfigurationTest, LoadsTheThreeFilesOfTheDataRoot) {
  TempDir dir;
  dir.Write("TandemiaService.json", R"({"PrimarySystem":{"Type":"exchange"}})");
  dir.Write("primary.json", R"({"mapping":[{"SvStatId":7,"ExSmtpAddress":"r7"}]})");
  dir.Write("stations.json", R"({"stations":[{"key":"k","ep-ip":"h","station-id":7}]})");
  testsupport::LogCapture log;
  TTDConfiguration configuration;
  // Before Load only the status member exists; the service, the primary-system config and the
  // stations config are still empty.
  EXPECT_EQ(configuration.Service(), nullptr);
  EXPECT_EQ(configuration.DataSyncer(), nullptr);
  EXPECT_EQ(configuration.Stations(), nullptr);
  ASSERT_NE(configuration.Status(), nullptr);

  // The primary-system config is bound to primary.json and the stations config to stations.json
  // under the data root.
  configuration.Load(dir.Path());
  EXPECT_TRUE(configuration.Service()->GetErrors().empty());
  EXPECT_EQ(configuration.DataSyncer()->JsonFileName(), dir.File("primary.json"));
  EXPECT_EQ(configuration.Stations()->FileName(), dir.File("stations.json"));
  // The stations config is handed the SvStatIds of the mapping before it reads its file; here the
  // only id is 7.
  configuration.Stations()->SetMappedStatIds(
      configuration.DataSyncer()->Mapping()->ListSvStatIds());
  EXPECT_TRUE(configuration.Stations()->LoadFromJsonFile());
  // The station stored with key "k" is found by "K", so the key lookup ignores case.
  EXPECT_EQ(configuration.Stations()->StationList()->StationIdByKey("K"), 7);
  // A successful pipe update moves the previous stations file into ConfigArchive as
  // stations.001.json.
  ASSERT_TRUE(configuration.Stations()->TryUpdateFromPipe(R"({"stations":[]})"));
  EXPECT_TRUE(std::filesystem::exists(dir.File("ConfigArchive/stations.001.json")));
}

// Deeply nested JSON overflowed the stack in the parse of a pipe update.
TEST(ConfigurationTest, PipeUpdatesRefuseDeeplyNestedDocuments) {
  TempDir dir;
  dir.Write("TandemiaService.json", R"({"PrimarySystem":{"Type":"exchange"}})");
  dir.Write("primary.json", R"({"exchange":{}})");
  dir.Write("stations.json", R"({"stations":[]})");
  testsupport::LogCapture log;
  TTDConfiguration configuration;
  configuration.Load(dir.Path());
  // The value of "a" is 60000 nested arrays. All three pipe parsers must refuse it, and the
  // stations file must stay unchanged.
  const std::string deep = "{\"a\":" + std::string(60000, '[') + std::string(60000, ']') + "}";
  EXPECT_FALSE(configuration.Service()->TryUpdateFromPipe(deep));
  EXPECT_FALSE(configuration.DataSyncer()->TryUpdateFromPipe(deep));
  EXPECT_FALSE(configuration.Stations()->TryUpdateFromPipe(deep));
  EXPECT_EQ(dir.Read("stations.json"), R"({"stations":[]})");
}

// A blank argument once made "/" (or " /" in the working folder) the data root.
TEST(ConfigurationTest, ABlankDataRootFallsBackLikeTheServiceFile) {
  TempDir dir;
  dir.Write("TandemiaService.json", R"({"PrimarySystem":{"Type":"exchange"}})");
  // Each argument that is empty or only whitespace falls back to the directory named by
  // kDataRootVariable, and the data root ends with "/".
  testsupport::ScopedEnv env(kDataRootVariable, dir.Path().c_str());
  for (const char* blank : {"", " ", "\t "}) {
    TTDConfiguration configuration;
    configuration.Load(blank);
    EXPECT_EQ(configuration.Service()->GetDataRoot(), dir.Path() + "/") << '"' << blank << '"';
    EXPECT_EQ(configuration.Stations()->FileName(), dir.File("stations.json"));
  }
}

TEST(ConfigurationTest, FreesStationsThenPrimaryFileThenStatusThenService) {
  TempDir dir;
  dir.Write("primary.json", "{}");
  auto events = std::make_shared<Events>();
  auto configuration = std::make_unique<TTDConfiguration>();
  TTDConfiguration* container = configuration.get();
  // Describes which members the container still holds, in the order stations, primary-system
  // config, status; "-" marks an empty one.
  auto describe = [container]() {
    return std::string(container->Stations() ? "S" : "-") + (container->DataSyncer() ? "D" : "-") +
           (container->Status() ? "T" : "-");
  };

  struct Stations : TStationsConfig {
    Stations(std::function<void()> onFree, const std::string& file)
        : TStationsConfig(file, ""), onFree_(std::move(onFree)) {}
    ~Stations() override { onFree_(); }
    std::function<void()> onFree_;
  };
  struct DataSyncer : TDataSyncerConfig {
    DataSyncer(std::function<void()> onFree, std::shared_ptr<IServiceConfig> service)
        : TDataSyncerConfig(std::move(service)), onFree_(std::move(onFree)) {}
    ~DataSyncer() override { onFree_(); }
    std::function<void()> onFree_;
  };

  // The custom deleter records the container's state at the moment the service is freed.
  std::shared_ptr<IServiceConfig> service(new TServiceConfig(dir.Path()),
                                          [events, describe](IServiceConfig* s) {
                                            events->push_back("service " + describe());
                                            delete s;
                                          });
  configuration->SetService(service);
  configuration->SetDataSyncer(std::make_unique<DataSyncer>(
      [events, describe] { events->push_back("primary " + describe()); }, service));
  configuration->SetStations(std::make_unique<Stations>(
      [events, describe] { events->push_back("stations " + describe()); },
      dir.File("stations.json")));
  // Drops the test's reference, so only the container and the primary-system config keep the
  // service alive.
  service.reset();
  EXPECT_EQ(configuration->Status()->CurrentStatus(), csWaiting);
  configuration.reset();
  // Each member is emptied before it is freed; the service goes last.
  EXPECT_EQ(*events, (Events{"stations -DT", "primary --T", "service ---"}));
}

TEST(ConfigurationTest, AContainerWhoseStartFailedEarlyIsFreed) {
  TempDir dir;
  auto configuration = std::make_unique<TTDConfiguration>();
  // TandemiaService.json is missing here, so the service reports errors. The container, which has
  // no stations or primary-system config, must still destroy without trouble.
  configuration->SetService(std::make_shared<TServiceConfig>(dir.Path()));
  EXPECT_FALSE(configuration->Service()->GetErrors().empty());
  configuration.reset();
}

TEST(ServiceStatusTest, StatusTextAndVersion) {
  TServiceStatus status;
  EXPECT_EQ(status.CurrentStatus(), csWaiting);
  EXPECT_EQ(status.StatusText(), "WAITING");
  status.SetCurrentStatus(csRunning);
  EXPECT_EQ(status.StatusText(), "RUNNING");

  struct Case {
    const char* text;
    const char* version;
  } cases[] = {{"2.5.0.117", "v2.5.0.117"},
               {"1.0.0", "v1.0.0.0"},
               {"3", "v3.0.0.0"},
               {"", ""},
               {"1.x.0", ""},
               {"1.2.3.4.5", ""},
               {"1..2", ""},
               {"70000.1", ""}};
  for (const Case& c : cases)
    EXPECT_EQ(FormatVersion(c.text), c.version) << c.text;
  // GetVersion is the build's version text run through FormatVersion, so it can never be the empty
  // result.
  EXPECT_EQ(TServiceStatus::GetVersion(), FormatVersion(TANDEMIA_VERSION_TEXT));
  EXPECT_TRUE(TServiceStatus::GetVersion().starts_with("v"));
}

}  // namespace
