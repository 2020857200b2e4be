/*
 * Turns a configuration text into a LaunchConfig, parsing it once and decoding the value twice:
 * first as a plain object, then into the typed fields.
 */
#include "launcher/launch_config.h"

#include "base/json/reader.h"

namespace launcher {

base::Result<LaunchConfig> parse_launch_config(std::string_view text) {
  constexpr std::string_view kNotAnObject = "invalid JSON object given as launcher config: ";
  auto value = base::json::parse(text);
  if (!value) return base::fail(std::string(kNotAnObject) + value.error().text());
  base::json::Object raw;
  if (auto r = base::json::decode_value(*value, raw); !r) {
    return base::fail(std::string(kNotAnObject) + r.error().text());
  }
  LaunchConfig config;
  if (auto r = base::json::decode_value(*value, config); !r) {
    return base::fail("launcher configuration does not have proper structure: " + r.error().text());
  }
  // The text "null" passes both decodes; without this check Raw would hold an empty object for it.
  if (!value->is_null()) config.Raw = std::move(raw);
  return config;
}

}  // namespace launcher
