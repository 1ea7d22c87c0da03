#include "service/backends/Controller.DominoDecisions.h"

namespace DominoDecisions {

namespace {

// Past the longest wait on the server, the view decides.
bool PastUnknown(int64_t ASincePostMs, const TBounds& ABounds) {
  return ASincePostMs >= ABounds.UnknownMs;
}

}  // namespace

TInDoubtStep NextStep(const TInDoubt& AFacts, const TBounds& ABounds) {
  if (AFacts.PostedFound) return TInDoubtStep::Adopt;
  if (AFacts.Looks < kLooksBeforeSettling || AFacts.SincePostMs < ABounds.SettleMs)
    return TInDoubtStep::Wait;
  // A put-back's POST has landed by now: a view that lists undecided bookings would show it.
  // The view no longer lists the booking the extend was to delete, once a view listing deleted
  // bookings long has caught up: it is gone, whatever a GET by id says (a server may answer 200
  // for a gone event). The put-back looks for it first. What was posted that the view cannot
  // show before the server decides may still be accepted: nothing is posted beside it until the
  // slowest decision has passed.
  if (!AFacts.Unmade || !AFacts.DeletedListed) {
    if (AFacts.PendingUnseen && !PastUnknown(AFacts.SincePostMs, ABounds))
      return TInDoubtStep::WaitUnknown;
    return TInDoubtStep::Owed;
  }
  switch (AFacts.Deleted) {
    case TById::NotAsked:
      // A server left alone after no answer is not known: the bound holds, or a server that
      // never answers by id keeps the entry in doubt while others take every request. One that
      // has answered is asked again.
      if (!AFacts.ByIdPaused || AFacts.ByIdTrusted) return TInDoubtStep::AskById;
      break;
    case TById::Exists:
      // Listed and there: the answer agrees with the view.
      return TInDoubtStep::NothingDeleted;
    case TById::Gone:
      // A 404 from a server that never showed it answers by id may mean it cannot.
      if (AFacts.ByIdTrusted) return TInDoubtStep::Owed;
      break;
    case TById::Unknown:
      break;
  }
  // Still listed, and the server says nothing it can be trusted with: wait, then the view holds.
  return PastUnknown(AFacts.SincePostMs, ABounds) ? TInDoubtStep::NothingDeleted
                                                  : TInDoubtStep::WaitUnknown;
}

TUnlistedStep NextStep(const TUnlisted& AFacts, const TBounds& ABounds) {
  if (AFacts.SincePostMs < ABounds.SettleMs || AFacts.Missed < kUnlistedReadingsForRefusal)
    return TUnlistedStep::Wait;
  switch (AFacts.Posted) {
    case TById::NotAsked:
      if (!AFacts.ByIdPaused || AFacts.ByIdTrusted) return TUnlistedStep::AskById;
      break;
    case TById::Exists:
      // Still at the server, undecided (a view of decided bookings only): nothing is put back
      // beside it. Past the longest wait that is said; a day without decision says it lost.
      if (AFacts.ByIdTrusted)
        return PastUnknown(AFacts.SincePostMs, ABounds) ? TUnlistedStep::Overdue
                                                        : TUnlistedStep::Wait;
      break;
    case TById::Gone:
      // Refused, or cancelled by its owner: what the server shows cannot tell the two apart.
      if (AFacts.ByIdTrusted) return TUnlistedStep::Refused;
      break;
    case TById::Unknown:
      break;
  }
  // Past the slowest decision, its absence from the list and the view is a refusal.
  return PastUnknown(AFacts.SincePostMs, ABounds) ? TUnlistedStep::Refused
                                                  : TUnlistedStep::WaitUnknown;
}

TPendingStep NextStep(const TPending& AFacts, const TBounds& ABounds) {
  // Within the slowest decision a pending answer is the server's own.
  if (!PastUnknown(AFacts.SincePostMs, ABounds)) return TPendingStep::Wait;
  switch (AFacts.Posted) {
    case TById::NotAsked:
      return AFacts.ByIdPaused && !AFacts.ByIdTrusted ? TPendingStep::Wait : TPendingStep::AskById;
    case TById::Gone:
      return AFacts.ByIdTrusted ? TPendingStep::Cancelled : TPendingStep::Wait;
    case TById::Exists:
      return AFacts.ByIdTrusted ? TPendingStep::Overdue : TPendingStep::Wait;
    case TById::Unknown:
      break;
  }
  return TPendingStep::Wait;
}

TBeforeDeleteStep NextStep(const TBeforeDelete& AFacts) {
  // Never accepted as far as this run saw (pending, or gone before it looked): not named tells
  // nothing, and the extend goes on as it always did. A list that cannot be read says nothing
  // either.
  if (!AFacts.NamedBefore) return TBeforeDeleteStep::Delete;
  switch (AFacts.Now) {
    case TNamed::NotRead:
      return TBeforeDeleteStep::ReadList;
    case TNamed::Named:
    case TNamed::Unknown:
      return TBeforeDeleteStep::Delete;
    case TNamed::NotNamed:
      break;
  }
  // A decision of the server is not taken back: an accepted booking the whole list no longer
  // names was deleted at the server.
  return AFacts.NotNamedReadings < kNotNamedReadingsForGone ? TBeforeDeleteStep::ReadList
                                                            : TBeforeDeleteStep::Gone;
}

TFollowedStep NextStep(const TFollowed& AFacts, const TBounds& ABounds) {
  if (AFacts.Listed) {
    if (AFacts.SincePostMs >= kStandsMs) return TFollowedStep::Stands;
    // Counted from its POST, not from when it was found: a server may decide long after the
    // display's wait.
    if (!AFacts.ListedPastDecision && PastUnknown(AFacts.SincePostMs, ABounds))
      return TFollowedStep::ListedPastDecision;
    return TFollowedStep::Wait;
  }
  if (AFacts.Missed < kUnlistedReadingsForRefusal) return TFollowedStep::Wait;
  // Gone within the server's decision time: refused, or cancelled, which nobody can tell apart.
  return AFacts.ListedPastDecision ? TFollowedStep::NoLongerListed : TFollowedStep::Refused;
}

}  // namespace DominoDecisions
