// soak's own process: it never loads the module. Child processes of this
// program play the rounds (the "soak-rounds" job of soak.cpp) and hand back
// their counters or the failure they met; this side keeps the walk's
// progress, writes the progress file, and turns a child that ended without
// its result into the failure soak prints.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "commands/isolation.h"
#include "host/paths.h"
#include "output/output_file.h"
#include "output/safe_text.h"
#include "run/progress.h"
#include "scene/scene_file.h"
#include "soak/soak.h"
#include "soak/soak_jobs.h"

namespace tool {
namespace {

using namespace soak_jobs;

std::string progress_text(const SoakSettings& settings, std::int64_t round, std::int64_t steps) {
  return "tolvane-bench soak --seed " + std::to_string(settings.seed) + " --steps " +
         std::to_string(settings.steps) + " --objects " + std::to_string(settings.objects) +
         " --tags " + std::to_string(settings.tags) + " --depth " + std::to_string(settings.depth) +
         "\nseed " + std::to_string(settings.seed) + "\nsteps " + std::to_string(steps) + " of " +
         std::to_string(settings.steps) + "\nround " + std::to_string(round) + "\n";
}

// The written scene played in a child as run plays it: how it ended, in
// the words soak prints.
std::string replayed_text(const std::string& program, const SoakSettings& settings,
                          const std::string& path, double seconds) {
  const Result<std::string> text = read_scene_text(path);
  if (!text) return text.error().text();
  ChildRun run;
  run.timeout_seconds = seconds;
  const Json scene = {{"module", settings.module}, {"scene", *text}};
  const JobEnd end = isolated_job(program, "soak-scene", json_text(scene), run);
  if (!end.result) return end.line;
  std::string out = end.result->empty() ? "no finding" : "finding: " + *end.result;
  if (end.end.output_bytes > run.output_bound) {
    out += "; the module printed " + std::to_string(end.end.output_bytes) +
           " bytes on its standard output and error";
  }
  if (end.closed_streams) out += "; the module closed the standard output and error of its process";
  return out;
}

// A child's line without its last host call: the rounds' children do not
// watch the module's calls (that would cost most of a step), the replays
// of the scene do.
std::string without_last_call(const std::string& line) {
  for (const char* tail : {"; last host call ", "; before any host call"}) {
    const std::size_t at = line.find(tail);
    if (at != std::string::npos) return line.substr(0, at);
  }
  return line;
}

// Removes the file at `path` when it is still the regular file this walk
// wrote, holding `text`; anything else at the path (a link, another file
// put there meanwhile) stays.
void remove_written(const std::string& path, const std::string& text) {
  if (path.empty() || text.empty()) return;
  std::error_code error;
  const std::filesystem::path file = host::file_path(path);
  if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, error))) return;
  std::ifstream in(file, std::ios::binary);
  std::string held(text.size() + 1, '\0');
  in.read(held.data(), static_cast<std::streamsize>(held.size()));
  held.resize(static_cast<std::size_t>(in.gcount()));
  in.close();
  if (held == text) std::filesystem::remove(file, error);
}

// Adds the counts of rounds after those of `c`: the walk's steps are the
// later rounds'.
void add_counts(SoakCounters& c, const SoakCounters& more) {
  add_counters_of(c, counters_json(more));
}

// Rounds `first` to `end - 1`, given to one child.
struct Span {
  std::int64_t first = 1;
  std::int64_t end = 1;
};

// How a child of the rounds ended, read whole: what it counted, or how it
// ended the walk and in which round.
struct ChildRounds {
  Span span;
  JobEnd end;
  std::size_t output_bound = 0;         // of its output
  bool output_past_bound = false;       // it printed more than that
  std::optional<std::string> error;     // the module cannot be soaked: why
  std::optional<SoakCounters> counted;  // its rounds' counts, the walk's steps after them
  std::int64_t rounds = 0;              // the rounds it played
  std::string tag_type;
  std::optional<SoakFailure> failure;  // a finding, shrunk in the child
  std::string scene_path, scene_text;  // the finding's scene, to be written here

  // The round in which it ended the walk; nothing when it played its rounds.
  std::optional<std::int64_t> ending_round() const {
    if (error) return span.first;
    if (counted && failure) return std::clamp(failure->round, span.first, span.end - 1);
    // Output past its bound: the child's rounds again from its first.
    if (counted && (output_past_bound || end.closed_streams)) return span.first;
    if (counted) return std::nullopt;
    // No result: its progress says where it was.
    return std::clamp(progress_round(), span.first, span.end - 1);
  }

