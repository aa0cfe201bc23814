#include "viewer/prompt_state.hpp"

#include <fmt/format.h>

namespace corvel::viewer {
namespace {

bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

void PromptState::type(std::string_view text) {
  typed_ += text;
  refused_.clear();
}

bool PromptState::erase() {
  if (typed_.empty()) return false;
  // One character: its UTF-8 continuation bytes, then its first byte.
  while (typed_.size() > 1 && continuation_byte(typed_.back())) typed_.pop_back();
  typed_.pop_back();
  return true;
}

void PromptState::clear() {
  typed_.clear();
  refused_.clear();
}

void PromptState::accept() {
  asking_ = false;
  clear();
  outcome_.reset();
  reconnect_host_.reset();
  final_status_.reset();
  status_.clear();
  ended_reason_.clear();
}

void PromptState::code(std::string code) {
  code_ = std::move(code);
  ended_reason_.clear();
}

void PromptState::welcomed(std::string host_name) {
  code_.reset();
  ended_reason_.clear();
  welcomed_ = true;
  host_name_ = std::move(host_name);
}

void PromptState::ended(const LinkEvent::Ended& ended) {
  using Why = LinkEvent::Ended::Why;
  welcomed_ = false;
  code_.reset();
  status_ = ended.reason;
  ended_reason_ = ended.reason;
  if (ended.retrying) return;
  const bool host_ended = ended.why == Why::EndedByHost || ended.why == Why::Replaced;
  final_status_ = host_ended ? 0 : 1;
  outcome_ = outcome_message(ended);
  if (host_ended && !ended.host_name.empty())
    reconnect_host_ = ended.host_name;
  else
    reconnect_host_.reset();
  asking_ = true;
  clear();
}

Message outcome_message(const LinkEvent::Ended& ended) {
  using Why = LinkEvent::Ended::Why;
  const std::string host = ended.host_name.empty() ? std::string("the host") : ended.host_name;
  const std::string again = "Paste a new link to try again.";
  const std::string reconnect = "Press Enter to connect again, or paste a new link.";
  switch (ended.why) {
    case Why::LinkUsed:
      return {"This link has expired or was used.", "Paste a new one."};
    case Why::Revoked:
      return {fmt::format("This computer is no longer paired with {}.", host), "Paste a new link."};
    case Why::Declined:
      return {fmt::format("The pairing was declined on {}.", host), again};
    case Why::Unanswered:
      return {fmt::format("Nobody answered the pairing on {} in time.", host), again};
    case Why::OtherVersion:
      return {fmt::format("{} runs another version of Corvel.", sentence(host)),
              "Update Corvel on both computers, then paste a new link."};
    case Why::EndedByHost:
      return {fmt::format("The session was ended on {}.", host),
              ended.host_name.empty() ? again : reconnect};
    case Why::Replaced:
      return {fmt::format("Another session took this one's place on {}.", host),
              ended.host_name.empty() ? again : reconnect};
    case Why::Lost:
      break;
  }
  return {sentence(ended.reason.empty() ? std::string("The connection ended") : ended.reason) + ".",
          "Paste a pairing link to pair again."};
}

std::optional<Message> PromptState::message() const {
  if (outcome_) return outcome_;
  // The reason the last connection ended, else what the link is doing.
  const std::string& headline = ended_reason_.empty() ? status_ : ended_reason_;
  if (headline.empty()) return std::nullopt;
  std::string detail;
  if (!ended_reason_.empty() && status_ != ended_reason_) {
    detail = status_;
    // "capture failed; trying again in 1.0 s" under "Capture failed".
    if (detail.starts_with(ended_reason_ + "; ")) detail = detail.substr(ended_reason_.size() + 2);
  }
  return Message{sentence(headline), sentence(std::move(detail))};
}

std::string PromptState::title(bool pointer_captured) const {
  std::string title = "Corvel viewer";
  if (asking_)
    title += " — paste a pairing link";
  else if (code_)
    title += fmt::format(" — compare the code {} with the host's", *code_);
  else if (welcomed_)
    title += fmt::format(" — {}", host_name_);
  else if (!status_.empty())
    title += fmt::format(" — {}", status_);
  if (pointer_captured) title += " (pointer captured: Ctrl+Alt+C releases it)";
  return title;
}

std::string sentence(std::string text) {
  if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  return text;
}

std::string fitting_tail(std::string text, const std::function<bool(const std::string&)>& fits) {
  while (text.size() > 1 && !fits(text)) {
    text.erase(0, 1);
    while (!text.empty() && continuation_byte(text.front())) text.erase(0, 1);
  }
  return text;
}

}  // namespace corvel::viewer
