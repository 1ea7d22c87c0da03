#pragma once

// The program's waits in one place, so that tests can shorten them.

struct TVOSDelays {
  int RestartCommandMs = 750;
  int ReconnectMs = 1500;
  // The wait dialog's and the error screen's connection attempts.
  int RetryTickMs = 1000;
  int PostAnswerTimeoutMs = 30000;
  // How long the ssh bridge to another host may take to report that it stands.
  int BridgeReadyMs = 15000;

  static TVOSDelays& Current();
};
