// Arguments of the VM, batch-job and object-upload operations of Client, and the request
// bodies they send.
#pragma once

#include <cstdint>
#include <string>

#include "apiclient/types/objects.h"
#include "apiclient/types/timestamp.h"
#include "base/bytes.h"
#include "base/json/field.h"
#include "base/json/value.h"
#include "base/json/writer.h"

namespace apiclient {

// Carries the arguments of batch-job, object-upload and VM-log calls from the caller to the
// requests in vm.cpp. Batch-job ids and upload names go into the URL path, while the lower-case
// body structs hold what is sent as JSON for four of the batch calls. Those bodies are filled by
// position, so the order of their members must match the initializers in vm.cpp.
struct SubmitBatchJobParams {
  std::string job_id;
  std::string script;
  base::json::Value job_properties;
  std::string user;
};

struct UpdateBatchJobParams {
  std::string job_id;
  base::json::Value job_properties;  // sent as the whole body; null when absent
};

struct CompletedBatchJobParams {
  std::string job_id;
  std::int64_t exit_code = 0;
};

struct PreregisterBatchVMParams {
  std::string job_id;
  std::string host_id;
  std::string vm_id;
};

struct StopBatchJobParams {
  std::string job_id;
  std::string host_id;
};

struct ObjectIdentifier {
  ObjectType type;
  std::string hash;
};

struct UploadObjectChunkOpts {
  ObjectType type;
  std::string hash;
  // Becomes the last path segment, in decimal, so it is not part of the uploaded bytes.
  std::uint64_t chunk_index = 0;
  base::Bytes data;
};

// One VM log line; "ts" is written as RFC 3339 text.
struct vmLogEntry {
  Timestamp created_at;
  std::string data;

  // Written by hand because "ts" needs the text form of created_at. Each key must come directly
  // before its value.
  void json_write(base::json::Writer& w) const {
    w.begin_object();
    w.key("ts");
    w.string(created_at.to_string());
    w.key("data");
    w.string(data);
    w.end_object();
  }
};

struct submitBatchJobBody {
  std::string script;
  base::json::Value slurm_data;
  std::string user;
  static constexpr auto json_fields() {
    using base::json::field;
    // The caller's job_properties appear under "slurmData"; that key is fixed by the wire format,
    // whatever the members are called.
    return base::Fields{field("script", &submitBatchJobBody::script), field("slurmData", &submitBatchJobBody::slurm_data),
                        field("user", &submitBatchJobBody::user)};
  }
};

struct completedBatchJobBody {
  std::int64_t exit_code = 0;
  static constexpr auto json_fields() {
    return base::Fields{base::json::field("exitCode", &completedBatchJobBody::exit_code)};
  }
};

struct preregisterBatchVMBody {
  std::string host_id;
  std::string vm_id;
  static constexpr auto json_fields() {
    using base::json::field;
    return base::Fields{field("hostID", &preregisterBatchVMBody::host_id), field("vmID", &preregisterBatchVMBody::vm_id)};
  }
};

// The host is the whole body; the job to stop is named by the path.
struct stopBatchJobBody {
  std::string host_id;
  static constexpr auto json_fields() { return base::Fields{base::json::field("hostID", &stopBatchJobBody::host_id)}; }
};

}  // namespace apiclient
