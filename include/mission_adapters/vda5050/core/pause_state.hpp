#pragma once
// The pause state: the startPause and stopPause actions under way, what the driver was
// last told (pause() or resume()), and whether the robot is paused, which only its
// report of standing after a pause() sets. The core feeds in the actions taken, the
// commands' outcomes and the robot's reports; each method returns what the core must
// act on (actions to end, the plan to release). No action state lives here.
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

namespace mission_adapters::vda5050::detail {

// A stopPause whose resume() the driver has not taken yet, with the startPause
// actions it ends once taken; held: a pause was wanted when it came.
struct Resume {
  std::string id;
  std::vector<std::string> pauses;
  bool held = false;
};

class PauseState {
 public:
  // The robot stands paused (a report of standing after pause(), not resumed since).
  bool paused() const noexcept { return paused_; }
  // The driver was last told pause().
  bool wanted() const noexcept { return wanted_; }
  // A stopPause's resume() is not taken yet.
  bool resumes_queued() const noexcept { return !resumes_.empty(); }
  // A startPause waits for the robot to stand.
  bool waiting() const noexcept { return !pending_.empty(); }
  // Something holds the robot or is still to resume it.
  bool holds() const noexcept { return paused_ || wanted_ || !resumes_.empty(); }

  // A startPause taken: pause() goes to the driver.
  void pause_taken(const std::string& id);

  // A stopPause taken: resume() goes to the driver. True if it is queued behind a
  // pause or an earlier resume (the plan is released once it is taken); false: the
  // plan may be released now.
  bool resume_taken(const std::string& id);

  // The robot stands: the startPauses to end FINISHED, in order (also those a resume
  // not taken yet would end; it ends the hold once taken).
  std::vector<std::string> stood();

  // A moving of the current drive: false where it is a late one (paused, with no
  // resume asked since the newest pause that held the robot); otherwise a pause it
  // shows over is.
  bool moving();

  // pause() of startPause `id` returned with no drive: true if the robot is held by
  // it now (the core ends it FINISHED, then calls hold).
  bool pause_returned_standing(const std::string& id);
  // The robot is held by startPause `id`, which ended FINISHED.
  void hold(const std::string& id);

  // resume() of stopPause `id` returned.
  struct Resumed {
    std::vector<std::string> ended;  // startPauses it ends (FAILED "ended by stopPause")
    bool release = false;            // no resume left to take, no pause wanted: the plan goes on
    std::uint64_t mark = 0;          // for resume_ended
  };
  Resumed resume_returned(const std::string& id);
  // That stopPause ended FINISHED: the pauses before it hold the robot no longer.
  void resume_ended(std::uint64_t mark);

  // pause() of startPause `id` threw: only it fails.
  struct PauseFailed {
    bool withdrawn = false;  // no pause is wanted any more (its awaits go)
    bool release = false;    // and none is to resume: the plan goes on
  };
  PauseFailed pause_failed(const std::string& id);

  // resume() of stopPause `id` threw: what held the robot holds it still. With the
  // robot standing (`standing`) the pauses it would have ended end FINISHED (returned,
  // in order); release: nothing held, so the plan goes on.
  struct ResumeFailed {
    std::vector<std::string> finished;
    bool release = false;
  };
  ResumeFailed resume_failed(const std::string& id, bool standing);

  // The vehicle stops: the startPauses still waiting (to end FAILED), in order; nothing
  // is queued afterwards.
  std::vector<std::string> withdraw_all();

 private:
  void unpause();
  void held_by(const std::string& id);
  std::uint64_t take_mark(const std::string& id);

  bool paused_ = false;                           // a pause was confirmed and not resumed
  std::map<std::string, std::uint64_t> holding_;  // startPause actions that confirmed it -> their number
  bool wanted_ = false;                           // what the driver was last told
  std::deque<Resume> resumes_;  // stopPause actions whose resume() is not taken yet, oldest first
  // startPause -> its number, stopPause -> the number of startPause before it, until used
  std::unordered_map<std::string, std::uint64_t> marks_;
  std::uint64_t count_ = 0;           // startPause actions taken
  std::uint64_t stood_mark_ = 0;      // the newest startPause the robot was seen held by
  std::vector<std::string> pending_;  // startPause actions waiting for the robot to stand
};

}  // namespace mission_adapters::vda5050::detail
