// Records of VMs, their registration, bricks (VM templates), drives and proxy registrations.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apiclient/types/rsa.h"
#include "apiclient/types/timestamp.h"
#include "base/json/field.h"
#include "base/json/value.h"

namespace apiclient {

// The kind of owner of a session or a VM.
using OwnerType = std::string;

// Record that creating, getting, verifying and authorizing users on a VM all return in vm.cpp.
// Each of those methods declares an empty VMInfo and lets do_round_trip_json fill it from the
// reply.
struct VMInfo {
  std::string id;
  std::string name;
  std::string owner;
  std::string brick;
  std::string os;
  // The initializer matters: callers write "VMInfo out;", which would leave a bool or integer
  // without one indeterminate if the reply did not set it.
  bool active = false;
  // Optional, so that a VM without a key differs from one with an empty key; test it before use.
  std::optional<RSAPublicKey> pub_key;
  std::map<std::string, std::string> drives;
  std::string team;
  std::string project;
  std::vector<std::string> authed_users;
  std::vector<std::string> managers;
  // Signed 64-bit here but unsigned 32-bit in VMRegistrationRequest. Check the range before
  // copying from here to there: -1 would turn into 4294967295.
  std::int64_t protocol_ver = 0;
  std::string realm_id;
  OwnerType owner_type;
  std::string ip;
  // Kept as a generic JSON value, so its content has no fixed shape in this type and readers must
  // check what they find.
  base::json::Value params;

  // Pairs each JSON key with a pointer to its member. The members may be renamed freely, but the
  // key strings are the wire format and must stay as they are, including uneven spellings such as
  // "pubkey" beside "ownerType". A new member needs an entry here to get a JSON name.
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("id", &VMInfo::id),
                        field("name", &VMInfo::name),
                        field("owner", &VMInfo::owner),
                        field("brick", &VMInfo::brick),
                        field("os", &VMInfo::os),
                        field("active", &VMInfo::active),
                        field("pubkey", &VMInfo::pub_key),
                        field("drives", &VMInfo::drives),
                        field("team", &VMInfo::team),
                        field("project", &VMInfo::project),
                        field("authedUsers", &VMInfo::authed_users),
                        field("managers", &VMInfo::managers),
                        field("protocolVer", &VMInfo::protocol_ver),
                        field("realmID", &VMInfo::realm_id),
                        field("ownerType", &VMInfo::owner_type),
                        field("ip", &VMInfo::ip),
                        field("params", &VMInfo::params)};
  }
};

// Body of register_vm. The VM's id travels in this body and not in the URL path, which is why that
// method has no path check to make.
struct VMRegistrationRequest {
  std::string id;
  std::optional<RSAPublicKey> public_key;
  std::string ip;  // the address in its usual text form, "" when none
  std::uint32_t protocol_ver = 0;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("id", &VMRegistrationRequest::id), field("pubkey", &VMRegistrationRequest::public_key),
                        field("ip", &VMRegistrationRequest::ip),
                        field("protocolVer", &VMRegistrationRequest::protocol_ver)};
  }
};

// Nested in VMRegistration under "userExtraInfo"; it is no reply of its own.
struct UserRegInfo {
  std::string account_name;
  std::string full_name;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("accountName", &UserRegInfo::account_name), field("fullName", &UserRegInfo::full_name)};
  }
};

// Reply to register_vm: it describes the owner of the VM, not the VM itself. owner_type tells what
// kind of owner owner_id names, so read the two together.
struct VMRegistration {
  OwnerType owner_type;
  std::string owner_id;
  std::optional<RSAPublicKey> owner_public_key;
  // Held by value, not as an optional, so missing user details show up as empty strings rather
  // than as an absent record.
  UserRegInfo user_extra_info;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("ownerType", &VMRegistration::owner_type), field("ownerID", &VMRegistration::owner_id),
                        field("ownerPublicKey", &VMRegistration::owner_public_key),
                        field("userExtraInfo", &VMRegistration::user_extra_info)};
  }
};

// "Resquest" is the platform's spelling.
struct CreateVMResquest {
  std::string brick;
  std::string name;
  std::string team;
  std::string project;
  // Passed on as free-form JSON; VMInfo has a member of the same name and type.
  base::json::Value params;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("brick", &CreateVMResquest::brick), field("name", &CreateVMResquest::name),
                        field("team", &CreateVMResquest::team), field("project", &CreateVMResquest::project),
                        field("params", &CreateVMResquest::params)};
  }
};

struct AddAuthorizedUsersRequest {
  std::optional<std::vector<std::string>> users;  // absent: null
  // One flag for the whole list. Adding some users as managers and others as plain users takes two
  // requests.
  bool as_manager = false;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("users", &AddAuthorizedUsersRequest::users),
                        field("asManager", &AddAuthorizedUsersRequest::as_manager)};
  }
};

struct AttachDriveRequest {
  std::string drive;
  bool readonly = false;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("drive", &AttachDriveRequest::drive), field("readonly", &AttachDriveRequest::readonly)};
  }
};

