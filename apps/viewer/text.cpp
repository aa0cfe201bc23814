#include "text.hpp"

#include <SDL_ttf.h>
#include <fontconfig/fontconfig.h>

#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

namespace corvel::viewer {
namespace {

// Where Debian's fonts-dejavu-core puts its regular face.
constexpr const char* kDebianFont = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The file (and face index) fontconfig offers for DejaVu Sans; empty when it
// offers none.
std::pair<std::string, int> fontconfig_font() {
  std::pair<std::string, int> out;
  FcConfig* config = FcInitLoadConfigAndFonts();
  if (config == nullptr) return out;
  FcPattern* pattern = FcNameParse(reinterpret_cast<const FcChar8*>("DejaVu Sans:style=Book"));
  if (pattern != nullptr) {
    FcConfigSubstitute(config, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pattern, &result);
    FcChar8* file = nullptr;
    int index = 0;
    if (match != nullptr && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch) {
      if (FcPatternGetInteger(match, FC_INDEX, 0, &index) != FcResultMatch) index = 0;
      out = {reinterpret_cast<const char*>(file), index};
    }
    if (match != nullptr) FcPatternDestroy(match);
    FcPatternDestroy(pattern);
  }
  FcConfigDestroy(config);
  return out;
}

}  // namespace

TextPainter::TextPainter(SDL_Renderer* renderer) : renderer_(renderer) {
  if (TTF_Init() != 0) {
    std::fprintf(stderr, "corvel-viewer: no text in the window: %s\n", TTF_GetError());
    return;
  }
  std::error_code ec;
  for (const auto& [path, index] : {fontconfig_font(), std::pair<std::string, int>{kDebianFont, 0}}) {
    if (path.empty() || !std::filesystem::exists(path, ec)) continue;
    TTF_Font* probe = TTF_OpenFontIndex(path.c_str(), 16, index);
    if (probe == nullptr) continue;
    fonts_[16] = probe;
    font_path_ = path;
    font_index_ = index;
    return;
  }
  std::fprintf(stderr,
               "corvel-viewer: no font for the window's text (install fonts-dejavu-core); "
               "messages go to the title only\n");
}

TextPainter::~TextPainter() {
  for (auto& [key, d] : drawn_) SDL_DestroyTexture(d.texture);
  for (auto& [size, f] : fonts_) TTF_CloseFont(f);
  if (TTF_WasInit() != 0) TTF_Quit();
}

TTF_Font* TextPainter::font(int pixels) {
  if (font_path_.empty()) return nullptr;
  if (auto it = fonts_.find(pixels); it != fonts_.end()) return it->second;
  TTF_Font* f = TTF_OpenFontIndex(font_path_.c_str(), pixels, font_index_);
  if (f != nullptr) fonts_[pixels] = f;
  return f;
}

SDL_Texture* TextPainter::texture(const std::string& text, int pixels, SDL_Color colour, int& w, int& h) {
  const std::string key =
      fmt::format("{} {:02x}{:02x}{:02x}{:02x} {}", pixels, colour.r, colour.g, colour.b, colour.a, text);
  if (auto it = drawn_.find(key); it != drawn_.end()) {
    w = it->second.width;
    h = it->second.height;
    return it->second.texture;
  }
  TTF_Font* f = font(pixels);
  if (f == nullptr || text.empty()) return nullptr;
  SDL_Surface* surface = TTF_RenderUTF8_Blended(f, text.c_str(), colour);
  if (surface == nullptr) return nullptr;
  SDL_Texture* t = SDL_CreateTextureFromSurface(renderer_, surface);
  w = surface->w;
  h = surface->h;
  SDL_FreeSurface(surface);
  if (t == nullptr) return nullptr;
  if (drawn_.size() >= 64) {
    for (auto& [k, d] : drawn_) SDL_DestroyTexture(d.texture);
    drawn_.clear();
  }
  drawn_[key] = Drawn{t, w, h};
  return t;
}

std::pair<int, int> TextPainter::measure(const std::string& text, int pixels) {
  TTF_Font* f = font(pixels);
  int w = 0;
  int h = 0;
  if (f == nullptr) return {0, 0};
  if (text.empty()) return {0, TTF_FontHeight(f)};
  if (TTF_SizeUTF8(f, text.c_str(), &w, &h) != 0) return {0, 0};
  return {w, h};
}

void TextPainter::draw(const std::string& text, int pixels, int x, int y, SDL_Color colour) {
  int w = 0;
  int h = 0;
  SDL_Texture* t = texture(text, pixels, colour, w, h);
  if (t == nullptr) return;
  const SDL_Rect dst{x, y, w, h};
  SDL_RenderCopy(renderer_, t, nullptr, &dst);
}

}  // namespace corvel::viewer
