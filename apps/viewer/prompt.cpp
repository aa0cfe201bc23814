#include "prompt.hpp"

#include <algorithm>
#include <vector>

#include "viewer/digits.hpp"

namespace corvel::viewer {

void draw_prompt(Canvas& canvas, const PromptState& prompt) {
  const auto [w, h] = canvas.size();
  canvas.clear(kPromptBackground);
  const int pixels = std::clamp(h / 20, 16, 40);
  std::vector<Canvas::Line> lines;
  if (const auto& outcome = prompt.outcome()) {
    // What happened and the way forward, then the prompt itself.
    lines.push_back({outcome->headline, pixels, kText});
    if (!outcome->detail.empty()) lines.push_back({outcome->detail, pixels * 3 / 5, kQuietText});
    lines.push_back({" ", pixels / 2, kQuietText});
    lines.push_back({"Ctrl+V pastes a link, or type one and press Enter", pixels * 3 / 5, kQuietText});
  } else {
    lines.push_back({"Paste a pairing link (Ctrl+V)", pixels, kText});
    lines.push_back({"or type it and press Enter", pixels * 3 / 5, kQuietText});
  }
  if (!prompt.typed().empty()) {
    // The end of what was typed, when all of it does not fit.
    const int width = w;
    const std::string shown = fitting_tail(prompt.typed(), [&](const std::string& text) {
      return canvas.text().measure(text, pixels * 3 / 5).first <= width * 8 / 10;
    });
    lines.push_back({shown, pixels * 3 / 5, kText});
  }
  if (!prompt.refused().empty()) lines.push_back({sentence(prompt.refused()), pixels * 3 / 5, kErrorText});
  canvas.box(lines, 0, 0, true);
}

void draw_code(Canvas& canvas, const std::string& code) {
  const auto [w, h] = canvas.size();
  canvas.clear(kPromptBackground);
  canvas.fill(seven_segment(code, Rect{w / 10, h / 4, w * 8 / 10, h / 2}), kText);
  const std::string caption = "Approve the pairing on the host if it shows the same code";
  const int pixels = std::clamp(h / 30, 14, 28);
  const int width = canvas.text().measure(caption, pixels).first;
  canvas.text().draw(caption, pixels, (w - width) / 2, h * 13 / 16, kQuietText);
}

void draw_message(Canvas& canvas, const PromptState& prompt, bool over_picture) {
  const auto message = prompt.message();
  if (!message) return;
  if (over_picture) canvas.dim();
  const int pixels = std::clamp(canvas.size().second / 20, 16, 40);
  std::vector<Canvas::Line> lines{{message->headline, pixels, kText}};
  if (!message->detail.empty()) lines.push_back({message->detail, pixels * 3 / 5, kQuietText});
  canvas.box(lines, 0, 0, true);
}

void draw_capture_mark(Canvas& canvas) {
  const auto [w, h] = canvas.size();
  const int pixels = std::clamp(h / 45, 12, 18);
  const std::string mark = "Pointer captured \u2014 Ctrl+Alt+C releases it";
  const int width = canvas.text().measure(mark, pixels).first;
  const int pad = std::max(6, pixels / 2);
  canvas.box({{mark, pixels, kText}}, w - width - 3 * pad, pad, false);
}

PromptKey prompt_key(const SDL_KeyboardEvent& e, PromptState& prompt) {
  const SDL_Scancode sc = e.keysym.scancode;
  const bool ctrl = (e.keysym.mod & KMOD_CTRL) != 0;
  const bool shift = (e.keysym.mod & KMOD_SHIFT) != 0;
  PromptKey key;
  if ((ctrl && sc == SDL_SCANCODE_V) || (shift && sc == SDL_SCANCODE_INSERT)) {
    char* clipboard = SDL_GetClipboardText();  // "" when there is none
    key.submitted = clipboard != nullptr ? clipboard : "";
    SDL_free(clipboard);
  } else if (sc == SDL_SCANCODE_RETURN || sc == SDL_SCANCODE_KP_ENTER) {
    key.submitted = prompt.typed();
  } else if (sc == SDL_SCANCODE_BACKSPACE) {
    key.changed = prompt.erase();
  } else if (sc == SDL_SCANCODE_ESCAPE) {
    prompt.clear();
    key.changed = true;
  }
  return key;
}

}  // namespace corvel::viewer
