// The prompt's screens in the viewer's window (SDL2): the pairing prompt
// with what was typed (under the last session's outcome once one ended), the six digits to compare while pairing, and the
// message over the last picture while no session runs; and the keys the
// pairing prompt takes.
#pragma once

#include <SDL.h>

#include <optional>
#include <string>

#include "canvas.hpp"
#include "viewer/prompt_state.hpp"

namespace corvel::viewer {

void draw_prompt(Canvas& canvas, const PromptState& prompt);
void draw_code(Canvas& canvas, const std::string& code);
// Dims the picture under the message when `over_picture`; draws nothing when
// there is nothing to say.
void draw_message(Canvas& canvas, const PromptState& prompt, bool over_picture);

// The mark in the window's top-right corner while the pointer is captured.
void draw_capture_mark(Canvas& canvas);

// What a key pressed in the pairing prompt did.
struct PromptKey {
  bool changed = false;                  // what the prompt shows
  std::optional<std::string> submitted;  // pasted, or Enter: the text to take as a link
};
PromptKey prompt_key(const SDL_KeyboardEvent& e, PromptState& prompt);

}  // namespace corvel::viewer
