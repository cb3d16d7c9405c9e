// The pause state's bookkeeping (core/pause_state.hpp).

#include "mission_adapters/vda5050/core/pause_state.hpp"

#include <algorithm>
#include <iterator>
#include <utility>

namespace mission_adapters::vda5050::detail {

void PauseState::pause_taken(const std::string& id) {
  marks_[id] = ++count_;
  wanted_ = true;
  pending_.push_back(id);
}

bool PauseState::resume_taken(const std::string& id) {
  marks_[id] = count_;
  // While a pause is wanted (or a resume is still to be taken), the pauses waiting
  // end, the plan and a held drive go only once the driver took the resume, in the
  // order they came; if it throws, what held still holds.
  const bool queued = wanted_ || !resumes_.empty();
  if (queued) {
    resumes_.push_back(Resume{id, std::move(pending_), wanted_});
    pending_.clear();
  }
  wanted_ = false;
  return queued;
}

std::vector<std::string> PauseState::stood() {
  std::vector<std::string> ended;
  for (Resume& r : resumes_) {
    for (const std::string& id : r.pauses) {
      ended.push_back(id);
      held_by(id);
      paused_ = true;  // until the resume is taken
    }
    r.pauses.clear();
  }
  for (const std::string& id : pending_) {
    ended.push_back(id);
    held_by(id);
  }
  // Standing while the driver was last told pause() is paused, also with no startPause
  // left waiting (a resume() that threw after a moving had ended the pause).
  if (!pending_.empty() || wanted_) paused_ = true;
  pending_.clear();
  return ended;
}

bool PauseState::moving() {
  // A resume asked after the newest pause that held the robot.
  const bool resumed = std::any_of(resumes_.begin(), resumes_.end(), [&](const Resume& r) {
    const auto m = marks_.find(r.id);
    return m != marks_.end() && m->second >= stood_mark_;
  });
  if (paused_ && wanted_ && !resumed) return false;
  // Moving again after a resume was asked: the pause is over, even before the
  // resume command's completion comes back (never a state paused and driving).
  if (!wanted_ || resumed) unpause();
  return true;
}

bool PauseState::pause_returned_standing(const std::string& id) {
  // No drive: the robot stands, held now by this pause (not yet by those queued
  // after it; a resume queued after it ends the hold when taken).
  const auto drop = [&](std::vector<std::string>& ids) {
    const auto it = std::find(ids.begin(), ids.end(), id);
    if (it == ids.end()) return false;
    ids.erase(it);
    return true;
  };
  bool held = drop(pending_);
  for (Resume& r : resumes_) held = drop(r.pauses) || held;
  return held;
}

void PauseState::hold(const std::string& id) {
  held_by(id);
  paused_ = true;
}

PauseState::Resumed PauseState::resume_returned(const std::string& id) {
  Resumed out;
  const auto r = std::find_if(resumes_.begin(), resumes_.end(), [&](const Resume& x) { return x.id == id; });
  if (r != resumes_.end()) {
    // The robot resumed: the pauses before it end; once no resume is left to take
    // and no pause is wanted, the plan and a held drive go on.
    out.ended = std::move(r->pauses);
    resumes_.erase(r);
    for (const std::string& p : out.ended) marks_.erase(p);
    out.release = !wanted_ && resumes_.empty();
  }
  out.mark = take_mark(id);
  return out;
}

void PauseState::resume_ended(std::uint64_t mark) {
  // Only a report of standing sets paused; a resume taken may only clear it, and not
  // where a pause that came after it has held the robot since.
  for (auto h = holding_.begin(); h != holding_.end();)
    h = h->second <= mark ? holding_.erase(h) : std::next(h);
  if (stood_mark_ <= mark || holding_.empty()) unpause();
}

PauseState::PauseFailed PauseState::pause_failed(const std::string& id) {
  // A pause whose pause() the driver took, or still gets, holds the robot. With none
  // left (and not paused already) the plan is released, so state and robot agree.
  const auto drop = [&](std::vector<std::string>& ids) {
    ids.erase(std::remove(ids.begin(), ids.end(), id), ids.end());
  };
  drop(pending_);
  // A standing taken for it while its call ran came from no pause of the robot.
  if (holding_.erase(id) != 0 && holding_.empty()) paused_ = false;
  for (Resume& r : resumes_) {
    drop(r.pauses);
    if (r.pauses.empty() && !paused_) r.held = false;  // nothing holds the robot before it
  }
  marks_.erase(id);
  PauseFailed out;
  if (!paused_ && wanted_ && pending_.empty()) {
    wanted_ = false;
    out.withdrawn = true;
    out.release = resumes_.empty();
  }
  return out;
}

PauseState::ResumeFailed PauseState::resume_failed(const std::string& id, bool standing) {
  marks_.erase(id);
  ResumeFailed out;
  const auto r = std::find_if(resumes_.begin(), resumes_.end(), [&](const Resume& x) { return x.id == id; });
  if (r == resumes_.end()) return out;
  // The robot did not resume: what held it holds it still. The pauses it would have
  // ended wait for the next resume queued, or for the robot to stand.
  const Resume failed = std::move(*r);
  const auto next = resumes_.erase(r);
  if (failed.held) {
    if (next != resumes_.end()) {
      next->pauses.insert(next->pauses.begin(), failed.pauses.begin(), failed.pauses.end());
      next->held = true;
    } else {
      pending_.insert(pending_.begin(), failed.pauses.begin(), failed.pauses.end());
      wanted_ = true;
      if (standing) out.finished = stood();  // their pause() was taken; the robot stands
    }
  } else if (resumes_.empty() && !wanted_) {
    out.release = true;
  }
  return out;
}

std::vector<std::string> PauseState::withdraw_all() {
  std::vector<std::string> ids = std::move(pending_);
  pending_.clear();
  for (const Resume& r : resumes_) ids.insert(ids.end(), r.pauses.begin(), r.pauses.end());
  resumes_.clear();
  marks_.clear();
  holding_.clear();
  return ids;
}

void PauseState::unpause() {
  paused_ = false;
  holding_.clear();
}

void PauseState::held_by(const std::string& id) {
  const auto it = marks_.find(id);
  holding_.emplace(id, it == marks_.end() ? 0 : it->second);
  if (it == marks_.end()) return;
  stood_mark_ = std::max(stood_mark_, it->second);
  marks_.erase(it);
}

std::uint64_t PauseState::take_mark(const std::string& id) {
  const auto it = marks_.find(id);
  if (it == marks_.end()) return 0;
  const std::uint64_t mark = it->second;
  marks_.erase(it);
  return mark;
}

}  // namespace mission_adapters::vda5050::detail
