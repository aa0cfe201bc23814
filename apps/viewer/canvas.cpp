#include "canvas.hpp"

#include <algorithm>
#include <cstdio>

#include "viewer/stats.hpp"

namespace corvel::viewer {
namespace {

SDL_Rect to_sdl(const Rect& r) { return SDL_Rect{r.x, r.y, r.width, r.height}; }

}  // namespace

std::unique_ptr<Canvas> Canvas::open(SDL_Window* window) {
  SDL_Renderer* renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_ACCELERATED);
  if (renderer == nullptr) renderer = SDL_CreateRenderer(window, -1, SDL_RENDERER_SOFTWARE);
  if (renderer == nullptr) {
    std::fprintf(stderr, "corvel-viewer: cannot draw in the window: %s\n", SDL_GetError());
    return nullptr;
  }
  return std::unique_ptr<Canvas>(new Canvas(renderer));
}

Canvas::Canvas(SDL_Renderer* renderer)
    : renderer_(renderer), text_(std::make_unique<TextPainter>(renderer)) {}

Canvas::~Canvas() {
  text_.reset();
  SDL_DestroyRenderer(renderer_);
}

std::pair<int, int> Canvas::size() const {
  int w = 0;
  int h = 0;
  SDL_GetRendererOutputSize(renderer_, &w, &h);
  return {w, h};
}

void Canvas::clear(SDL_Color colour) {
  SDL_SetRenderDrawColor(renderer_, colour.r, colour.g, colour.b, colour.a);
  SDL_RenderClear(renderer_);
}

void Canvas::picture(SDL_Texture* texture, int width, int height) {
  const auto [w, h] = size();
  const SDL_Rect dst = to_sdl(letterbox(w, h, width, height));
  SDL_RenderCopy(renderer_, texture, nullptr, &dst);
}

void Canvas::dim() {
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
  SDL_SetRenderDrawColor(renderer_, 0, 0, 0, 110);
  SDL_RenderFillRect(renderer_, nullptr);
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_NONE);
}

void Canvas::fill(const std::vector<Rect>& rects, SDL_Color colour) {
  SDL_SetRenderDrawColor(renderer_, colour.r, colour.g, colour.b, colour.a);
  for (const Rect& r : rects) {
    const SDL_Rect s = to_sdl(r);
    SDL_RenderFillRect(renderer_, &s);
  }
}

void Canvas::box(const std::vector<Line>& lines, int x, int y, bool centred) {
  if (!text_->ready() || lines.empty()) return;
  const int pad = std::max(6, lines.front().pixels / 2);
  int width = 0;
  int height = 0;
  for (const Line& line : lines) {
    const auto [w, h] = text_->measure(line.text, line.pixels);
    width = std::max(width, w);
    height += h;
  }
  width += 2 * pad;
  height += 2 * pad;
  if (centred) {
    const auto [w, h] = size();
    x = (w - width) / 2;
    y = (h - height) / 2;
  }
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_BLEND);
  SDL_SetRenderDrawColor(renderer_, 12, 14, 20, 190);
  const SDL_Rect box{x, y, width, height};
  SDL_RenderFillRect(renderer_, &box);
  SDL_SetRenderDrawBlendMode(renderer_, SDL_BLENDMODE_NONE);
  int line_y = y + pad;
  for (const Line& line : lines) {
    const auto [w, h] = text_->measure(line.text, line.pixels);
    text_->draw(line.text, line.pixels, centred ? x + (width - w) / 2 : x + pad, line_y, line.colour);
    line_y += h;
  }
}

void Canvas::statistics(const std::string& text) {
  const int pixels = std::clamp(size().second / 40, 12, 18);
  std::vector<Line> lines;
  for (std::string& figure : split_figures(text)) lines.push_back({std::move(figure), pixels, kText});
  box(lines, pixels, pixels, false);
}

void Canvas::present() { SDL_RenderPresent(renderer_); }

}  // namespace corvel::viewer
