// What the viewer's window says besides the picture: the pairing prompt (the
// link typed so far and why the last one was refused), the six digits while
// pairing, what the link is doing, how the last connection ended (and whether
// that was for good), and the window's title. Plain C++: the window draws it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "viewer/link.hpp"

namespace corvel::viewer {

// The message over the last picture, as shown: a headline and, when there is
// more to say, a quieter line under it.
struct Message {
  std::string headline;
  std::string detail;
};

class PromptState {
 public:
  // The pairing prompt: shown from `ask` until a link is taken.
  void ask() { asking_ = true; }
  bool asking() const noexcept { return asking_; }
  const std::string& typed() const noexcept { return typed_; }
  const std::string& refused() const noexcept { return refused_; }
  // Text typed into the prompt; the last refusal no longer applies.
  void type(std::string_view text);
  // Backspace: the last character (all its UTF-8 bytes); false when nothing was typed.
  bool erase();
  // Escape: what was typed and the last refusal.
  void clear();
  // A link that was refused, and why.
  void refuse(std::string reason) { refused_ = std::move(reason); }
  // A link was taken: the prompt goes, with the last session's outcome.
  void accept();
  // Why the prompt shows again after a session ended for good, in plain
  // words with the way forward; none before that.
  const std::optional<Message>& outcome() const noexcept { return outcome_; }
  // The host to connect to again with Enter (a session that the host's user
  // ended or another session replaced); none otherwise.
  const std::optional<std::string>& reconnect_host() const noexcept { return reconnect_host_; }

  // The link's course.
  void code(std::string code);
  void welcomed(std::string host_name);
  void status(std::string text) { status_ = std::move(text); }
  // The connection ended; unless `retrying`, for good: the prompt then
  // shows again under the outcome, for a new link (or Enter to reconnect).
  void ended(const LinkEvent::Ended& ended);
  void ended(const std::string& reason, bool retrying) { ended(LinkEvent::Ended{reason, retrying, {}, {}}); }

  const std::optional<std::string>& pairing_code() const noexcept { return code_; }
  bool welcomed() const noexcept { return welcomed_; }
  // Set once the session ended for good: 0 when the host's user ended it or
  // another session replaced it, 1 when pairing was denied or it failed.
  const std::optional<int>& final_status() const noexcept { return final_status_; }

  // The message while no session runs (the outcome once it ended for good);
  // none when there is nothing to say.
  std::optional<Message> message() const;
  std::string title(bool pointer_captured) const;

 private:
  bool asking_ = false;
  std::string typed_;    // typed into the prompt so far
  std::string refused_;  // why the last link was refused
  std::optional<std::string> code_;
  bool welcomed_ = false;
  std::string host_name_;
  std::string status_;
  // How the last connection ended, shown until the next `Welcome`.
  std::string ended_reason_;
  std::optional<int> final_status_;
  std::optional<Message> outcome_;
  std::optional<std::string> reconnect_host_;
};

// A final outcome in plain words: what happened and the way forward.
Message outcome_message(const LinkEvent::Ended& ended);

// A reason as a sentence starts: "disconnected by host" shows as "Disconnected by host".
std::string sentence(std::string text);

// The end of `text` that `fits`, cut at character bounds (at least one byte
// stays): the end of a typed link when all of it does not fit.
std::string fitting_tail(std::string text, const std::function<bool(const std::string&)>& fits);

}  // namespace corvel::viewer
