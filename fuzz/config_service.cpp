// The service file "TandemiaService.json" as the service reads it, and the same text posted
// through the pipe as the configuration program's update of it.
#include <filesystem>

#include "fuzz/FuzzSupport.h"
#include "service/config/TD.Configuration.Service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string root = fuzz::ScratchFolder() + "/service";
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  const std::string text(fuzz::AsText(data, size));
  fuzz::WriteFile(root + "/" + kServiceFileName, text);

  TServiceConfig config(root);
  config.AsJson();
  config.Print();
  config.GetErrors();
  config.GetPrimarySystemConfigFile();
  config.GetSendMail()->GetEmailPassword();
  config.GetSendMail()->GetEmailPort();
  config.GetEmailReminder()->GetEmailPassword();
  config.GetEmailReminder()->GetSSLStartMode();
  config.GetWSLocalPort();
  config.GetLogPath();
  if (config.TryUpdateFromPipe(text)) {
    // What the update wrote is a service file the next start reads.
    TServiceConfig next(root);
    next.AsJson();
  }
  return 0;
}
