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

void PromptState::ended(const std::string& reason, bool retrying) {
  welcomed_ = false;
  code_.reset();
  status_ = reason;
  ended_reason_ = reason;
  if (!retrying) {
    const bool host_ended = reason == "disconnected by host" || reason == "replaced by another session";
    final_status_ = host_ended ? 0 : 1;
  }
}

std::optional<Message> PromptState::message() const {
  // The reason the last connection ended, else what the link is doing.
  const std::string& headline = ended_reason_.empty() ? status_ : ended_reason_;
  if (headline.empty()) return std::nullopt;
  std::string detail;
  if (final_status_) {
    detail = "Close the window to quit";
  } else if (!ended_reason_.empty() && status_ != ended_reason_) {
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