// Reply to attach_drive. It has the two members of AttachDriveRequest and adds the device, which
// the request cannot choose.
struct AttachedDriveInfo {
  std::string drive;
  std::string device;
  bool readonly = false;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("drive", &AttachedDriveInfo::drive), field("device", &AttachedDriveInfo::device),
                        field("readonly", &AttachedDriveInfo::readonly)};
  }
};

struct InetSocketAddress {
  std::string host;
  // Sixteen unsigned bits cover exactly the range of TCP ports, 0 to 65535.
  std::uint16_t port = 0;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("host", &InetSocketAddress::host), field("port", &InetSocketAddress::port)};
  }
};

// Reply to vm_proxy_setup; the address is a nested object with its own "host" and "port", not one
// "host:port" string.
struct ProxyRegistration {
  InetSocketAddress address;
  std::int64_t expires = 0;  // a plain number as the platform sends it

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("address", &ProxyRegistration::address), field("expires", &ProxyRegistration::expires)};
  }
};

// In libvirt a storage volume is named within its pool, so neither string finds the image without
// the other.
struct BrickImage {
  std::string pool;
  std::string volume;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("pool", &BrickImage::pool), field("volume", &BrickImage::volume)};
  }
};

// The libvirt half of a brick, present in BrickInfo only for bricks that carry a "libvirt" object.
struct LibvirtBrickConfig {
  BrickImage image;
  std::string video;
  bool pty = false;
  std::string clock_offset;
  std::string nic;
  std::map<std::string, std::uint64_t> devices;
  // This and clock_xml hold XML as plain text. Nothing in this type parses it, so malformed XML
  // passes through unnoticed.
  std::string features_xml;
  std::string clock_xml;
  std::map<std::string, std::string> cpu_features;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    // Only "video" is marked omit_empty here; the other keys have no such mark, even where a
    // string or map is empty.
    return base::Fields{field("image", &LibvirtBrickConfig::image),
                        field("video", &LibvirtBrickConfig::video, omit_empty),
                        field("pty", &LibvirtBrickConfig::pty),
                        field("clockOffset", &LibvirtBrickConfig::clock_offset),
                        field("nic", &LibvirtBrickConfig::nic),
                        field("devices", &LibvirtBrickConfig::devices),
                        field("featuresXML", &LibvirtBrickConfig::features_xml),
                        field("clockXML", &LibvirtBrickConfig::clock_xml),
                        field("cpuFeatures", &LibvirtBrickConfig::cpu_features)};
  }
};

// The Nutanix counterpart of LibvirtBrickConfig. It names its source by a type and an id, which
// belong together, instead of a pool and volume.
struct NutanixBrickConfig {
  std::string source_type;
  std::string source_id;
  std::string timezone;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    return base::Fields{field("sourceType", &NutanixBrickConfig::source_type),
                        field("sourceID", &NutanixBrickConfig::source_id),
                        field("timezone", &NutanixBrickConfig::timezone, omit_empty)};
  }
};

// Teams and users are kept in separate lists, so an id must go into the list of its own kind.
struct BrickWhitelist {
  std::vector<std::string> team_ids;
  std::vector<std::string> user_ids;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("teamIDs", &BrickWhitelist::team_ids), field("userIDs", &BrickWhitelist::user_ids)};
  }
};

// Reply to get_brick. The settings common to both backends sit directly in this record, while
// those of one backend sit in its own optional part.
struct BrickInfo {
  std::string id;
  std::string name;
  std::string description;
  std::string setup;
  std::int64_t vcores = 0;
  // Counted in bytes, hence 64 bits: 8 GiB is 8589934592, which does not fit in 32.
  std::int64_t max_mem_bytes = 0;
  std::string realm_id;
  // Nothing in the type makes libvirt and nutanix exclude each other or requires one of them. Test
  // each before reading it.
  std::optional<LibvirtBrickConfig> libvirt;
  std::optional<NutanixBrickConfig> nutanix;
  // An absent whitelist and a present one with two empty lists are different values; keep them
  // apart when copying a brick.
  std::optional<BrickWhitelist> whitelist;
  std::string creator_id;
  std::vector<std::string> external_servers;
  std::string format;
  std::string image_id;
  Timestamp created;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    // The three optional parts, the format and the image id carry omit_empty. The remaining keys
    // do not, so empty text or a zero in them is still a value to write.
    return base::Fields{field("id", &BrickInfo::id),
                        field("name", &BrickInfo::name),
                        field("description", &BrickInfo::description),
                        field("setup", &BrickInfo::setup),
                        field("vcores", &BrickInfo::vcores),
                        field("maxMemBytes", &BrickInfo::max_mem_bytes),
                        field("realmID", &BrickInfo::realm_id),
                        field("libvirt", &BrickInfo::libvirt, omit_empty),
                        field("nutanix", &BrickInfo::nutanix, omit_empty),
                        field("whitelist", &BrickInfo::whitelist, omit_empty),
                        field("creatorID", &BrickInfo::creator_id),
                        field("externalServers", &BrickInfo::external_servers),
                        field("format", &BrickInfo::format, omit_empty),
                        field("imageID", &BrickInfo::image_id, omit_empty),
                        field("created", &BrickInfo::created)};
  }
};

}  // namespace apiclient