  // "round R steps S type T", as the child writes it: R, or 0.
  std::int64_t progress_round() const {
    if (end.progress.rfind("round ", 0) != 0) return 0;
    return std::strtoll(end.progress.c_str() + 6, nullptr, 10);
  }
};

// The child's result, read whole or not at all: the module shares the
// child's memory and may have written over it.
ChildRounds read_child(const Span& span, JobEnd end, std::size_t output_bound) {
  ChildRounds out;
  out.span = span;
  out.end = std::move(end);
  out.output_bound = output_bound;
  out.output_past_bound = out.end.end.output_bytes > output_bound;
  if (!out.end.result) return out;
  try {
    const Json j = Json::parse(*out.end.result);
    if (j.contains("error")) {
      out.error = j.at("error").get<std::string>();
      return out;
    }
    SoakCounters added;
    add_counters_of(added, j.at("counters"));
    const std::int64_t rounds = j.at("counters").at("rounds").get<std::int64_t>();
    std::optional<SoakFailure> failure;
    std::string path, text;
    if (j.contains("failure")) {
      failure = failure_of(j.at("failure"));
      path = j.at("scene").at("path").get<std::string>();
      text = j.at("scene").at("text").get<std::string>();
    }
    out.tag_type = j.value("tag_type", std::string());
    if (rounds > 0 || failure) {
      out.counted = added;
      out.rounds = rounds;
      out.failure = std::move(failure);
      out.scene_path = std::move(path);
      out.scene_text = std::move(text);
    }
  } catch (const Json::exception&) {
  }
  return out;
}

// The walk's rounds, played by up to `jobs` children at once, each given a
// span of rounds that it plays for about `span_seconds`. Rounds are
// independent (each a fresh scene from the seed and its number, and round R
// starts at step (R - 1) * 1000 of the walk), so what the walk finds does
// not depend on which child plays a round: the failure of the lowest round
// ends the walk, and the counts are those of the rounds below it. A child
// that fails in round R stops the children on rounds above R; those below
// it play on.
class RoundScheduler {
 public:
  RoundScheduler(const SoakSettings& settings, const IsolatedSoak& isolated, unsigned jobs)
      : settings_(settings),
        isolated_(isolated),
        jobs_(jobs),
        rounds_((settings.steps + soak_round_steps - 1) / soak_round_steps) {}

  // The progress after each change of the rounds done: the first round not
  // yet done and the walk's steps before it. False ends the walk.
  using Note = std::function<bool(std::int64_t round, std::int64_t steps)>;

  // Plays the rounds; false when a note ended the walk.
  bool play(const Note& note) {
    note_ = note;
    const std::int64_t workers = std::min<std::int64_t>(jobs_, rounds_);
    std::vector<std::thread> threads;
    for (std::int64_t k = 0; k < workers; ++k) threads.emplace_back([this] { work(); });
    for (std::thread& t : threads) t.join();
    return !halted_;
  }

  // The child that ended the walk, in its lowest round; nothing when every
  // round was played.
  const std::optional<ChildRounds>& ended() const { return ended_; }

  // The counts of the rounds played whole below `round`, in their order.
  SoakCounters counted_below(std::int64_t round) const {
    SoakCounters c;
    for (const auto& [first, done] : done_) {
      if (first >= round) break;
      add_counts(c, done.counters);
    }
    return c;
  }

  // The tag type the lowest child that named one named.
  std::string tag_type() const {
    for (const auto& [first, done] : done_) {
      if (!done.tag_type.empty()) return done.tag_type;
    }
    return ended_ ? ended_->tag_type : std::string();
  }

  std::int64_t rounds() const { return rounds_; }

  static std::int64_t steps_before(const SoakSettings& settings, std::int64_t round) {
    return std::min<std::int64_t>((round - 1) * soak_round_steps, settings.steps);
  }

 private:
  struct Done {
    std::int64_t rounds = 0;
    SoakCounters counters;
    std::string tag_type;
  };
  struct Running {
    std::int64_t first = 0;
    std::atomic<bool> abandon{false};
  };

