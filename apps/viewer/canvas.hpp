// Drawing in the viewer's window (SDL2): the renderer and its text, the
// picture letterboxed, translucent boxes of text and the statistics overlay.
// What the boxes say comes from the window's pieces.
#pragma once

#include <SDL.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "text.hpp"
#include "viewer/input_map.hpp"

namespace corvel::viewer {

inline constexpr SDL_Color kText{240, 240, 240, 255};
inline constexpr SDL_Color kQuietText{190, 196, 206, 255};
inline constexpr SDL_Color kErrorText{255, 150, 140, 255};
// Behind the pairing prompt and the code.
inline constexpr SDL_Color kPromptBackground{24, 28, 36, 255};

class Canvas {
 public:
  // The renderer of `window`, with the GPU when there is one; none (having
  // said why on standard error) when it cannot draw.
  static std::unique_ptr<Canvas> open(SDL_Window* window);
  ~Canvas();
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;

  SDL_Renderer* renderer() const noexcept { return renderer_; }
  TextPainter& text() { return *text_; }
  // The size drawn on, in pixels.
  std::pair<int, int> size() const;

  void clear(SDL_Color colour);
  // `texture`, `width` x `height`, letterboxed in the window.
  void picture(SDL_Texture* texture, int width, int height);
  // Darkens what is drawn so that a message reads over it.
  void dim();
  void fill(const std::vector<Rect>& rects, SDL_Color colour);
  // The translucent box of `lines` (text, size, colour) with its top-left
  // corner at (x, y), or centred in the window when `centred`.
  struct Line {
    std::string text;
    int pixels;
    SDL_Color colour;
  };
  void box(const std::vector<Line>& lines, int x, int y, bool centred);
  // The statistics text, a figure a line, in the top-left corner.
  void statistics(const std::string& text);
  void present();

 private:
  explicit Canvas(SDL_Renderer* renderer);

  SDL_Renderer* renderer_;
  std::unique_ptr<TextPainter> text_;  // its textures belong to the renderer
};

}  // namespace corvel::viewer
