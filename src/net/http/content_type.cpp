/*
 * Chooses a content type either by looking an extension up in a table or by comparing the first
 * bytes of a body with known signatures. The signature check runs in a fixed order: byte order
 * marks, then markup after leading blanks, then binary formats at the very first byte.
 * detect_content_type asks it first and falls back to a scan for binary bytes when nothing
 * matched. Results are views of string literals, so they stay valid for the whole program and no
 * state is kept between calls.
 */
#include "net/http/content_type.h"

#include <array>
#include <string>
#include <utility>

namespace http {

namespace {

// Keys need the leading dot and lower case, because the lookup lowers only the extension it is
// given.
constexpr std::pair<std::string_view, std::string_view> kByExtension[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

bool is_blank(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

char upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

// An HTML tag at the start of `data` ("<HTML" and so on, any case) followed by a blank or '>'.
bool starts_with_tag(std::string_view data, std::string_view tag) {
  // The extra byte is the one after the tag, read below.
  if (data.size() < tag.size() + 1) return false;
  for (std::size_t i = 0; i < tag.size(); ++i) {
    if (upper(data[i]) != tag[i]) return false;
  }
  // This byte keeps short tags from matching longer ones: "<BODY>" fails against "<B" because 'O'
  // follows. The order of the tag list therefore does not matter.
  char next = data[tag.size()];
  return next == ' ' || next == '>';
}

bool is_binary_byte(unsigned char c) {
  // Tab, LF, FF, CR and ESC (0x1b) count as text, and so do bytes from 0x80 up, which lets UTF-8
  // through.
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

}  // namespace

std::string_view type_by_extension(std::string_view extension) {
  std::string lower(extension);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& [ext, type] : kByExtension) {
    if (ext == lower) return type;
  }
  return {};
}

std::string_view content_type_by_signature(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);

  if (data.starts_with("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (data.starts_with("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (data.starts_with("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";

  // Blanks are skipped for markup only: "\n <html>" is HTML, while " %PDF-" is not a PDF.
  std::size_t start = 0;
  while (start < data.size() && is_blank(static_cast<unsigned char>(data[start]))) ++start;
  std::string_view text = data.substr(start);
  static constexpr std::array<std::string_view, 17> kHtmlTags = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view tag : kHtmlTags) {
    if (starts_with_tag(text, tag)) return "text/html; charset=utf-8";
  }
  if (text.starts_with("<?xml")) return "text/xml; charset=utf-8";

  if (data.starts_with("%PDF-")) return "application/pdf";
  if (data.starts_with("%!PS-Adobe-")) return "application/postscript";
  if (data.starts_with("GIF87a") || data.starts_with("GIF89a")) return "image/gif";
  if (data.starts_with("\x89PNG\x0D\x0A\x1A\x0A")) return "image/png";
  if (data.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (data.starts_with("BM")) return "image/bmp";
  // Bytes 4 to 7 hold the RIFF length and are not compared. The size check comes first because
  // substr(8, 6) throws when the data is shorter than 8 bytes.
  if (data.size() >= 14 && data.starts_with("RIFF") && data.substr(8, 6) == "WEBPVP") {
    return "image/webp";
  }
  // The explicit length is needed because a plain literal would end at its first NUL.
  if (data.starts_with(std::string_view("\x00\x00\x01\x00", 4)) ||
      data.starts_with(std::string_view("\x00\x00\x02\x00", 4))) {
    return "image/x-icon";
  }
  if (data.starts_with("wOFF")) return "font/woff";
  if (data.starts_with("wOF2")) return "font/woff2";
  if (data.starts_with("\x1F\x8B\x08")) return "application/x-gzip";
  if (data.starts_with("PK\x03\x04")) return "application/zip";
  // The literal is split because 'a' is a hex digit and would be read as part of the escape.
  if (data.starts_with(std::string_view("\x00" "asm", 4))) return "application/wasm";
  return {};
}

std::string_view detect_content_type(std::string_view data) {
  std::string_view known = content_type_by_signature(data);
  if (!known.empty()) return known;
  if (data.size() > 512) data = data.substr(0, 512);
  // An empty body runs no iteration and so ends up as plain text.
  for (unsigned char c : data) {
    if (is_binary_byte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace http
