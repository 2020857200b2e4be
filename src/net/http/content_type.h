// Content types for replies: by file extension from a small built-in table, and by looking at
// the first bytes of a body when the extension tells nothing.
#pragma once

#include <string_view>

namespace http {

// The content type of a file extension such as ".css" (case-insensitive), or "" when unknown.
std::string_view type_by_extension(std::string_view extension);

// The content type of a body judged from its first 512 bytes: a few well-known signatures
// (HTML, XML, PDF, images, archives, fonts), else "text/plain; charset=utf-8" for text and
// "application/octet-stream" for binary data.
std::string_view detect_content_type(std::string_view data);

// Only the signatures of detect_content_type: "" where it would fall back to plain text or
// octet-stream (an empty body included).
std::string_view content_type_by_signature(std::string_view data);

}  // namespace http
