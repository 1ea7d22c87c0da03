/*
 * Runs a libcurl transfer through a multi handle in a loop of perform, message reading and short
 * polls, so that a cancel token can end it even while no data moves. CurlCancelWatch decides when
 * a cancellation counts, optionally only after a grace measured from the first call that saw it.
 * The two progress callbacks give libcurl the same check and answer nonzero to abort.
 */
#include "platform/CurlPerform.h"

namespace platform {

bool CurlCancelWatch::Ended() {
  if (!token_ || !token_->Cancelled()) return false;
  if (grace_ <= Milliseconds(0)) return true;
  const auto now = std::chrono::steady_clock::now();
  // seen_ is set once, by the first call that sees the cancellation: with a 500 ms grace first
  // seen at t=0, a call at t=200 answers false and one at t=500 true.
  if (!seen_) seen_ = now;
  return now - *seen_ >= grace_;
}

CURLcode CurlPerformCancellable(CURLM* multi, CURL* easy, const CancelToken* token) {
  CurlCancelWatch watch(token);
  return CurlPerformCancellable(multi, easy, watch);
}

CURLcode CurlPerformCancellable(CURLM* multi, CURL* easy, CurlCancelWatch& watch) {
  // A token already cancelled never adds the handle, so nothing needs removing.
  if (watch.Ended()) return CURLE_ABORTED_BY_CALLBACK;
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  // Removes the easy handle on every return after the add.
  struct RemoveOnExit {
    CURLM* multi;
    CURL* easy;
    ~RemoveOnExit() { curl_multi_remove_handle(multi, easy); }
  } removeOnExit{multi, easy};
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return CURLE_FAILED_INIT;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      // Messages for other handles on the same multi handle are read and dropped.
      if (message->msg == CURLMSG_DONE && message->easy_handle == easy) return message->data.result;
    }
    if (running == 0) return CURLE_GOT_NOTHING;
    // Checked after the messages, so a transfer that has just completed returns its own result.
    if (watch.Ended()) return CURLE_ABORTED_BY_CALLBACK;
    // A wait without traffic is short, so that a cancellation is seen quickly.
    if (curl_multi_poll(multi, nullptr, 0, 100, nullptr) != CURLM_OK) return CURLE_FAILED_INIT;
  }
}

int CurlCancelProgress(void* token, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* cancel = static_cast<const CancelToken*>(token);
  return cancel && cancel->Cancelled() ? 1 : 0;
}

int CurlCancelWatchProgress(void* watch, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<CurlCancelWatch*>(watch)->Ended() ? 1 : 0;
}

}  // namespace platform
