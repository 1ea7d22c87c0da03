#pragma once

#include <cstdint>

// What a reading does next with a Domino extend or put-back whose outcome the server has not
// said, from what the id map knows, what the view, the list of accepted bookings and a GET by id
// showed, and the time since the saved instant of the POST. No I/O: the back end gathers the
// facts, asks the server when told to, and does the step; tables drive it without HTTP.
namespace DominoDecisions {

// A GET of an event by id: not asked yet, 200, 404 or 410, or anything else (an error, a hang).
enum class TById { NotAsked, Exists, Gone, Unknown };

struct TBounds {
  // A POST in flight has landed, and a view that lists new bookings late, or deleted ones long,
  // has caught up with it.
  int64_t SettleMs = 0;
  // The longest wait on what the server does not tell (no answer by id, an answer not trusted,
  // a decision not seen): past it, the view decides.
  int64_t UnknownMs = 0;
  // The wait for a confirmation.
  int64_t ConfirmationMs = 0;
};

// An extend (Unmade) or a put-back whose POST may have reached the server unanswered: a run
// that ended, or no answer.
struct TInDoubt {
  bool Unmade = true;
  // The view lists what it posted.
  bool PostedFound = false;
  // Readings of this run that looked, this one included.
  int Looks = 0;
  int64_t SincePostMs = 0;
  // The view lists the booking the extend was to delete, and what the server says of it.
  bool DeletedListed = false;
  TById Deleted = TById::NotAsked;
  // The server has answered 200 for an event the view lists: its 404 means gone.
  bool ByIdTrusted = false;
  // The server gave no answer by id lately and is left alone in this reading: not asked is not
  // known.
  bool ByIdPaused = false;
  // The view is not known to list bookings awaiting the server's decision: what the extend
  // posted may be there undecided, unseen.
  bool PendingUnseen = false;
};
// Readings of one run that look before an outcome is settled.
inline constexpr int kLooksBeforeSettling = 2;
enum class TInDoubtStep {
  Adopt,           // follow what the view lists as what was posted
  Wait,            // look again at the next reading
  AskById,         // ask the server for the deleted booking, then decide again
  WaitUnknown,     // the server's answer is not known or not trusted: wait, and say so
  NothingDeleted,  // the booking is there: the extend deleted nothing
  Owed,            // no POST can land any more: put the booking back
};
TInDoubtStep NextStep(const TInDoubt& AFacts, const TBounds& ABounds);

// With the list form, which names accepted bookings only: an undecided replacement or put-back
// neither accepted nor listed in the view.
struct TUnlisted {
  // Readings in a row that missed it.
  int Missed = 0;
  int64_t SincePostMs = 0;
  TById Posted = TById::NotAsked;
  bool ByIdTrusted = false;
  bool ByIdPaused = false;
};
enum class TUnlistedStep {
  Wait,
  AskById,
  WaitUnknown,
  Refused,
  // Still at a server that answers by id, undecided past the longest wait: said, and nothing is
  // put back beside it (it would stand twice, or be refused as a double), for a day at most.
  Overdue,
};
TUnlistedStep NextStep(const TUnlisted& AFacts, const TBounds& ABounds);
// Readings in a row without it before its absence counts.
inline constexpr int kUnlistedReadingsForRefusal = 2;

// With the form per id, which says refusals: an undecided replacement or put-back whose
// confirmation is still pending.
struct TPending {
  int64_t SincePostMs = 0;
  TById Posted = TById::NotAsked;
  bool ByIdTrusted = false;
  bool ByIdPaused = false;
};
enum class TPendingStep {
  Wait,
  AskById,
  // Gone from a server that answers by id, and never refused: its owner cancelled it. Nothing is
  // put back and nothing is lost.
  Cancelled,
  // Still at the server past the longest wait: said, waited for a day at most.
  Overdue,
};
TPendingStep NextStep(const TPending& AFacts, const TBounds& ABounds);

// With the list form, before an extend deletes a booking: what the list of accepted bookings
// shows of it. The list stops naming a booking once it is deleted at the server, the view may
// list it minutes longer, and a DELETE of a gone event may answer 200: only the list tells a
// booking its owner cancelled from one that stands.
enum class TNamed { NotRead, Named, NotNamed, Unknown };
struct TBeforeDelete {
  // A reading of the list named it lately: the server accepted it, and that stands while the
  // booking does.
  bool NamedBefore = false;
  // What a reading of the whole list, just before the DELETE, showed; and how many such readings
  // in a row did not name it (a page read while the list changes may miss an entry).
  TNamed Now = TNamed::NotRead;
  int NotNamedReadings = 0;
};
enum class TBeforeDeleteStep {
  Delete,    // go on with the extend: it stands, or nothing shows otherwise
  ReadList,  // read the list (again), then decide again
  // Accepted before and named no longer: gone at the server (its owner cancelled it). Nothing is
  // deleted or posted, so nothing can come back that nobody asked for.
  Gone,
};
TBeforeDeleteStep NextStep(const TBeforeDelete& AFacts);
// Readings in a row that do not name it before it counts as gone.
inline constexpr int kNotNamedReadingsForGone = 2;

// A booking followed by its document id (the view shows no id for it).
struct TFollowed {
  bool Listed = false;
  // Readings in a row that missed it, this one included.
  int Missed = 0;
  int64_t SincePostMs = 0;
  // It was listed once the server's decision time had passed.
  bool ListedPastDecision = false;
};
enum class TFollowedStep {
  Wait,
  ListedPastDecision,  // the server had not refused it by then: say so in the map
  Stands,              // listed long after its POST: accepted
  Refused,             // gone within the server's decision time: put the booking back
  NoLongerListed,      // gone after it: cancelled or refused, nothing is put back
};
TFollowedStep NextStep(const TFollowed& AFacts, const TBounds& ABounds);
// A followed booking listed this long after its POST stands.
inline constexpr int64_t kStandsMs = 60 * 60 * 1000;

}  // namespace DominoDecisions