  // The rounds a new span takes: what one child played in `span_seconds`
  // so far (a few before any child has ended), at most the children's share
  // of the rounds left. With one child, all of them, as its time decides.
  std::int64_t span_rounds() const {
    const std::int64_t left = rounds_ + 1 - next_;
    if (jobs_ == 1) return left;
    const std::int64_t share = (left + jobs_ - 1) / jobs_;
    std::int64_t timed = 8;
    if (child_seconds_ > 0.0) {
      timed = static_cast<std::int64_t>(double(rounds_played_) / child_seconds_ *
                                        isolated_.span_seconds);
    }
    return std::clamp<std::int64_t>(std::min(share, timed), 1, left);
  }

  // The next span to play, lowest first, below the round that ended the
  // walk; false when there is none.
  bool take(Span& span) {
    if (halted_) return false;
    if (!todo_.empty() && todo_.begin()->first < stop_) {
      span = {todo_.begin()->first, std::min(todo_.begin()->second, stop_)};
      todo_.erase(todo_.begin());
      return true;
    }
    if (next_ > rounds_ || next_ >= stop_) return false;
    span.first = next_;
    span.end = std::min(next_ + span_rounds(), stop_);
    next_ = span.end;
    return true;
  }

  void work() {
    const std::string program = host::path_text(executable_path());
    std::unique_lock<std::mutex> lock(m_);
    Span span;
    while (take(span)) {
      Running& running = running_.emplace_front();
      running.first = span.first;
      lock.unlock();
      const Json in = {{"settings", settings_json(settings_)},
                       {"first_round", span.first},
                       {"end_round", span.end},
                       {"steps", steps_before(settings_, span.first)},
                       {"seconds", isolated_.span_seconds}};
      ChildRun run;
      run.timeout_seconds = isolated_.span_seconds + isolated_.round_seconds;
      run.abandon = &running.abandon;
      JobEnd end = isolated_job(program, "soak-rounds", json_text(in), run);
      ChildRounds child = read_child(span, std::move(end), run.output_bound);
      lock.lock();
      running_.remove_if([&](const Running& r) { return &r == &running; });
      if (child.end.end.how == ChildEnd::How::abandoned) continue;  // above the walk's end
      ended_child(std::move(child));
    }
  }

  // Called with the lock held.
  void ended_child(ChildRounds child) {
    if (const std::optional<std::int64_t> at = child.ending_round()) {
      if (*at >= stop_) return;  // a lower round ended the walk already
      stop_ = *at;
      for (Running& r : running_) {
        if (r.first > stop_) r.abandon = true;
      }
      // Spans to play are kept below the round; a span at or above it goes.
      for (auto it = todo_.begin(); it != todo_.end();) {
        it = it->first >= stop_ ? todo_.erase(it) : std::next(it);
      }
      ended_ = std::move(child);
      return;
    }
    rounds_played_ += child.rounds;
    child_seconds_ += child.end.end.seconds;
    const Span& s = child.span;
    // A child out of time before the end of its span leaves the rest.
    if (s.first + child.rounds < s.end && s.first + child.rounds <= rounds_) {
      todo_.emplace(s.first + child.rounds, s.end);
    }
    done_.emplace(s.first, Done{child.rounds, *child.counted, child.tag_type});
    const std::int64_t before = frontier_;
    for (auto it = done_.find(frontier_); it != done_.end(); it = done_.find(frontier_)) {
      frontier_ += it->second.rounds;
    }
    if (frontier_ != before && frontier_ <= rounds_ && frontier_ < stop_ &&
        !note_(frontier_, steps_before(settings_, frontier_))) {
      halted_ = true;
      for (Running& r : running_) r.abandon = true;
    }
  }

  const SoakSettings& settings_;
  const IsolatedSoak& isolated_;
  const std::int64_t jobs_;
  const std::int64_t rounds_;  // of the walk
  Note note_;
  std::mutex m_;
  std::map<std::int64_t, std::int64_t> todo_;  // spans to play: first round, end
  std::int64_t next_ = 1;                      // the first round of no span yet
  std::map<std::int64_t, Done> done_;          // spans played, by their first round
  std::int64_t frontier_ = 1;                  // the first round not yet played
  std::int64_t stop_ = std::numeric_limits<std::int64_t>::max();  // the round that ended the walk
  std::optional<ChildRounds> ended_;
  std::list<Running> running_;
  std::int64_t rounds_played_ = 0;  // by the children that played their rounds
  double child_seconds_ = 0.0;      // the time those children took
  bool halted_ = false;
};

