/*
 * Turns each enumerator into the fixed text that requests carry: link scopes and types go into a
 * JSON body, special folders into a path. A value outside the enumerators passes its switch and
 * gives an empty view, so no error is raised for it here.
 */
#include "cloud/onedrive/enumerations.h"

namespace onedrive {

std::string_view to_string(ShareLinkScope scope) {
  switch (scope) {
    case ShareLinkScope::anonymous:
      return "anonymous";
    case ShareLinkScope::organization:
      return "organization";
  }
  return {};
}

std::string_view to_string(ShareLinkType type) {
  switch (type) {
    case ShareLinkType::view:
      return "view";
    case ShareLinkType::edit:
      return "edit";
    case ShareLinkType::embed:
      return "embed";
  }
  return {};
}

std::string_view to_string(DriveSpecialFolder folder) {
  switch (folder) {
    case DriveSpecialFolder::documents:
      return "documents";
    case DriveSpecialFolder::photos:
      return "photos";
    case DriveSpecialFolder::camera_roll:
      return "cameraroll";
    case DriveSpecialFolder::app_root:
      return "approot";
    case DriveSpecialFolder::music:
      return "music";
  }
  return {};
}

}  // namespace onedrive
