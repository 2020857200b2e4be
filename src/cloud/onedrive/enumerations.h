// The fixed texts that go into OneDrive request paths and bodies. Only the listed values exist.
#pragma once

#include <string_view>

namespace onedrive {

enum class ShareLinkScope { anonymous = 0, organization = 1 };
enum class ShareLinkType { view = 0, edit = 1, embed = 2 };
enum class DriveSpecialFolder { documents = 0, photos = 1, camera_roll = 2, app_root = 3, music = 4 };

std::string_view to_string(ShareLinkScope scope);
std::string_view to_string(ShareLinkType type);
std::string_view to_string(DriveSpecialFolder folder);

}  // namespace onedrive
