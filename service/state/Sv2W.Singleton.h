#pragma once

#include <memory>
#include <string>

#include "service/state/Data.CheckIn.h"

class TOnlineOverview;
class TClientBlacklist;
class TSubscriptionMgr;
class TFileManager;

// The process-wide state of the room displays, which lives across service restarts. Every
// accessor is thread-safe and hands every caller the same object.
class TSingleton {
 public:
  TSingleton() = delete;

  // Creates the check-in store through the class only while none exists.
  static void CreateCheckInMgr(const TCheckInMgrClass& ACheckInMgrClass,
                               const std::string& ADataRoot);
  // Null before CreateCheckInMgr.
  static std::shared_ptr<TCheckInBaseMgr> CheckInMgr();
  // Created on first use.
  static std::shared_ptr<TOnlineOverview> OnlineOverview();
  static std::shared_ptr<TClientBlacklist> ClientBlacklist();
  static std::shared_ptr<TSubscriptionMgr> SubscriptionMgr();
  static std::shared_ptr<TFileManager> FileManager();

  // Frees the five objects in this order: check-in store (which writes its file), online
  // overview, client blacklist, subscription manager, file manager. Program end; tests use it
  // to start from nothing. Objects still held elsewhere go when their last holder lets go.
  static void FreeAll();
};
