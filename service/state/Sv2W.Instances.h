#pragma once

// The background controllers of the current service run, as the websocket workers, the pipe
// routes and the back ends find them. The main thread sets them when it builds a run and
// empties them when it tears it down; a reader holds its own reference while it uses one. The
// request facade of the run is published through DataManager() (Data.Manager.h).

#include <memory>

#include "service/config/TD.Interfaces.h"

class TInstances {
 public:
  TInstances() = delete;

  static std::shared_ptr<IShortenController> ShortenController();
  static std::shared_ptr<IEmailController> EmailController();
  static std::shared_ptr<ISendMailController> SendMailController();
  static void SetShortenController(std::shared_ptr<IShortenController> AValue);
  static void SetEmailController(std::shared_ptr<IEmailController> AValue);
  static void SetSendMailController(std::shared_ptr<ISendMailController> AValue);
  // Empties all three.
  static void Clear();
};
