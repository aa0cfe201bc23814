// Text in the viewer's window (SDL2_ttf): the statistics overlay, the
// messages over the picture and the pairing prompt. The font is found through
// fontconfig (DejaVu Sans, else its nearest match), with Debian's fixed path of
// fonts-dejavu-core as the fallback; without any font the window draws no text
// and says so once on standard error.
#pragma once

#include <SDL.h>

#include <map>
#include <string>
#include <utility>

typedef struct _TTF_Font TTF_Font;

namespace corvel::viewer {

class TextPainter {
 public:
  explicit TextPainter(SDL_Renderer* renderer);
  ~TextPainter();
  TextPainter(const TextPainter&) = delete;
  TextPainter& operator=(const TextPainter&) = delete;

  bool ready() const { return !font_path_.empty(); }
  // The size of `text` drawn at `pixels` high; {0, 0} without a font.
  std::pair<int, int> measure(const std::string& text, int pixels);
  // Draws `text` with its top-left corner at (x, y).
  void draw(const std::string& text, int pixels, int x, int y, SDL_Color colour);

 private:
  TTF_Font* font(int pixels);
  SDL_Texture* texture(const std::string& text, int pixels, SDL_Color colour, int& w, int& h);

  struct Drawn {
    SDL_Texture* texture = nullptr;
    int width = 0;
    int height = 0;
  };
  SDL_Renderer* renderer_;
  std::string font_path_;
  int font_index_ = 0;
  std::map<int, TTF_Font*> fonts_;  // by pixel size
  // Drawn texts by size, colour and text; emptied when it grows large (the
  // statistics change every second).
  std::map<std::string, Drawn> drawn_;
};

}  // namespace corvel::viewer
