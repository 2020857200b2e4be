// Records of object uploads, form submissions and VM system information.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/bytes.h"
#include "base/json/field.h"
#include "base/json/value.h"

namespace apiclient {

// The kind of an uploaded object; it goes into request paths.
using ObjectType = std::string;

// What opens an object upload, with the size and the expected digest stated at the start. No key
// carries omit_empty, so all five are written even when a value is empty.
struct InitObjectUploadRequest {
  std::uint64_t size_bytes = 0;
  std::string expected_sha256_hex;
  std::string file_type;
  std::string realm_id;
  // A raw JSON value, so its shape is up to the caller; it travels as "additionalData", not under
  // the member's name.
  base::json::Value additional_params;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("sizeBytes", &InitObjectUploadRequest::size_bytes),
                        field("expectedSHA256Hex", &InitObjectUploadRequest::expected_sha256_hex),
                        field("fileType", &InitObjectUploadRequest::file_type),
                        field("realmID", &InitObjectUploadRequest::realm_id),
                        field("additionalData", &InitObjectUploadRequest::additional_params)};
  }
};

struct ObjectUploadInfo {
  // Stays 0 until it is filled in, so code that divides an object into chunks has to rule out 0
  // first.
  std::uint64_t chunk_size_bytes = 0;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("chunkSizeInBytes", &ObjectUploadInfo::chunk_size_bytes)};
  }
};

struct FormAppendWithTokenRequest {
  std::string token;
  std::string submission_pub_key;   // the submitter's one-time public key in the key text form
  // The optional keeps null apart from empty data: no value gives null, while zero bytes are still
  // a value.
  std::optional<base::Bytes> data;  // absent: null
  std::map<std::string, base::Bytes> attachments;

  static constexpr auto json_fields() {
    using base::json::field;
    using base::json::omit_empty;
    // data has no omit_empty because its absence is written as null; attachments has it, so an
    // empty map adds no key.
    return base::Fields{field("token", &FormAppendWithTokenRequest::token),
                        field("publicKey", &FormAppendWithTokenRequest::submission_pub_key),
                        field("data", &FormAppendWithTokenRequest::data),
                        field("attachments", &FormAppendWithTokenRequest::attachments, omit_empty)};
  }
};

// One of three bases of SystemInfoRequest, which lists these members again in its own table. A
// field added here reaches that request's JSON once it is added there too; the same goes for
// SystemInfo and SystemStats.
struct ServiceInfo {
  std::string arch;
  std::string os;
  base::json::Value version;
  std::string subvariant;
  std::string config;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("Arch", &ServiceInfo::arch), field("OS", &ServiceInfo::os),
                        field("Version", &ServiceInfo::version), field("Subvariant", &ServiceInfo::subvariant),
                        field("Config", &ServiceInfo::config)};
  }
};

struct SystemInfo {
  std::string hostname;
  std::string domain;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("Hostname", &SystemInfo::hostname), field("Domain", &SystemInfo::domain)};
  }
};

// The four readings are raw JSON values, passed on without a fixed shape.
struct SystemStats {
  base::json::Value cpus;
  base::json::Value memory;
  base::json::Value network;
  base::json::Value drive_stats;

  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("CPUs", &SystemStats::cpus), field("Memory", &SystemStats::memory),
                        field("Network", &SystemStats::network), field("DriveStats", &SystemStats::drive_stats)};
  }
};

// One flat JSON object: "Date", then the members of the three embedded records in order.
struct SystemInfoRequest : ServiceInfo, SystemInfo, SystemStats {
  std::int64_t date = 0;

  // Hides the tables of the three bases. Without it the name json_fields would be ambiguous here,
  // since all three bases declare one.
  static constexpr auto json_fields() {
    using base::json::field;
    // Pointers to base members apply to the derived object as well, which lets one flat table
    // reach into the three bases.
    return base::Fields{field("Date", &SystemInfoRequest::date),
                        field("Arch", &ServiceInfo::arch),
                        field("OS", &ServiceInfo::os),
                        field("Version", &ServiceInfo::version),
                        field("Subvariant", &ServiceInfo::subvariant),
                        field("Config", &ServiceInfo::config),
                        field("Hostname", &SystemInfo::hostname),
                        field("Domain", &SystemInfo::domain),
                        field("CPUs", &SystemStats::cpus),
                        field("Memory", &SystemStats::memory),
                        field("Network", &SystemStats::network),
                        field("DriveStats", &SystemStats::drive_stats)};
  }
};

}  // namespace apiclient