// The walk of run_isolated_soak; `progress_written` gets what the progress
// file holds as the walk last wrote it.
SoakResult isolated_walk(const SoakSettings& settings, const IsolatedSoak& isolated,
                         std::string& progress_written) {
  SoakResult result;
  SoakCounters& c = result.counters;
  const std::string program = host::path_text(executable_path());
  std::optional<Progress> progress;
  if (settings.show_progress) progress.emplace("steps", settings.steps);
  std::string progress_file = isolated.progress_file;
  auto note_progress = [&](std::int64_t round, std::int64_t steps) -> bool {
    if (progress) progress->update(steps);
    if (progress_file.empty()) return true;
    std::string text = progress_text(settings, round, steps);
    auto written = write_file(progress_file, text, settings.inputs);
    if (written) {
      progress_written = std::move(text);
      return true;
    }
    if (isolated.progress_asked) {
      result.error = written.error().text();
      return false;
    }
    // The default file is a convenience: the walk goes on without it.
    std::cerr << "tolvane-bench: " << printable(written.error().text())
              << " (the walk goes on without its progress file)\n";
    progress_file.clear();
    return true;
  };
  // Writes the round's scene up to `count` of its steps (shrunk when
  // `shrink`), and plays it as run would.
  auto write_scene = [&](SoakFailure& f, const std::string& tag_type, std::uint32_t count,
                         bool shrink) {
    const Json failing = {{"settings", settings_json(settings)},
                          {"tag_type", tag_type},
                          {"round", f.round},
                          {"count", count},
                          {"line", f.finding},
                          {"shrink", shrink},
                          {"replay_seconds", isolated.round_seconds}};
    ChildRun run;
    // Shrinking stops after 30 s; regenerating the round takes at most a round.
    run.timeout_seconds = 30.0 + 2 * isolated.round_seconds;
    const JobEnd made = isolated_job(program, "soak-failure", json_text(failing), run);
    const Json m = made.result ? Json::parse(*made.result, nullptr, false) : Json();
    if (!m.is_object() || m.contains("error")) {
      f.write_error = "the round could not be played again to write its scene: " +
                      (m.is_object() ? m["error"].get<std::string>() : made.line);
      return;
    }
    f.round_steps = m.value("round_steps", std::size_t(0));
    f.shrunk_steps = m.value("shrunk_steps", std::size_t(0));
    f.replays = m.value("replays", std::size_t(0));
    f.scene_path = m.value("scene", std::string());
    f.write_error = m.value("write_error", std::string());
    if (!f.scene_path.empty()) {
      f.replayed = replayed_text(program, settings, f.scene_path, isolated.round_seconds);
      f.finding_shrunk = f.replayed;
    }
  };
  const unsigned jobs = isolated.jobs ? isolated.jobs : std::thread::hardware_concurrency();
  RoundScheduler rounds(settings, isolated, std::max(jobs, 1u));
  if (!note_progress(1, 0)) return result;
  if (!rounds.play(note_progress)) return result;
  if (!rounds.ended()) {
    c = rounds.counted_below(rounds.rounds() + 1);
    note_progress(rounds.rounds() + 1, c.steps);
    return result;
  }
  ChildRounds ended = *rounds.ended();
  const std::int64_t round = ended.span.first;
  c = rounds.counted_below(round);
  const std::int64_t before = RoundScheduler::steps_before(settings, round);
  c.steps = before;
  if (ended.error) {
    result.error = *ended.error;
    return result;
  }
  if (progress) progress->finish();
  if (ended.counted) {
    // The child's rounds, to its failure.
    add_counts(c, *ended.counted);
    const std::string type = ended.tag_type.empty() ? rounds.tag_type() : ended.tag_type;
    if (ended.failure) {
      SoakFailure f = std::move(*ended.failure);
      write_failure_scene(f, ended.scene_path, ended.scene_text, settings.inputs);
      note_progress(f.round, RoundScheduler::steps_before(settings, f.round));
      result.failure = std::move(f);
      return result;
    }
    // The module's printing is the host console's business; its process's
    // standard streams are the host's.
    const std::string span = ended.rounds > 1 ? "rounds " + std::to_string(round) + " to " +
                                                    std::to_string(round + ended.rounds - 1)
                                              : "round " + std::to_string(round);
    SoakFailure f;
    f.round = round;
    f.step = before;
    f.where = "in " + span;
    f.ending = "OUTPUT";
    f.finding = ended.end.closed_streams
                    ? "the module closed the standard output and error of its process"
                    : "the module printed " + std::to_string(ended.end.end.output_bytes) +
                          " bytes on its standard output and error, more than the " +
                          std::to_string(ended.output_bound) + " a soak child allows";
    f.output = ended.end.end.output;
    f.output_bytes = ended.end.end.output_bytes;
    note_progress(round, before);
    // The first round again, whole.
    write_scene(f, type,
                ending_round | static_cast<std::uint32_t>(std::min<std::int64_t>(
                                   soak_round_steps, settings.steps - before)),
                false);
    result.failure = std::move(f);
    return result;
  }
  // No result: the child's progress says where it was. "round R steps S
  // type T", as play_rounds writes it.
  const JobEnd& end = ended.end;
  const std::int64_t at_round = *ended.ending_round();
  const std::int64_t at_steps = RoundScheduler::steps_before(settings, at_round);
  const std::string line = end.result ? "CRASH: the child's result cannot be read: the module "
                                        "wrote over it"
                                      : end.line;
  std::string tag_type = rounds.tag_type();
  if (const std::size_t type = end.progress.find(" type "); type != std::string::npos) {
    tag_type = end.progress.substr(type + 6);
  }
  const std::uint32_t chosen = end.count & ~ending_round;
  SoakFailure f;
  f.round = at_round;
  f.step = at_steps + chosen;
  f.where = (end.count & ending_round) ? "in the module's end after step " + std::to_string(f.step)
            : chosen == 0              ? "before its first step"
                                       : "at step " + std::to_string(f.step);
  f.finding = without_last_call(line);
  f.ending = line.substr(0, line.find(':'));
  c.rounds += at_round - round + 1;
  c.steps = f.step;
  if (!note_progress(at_round, at_steps)) return result;
  // A time-out or the memory limit would make each replay wait or take as
  // long: the scene is the round up to the failing step, not shrunk.
  const bool shrink =
      end.end.how != ChildEnd::How::timed_out && end.end.how != ChildEnd::How::over_memory;
  write_scene(f, tag_type, end.count, shrink);
  result.failure = std::move(f);
  return result;
}

}  // namespace

