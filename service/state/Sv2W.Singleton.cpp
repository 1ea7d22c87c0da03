/*
 * Keeps the five process-wide state objects in one heap-allocated holder guarded by one mutex. The
 * check-in store is made only by CreateCheckInMgr through a factory, while the other four are made
 * on first request by GetOrCreate. A static finaliser calls FreeAll at program end, which moves
 * every pointer out under the lock and releases them outside it in a fixed order.
 */
#include "service/state/Sv2W.Singleton.h"

#include <mutex>

#include "service/state/Sv2W.ClientBlacklist.h"
#include "service/state/Sv2W.OnlineOverview.h"
#include "service/state/Sv2W.SubscriptionMgr.h"
#include "service/state/TD.FileManager.h"

namespace {

struct TInstances {
  std::mutex Lock;
  std::shared_ptr<TCheckInBaseMgr> CheckInMgr;
  std::shared_ptr<TOnlineOverview> OnlineOverview;
  std::shared_ptr<TClientBlacklist> ClientBlacklist;
  std::shared_ptr<TSubscriptionMgr> SubscriptionMgr;
  std::shared_ptr<TFileManager> FileManager;
};

// Never destroyed itself: the finaliser below frees the objects while logging still works.
TInstances& Instances() {
  static TInstances* instances = new TInstances;
  return *instances;
}

// The pointer-to-member lets one locked check-then-create serve all four lazily built objects; two
// threads asking at once get the same object.
template <typename T>
std::shared_ptr<T> GetOrCreate(std::shared_ptr<T> TInstances::*AMember) {
  TInstances& s = Instances();
  std::lock_guard lock(s.Lock);
  std::shared_ptr<T>& object = s.*AMember;
  if (!object) object = std::make_shared<T>();
  return object;
}

// Program end: the check-in store writes its file.
struct TFinalizer {
  ~TFinalizer() { TSingleton::FreeAll(); }
} finalizer;

}  // namespace

void TSingleton::CreateCheckInMgr(const TCheckInMgrClass& ACheckInMgrClass,
                                  const std::string& ADataRoot) {
  TInstances& s = Instances();
  std::lock_guard lock(s.Lock);
  // A later call, once a store exists, keeps that store and ignores the class and folder it is
  // given.
  if (!s.CheckInMgr) s.CheckInMgr = ACheckInMgrClass(ADataRoot);
}

std::shared_ptr<TCheckInBaseMgr> TSingleton::CheckInMgr() {
  TInstances& s = Instances();
  std::lock_guard lock(s.Lock);
  return s.CheckInMgr;
}

std::shared_ptr<TOnlineOverview> TSingleton::OnlineOverview() {
  return GetOrCreate(&TInstances::OnlineOverview);
}

std::shared_ptr<TClientBlacklist> TSingleton::ClientBlacklist() {
  return GetOrCreate(&TInstances::ClientBlacklist);
}

std::shared_ptr<TSubscriptionMgr> TSingleton::SubscriptionMgr() {
  return GetOrCreate(&TInstances::SubscriptionMgr);
}

std::shared_ptr<TFileManager> TSingleton::FileManager() {
  return GetOrCreate(&TInstances::FileManager);
}

void TSingleton::FreeAll() {
  // A local holder of the same shape receives the pointers, so the shared holder is emptied in one
  // locked step.
  TInstances taken;
  {
    TInstances& s = Instances();
    std::lock_guard lock(s.Lock);
    taken.CheckInMgr.swap(s.CheckInMgr);
    taken.OnlineOverview.swap(s.OnlineOverview);
    taken.ClientBlacklist.swap(s.ClientBlacklist);
    taken.SubscriptionMgr.swap(s.SubscriptionMgr);
    taken.FileManager.swap(s.FileManager);
  }
  // Outside the lock: a notification still running may ask for an object.
  taken.CheckInMgr.reset();
  taken.OnlineOverview.reset();
  taken.ClientBlacklist.reset();
  taken.SubscriptionMgr.reset();
  taken.FileManager.reset();
}