SoakResult run_isolated_soak(const SoakSettings& settings, const IsolatedSoak& isolated) {
  std::string written;
  SoakResult result = isolated_walk(settings, isolated, written);
  // The default file says where a walk that never ended was (the command
  // killed, the machine down): a walk that ends without a failure takes it
  // away. A failure keeps it (it names the failing round), and a file the
  // user named stays whatever happens.
  if (!isolated.progress_asked && !result.failure) remove_written(isolated.progress_file, written);
  return result;
}

std::string soak_json(const SoakSettings& settings, const SoakResult& result) {
  const SoakCounters& c = result.counters;
  Json j;
  j["seed"] = settings.seed;
  j["steps"] = c.steps;
  j["objects"] = settings.objects;
  j["tags"] = settings.tags;
  j["depth"] = settings.depth;
  j["rounds"] = c.rounds;
  j["round_steps"] = soak_round_steps;
  Json kinds;
  for (std::size_t i = 0; i < soak_steps.size(); ++i)
    kinds[std::string(soak_steps[i].name)] = c.by_kind[i];
  j["steps_by_kind"] = std::move(kinds);
  j["evaluations"] = c.evaluations;
  j["moves"] = c.moves;
  j["poses"] = c.poses;
  j["captures"] = c.captures;
  j["findings"] = result.failure ? 1 : 0;
  if (const SoakFailure* f = result.failure ? &*result.failure : nullptr) {
    j["failure"] = {{"round", f->round},
                    {"step", f->step},
                    {"finding", f->finding},
                    {"round_steps", f->round_steps},
                    {"shrunk_steps", f->shrunk_steps},
                    {"shrunk_finding", f->finding_shrunk},
                    {"scene", f->scene_path},
                    {"run_finding", f->replayed},
                    {"replays", f->replays}};
    // A child that ended without its result: how, and where in its round.
    if (!f->ending.empty()) {
      j["failure"]["ending"] = f->ending;
      j["failure"]["where"] = f->where;
    }
  }
  // Findings quote module text: bytes that are not UTF-8 become U+FFFD.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace tool
