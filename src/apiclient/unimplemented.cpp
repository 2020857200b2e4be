// Operations of files, transfers, forms, VMs and batch jobs that the client does not offer
// yet: each fails at once with the code "not-implemented" and sends nothing.
#include "apiclient/client_impl.h"

namespace apiclient {

// Answers a range of client operations with a ready-made error instead of a request. Each body
// hands the operation's CamelCase name to not_implemented, so the error can tell which call was
// made, and then puts that error into the form its return type needs: base::fail for a
// base::Result, or the second member of a TransferResult. The parameters are unnamed because none
// is read; a malformed id or a cancelled context therefore changes nothing in the answer. The
// methods share no state and may be called in any order.
base::Result<Directory> clientImpl::add_directory_entry(const Ctx&, const AddDirectoryEntryOpts&) {
  return base::fail(not_implemented("AddDirectoryEntry"));
}

base::Result<FileKey> clientImpl::add_file_key(const Ctx&, const AddFileKeyOpts&) {
  return base::fail(not_implemented("AddFileKey"));
}

base::Result<FileKey> clientImpl::add_user_file_key(const Ctx&, const AddUserFileKeyOpts&) {
  return base::fail(not_implemented("AddUserFileKey"));
}

// The two strings are not looked at, so an empty one gives the same error as a filled one.
base::Result<Directory> clientImpl::create_directory(const Ctx&, const std::string&, const std::string&,
                                                     const RequestOpts&) {
  return base::fail(not_implemented("CreateDirectory"));
}

base::Result<FileInfo> clientImpl::create_file(const Ctx&, const NewFileSpec&, const RequestOpts&) {
  return base::fail(not_implemented("CreateFile"));
}

// TransferResult is not a base::Result, so base::fail does not fit. The error stands beside a 0,
// and callers must test the error, since the 0 alone does not tell a failure from an empty
// transfer.
TransferResult clientImpl::download_file(const Ctx&, const DownloadFileOpts&) {
  return TransferResult{0, not_implemented("DownloadFile")};
}

TransferResult clientImpl::download_file_chunk(const Ctx&, const DownloadFileChunkOpts&) {
  return TransferResult{0, not_implemented("DownloadFileChunk")};
}

base::Result<Directory> clientImpl::get_directory(const Ctx&, const std::string&, const RequestOpts&) {
  return base::fail(not_implemented("GetDirectory"));
}

base::Result<FileInfo> clientImpl::get_file_info(const Ctx&, const std::string&, const RequestOpts&) {
  return base::fail(not_implemented("GetFileInfo"));
}

base::Result<Directory> clientImpl::get_group_directory(const Ctx&, const std::string&, const RequestOpts&) {
  return base::fail(not_implemented("GetGroupDirectory"));
}

base::Result<Directory> clientImpl::get_user_directory(const Ctx&, const RequestOpts&) {
  return base::fail(not_implemented("GetUserDirectory"));
}

base::Result<RSAPublicKey> clientImpl::get_user_public_key(const Ctx&, const std::string&) {
  return base::fail(not_implemented("GetUserPublicKey"));
}

TransferResult clientImpl::upload_file(const Ctx&, const UploadFileOpts&) {
  return TransferResult{0, not_implemented("UploadFile")};
}

// Unlike upload_file this returns a plain base::Result with no number beside the error.
base::Result<void> clientImpl::upload_file_chunk(const Ctx&, const UploadFileChunkOpts&) {
  return base::fail(not_implemented("UploadFileChunk"));
}

// A failed Result holds no bytes, so the caller cannot take the unwrapped input for wrapped
// output.
base::Result<base::Bytes> clientImpl::wrap_with_user_key(const Ctx&, const WrapWithUserKeyOpts&) {
  return base::fail(not_implemented("WrapWithUserKey"));
}

// Fails before any form data is read, so nothing is encrypted either.
base::Result<void> clientImpl::encrypt_and_submit_form_data_with_token(const Ctx&, const SubmitFormDataWithTokenOpts&) {
  return base::fail(not_implemented("EncryptAndSubmitFormDataWithToken"));
}

base::Result<void> clientImpl::submit_form_data_with_token(const Ctx&, const FormAppendWithTokenRequest&) {
  return base::fail(not_implemented("SubmitFormDataWithToken"));
}

// The text follows the method's singular name, although the request type is plural and can list
// several users.
base::Result<VMInfo> clientImpl::add_authorized_user(const Ctx&, const std::string&, const AddAuthorizedUsersRequest&) {
  return base::fail(not_implemented("AddAuthorizedUser"));
}

// No AttachedDriveInfo comes back, so there is no device name to use after this call.
base::Result<AttachedDriveInfo> clientImpl::attach_drive(const Ctx&, const std::string&, const AttachDriveRequest&) {
  return base::fail(not_implemented("AttachDrive"));
}

base::Result<void> clientImpl::completed_batch_job(const Ctx&, const CompletedBatchJobParams&) {
  return base::fail(not_implemented("CompletedBatchJob"));
}

base::Result<VMInfo> clientImpl::create_virtual_machine(const Ctx&, const CreateVMResquest&) {
  return base::fail(not_implemented("CreateVirtualMachine"));
}

base::Result<void> clientImpl::finish_object_upload(const Ctx&, const ObjectIdentifier&) {
  return base::fail(not_implemented("FinishObjectUpload"));
}

base::Result<BrickInfo> clientImpl::get_brick(const Ctx&, const std::string&) {
  return base::fail(not_implemented("GetBrick"));
}

base::Result<ObjectUploadInfo> clientImpl::get_object_upload_info(const Ctx&, const ObjectType&, const std::string&) {
  return base::fail(not_implemented("GetObjectUploadInfo"));
}

// The output pointer is neither read nor written: the caller's value stays as it was, and a null
// pointer makes no difference here.
base::Result<void> clientImpl::get_prereg_params(const Ctx&, const std::string&, base::json::Value*) {
  return base::fail(not_implemented("GetPreregParams"));
}

base::Result<VMInfo> clientImpl::get_vm_info(const Ctx&, const std::string&) {
  return base::fail(not_implemented("GetVMInfo"));
}

// As with get_prereg_params, the caller's output value is left alone; do not read it as a message
// after the failure.
base::Result<void> clientImpl::get_vm_message(const Ctx&, const std::string&, base::json::Value*) {
  return base::fail(not_implemented("GetVMMessage"));
}

// An upload that starts with this call ends here, before there is any chunk to send.
base::Result<ObjectUploadInfo> clientImpl::init_object_upload(const Ctx&, const ObjectType&,
                                                              const InitObjectUploadRequest&) {
  return base::fail(not_implemented("InitObjectUpload"));
}

base::Result<WebSocket> clientImpl::new_conn_to_host_updates(const Ctx&, const std::string&) {
  return base::fail(not_implemented("NewConnToHostUpdates"));
}

// The wait in minutes is ignored along with the id. A caller that allows 30 minutes gets its error
// immediately, since no dial is tried and no pause is made.
base::Result<WebSocket> clientImpl::new_conn_to_vmc(const Ctx&, const std::string&, std::int64_t) {
  return base::fail(not_implemented("NewConnToVMC"));
}

base::Result<WebSocket> clientImpl::new_conn_to_vm_updates(const Ctx&) {
  return base::fail(not_implemented("NewConnToVMUpdates"));
}

base::Result<WebSocket> clientImpl::new_vmc_internal(const Ctx&, const std::string&) {
  return base::fail(not_implemented("NewVMCInternal"));
}

// The VM is not touched, so it stays in whatever state it was in.
base::Result<void> clientImpl::power_off_virtual_machine(const Ctx&, const std::string&) {
  return base::fail(not_implemented("PowerOffVirtualMachine"));
}

base::Result<void> clientImpl::preregister_batch_vm(const Ctx&, const PreregisterBatchVMParams&) {
  return base::fail(not_implemented("PreregisterBatchVM"));
}

// The caller gets an error and no VMRegistration, not a registration with empty owner fields.
base::Result<VMRegistration> clientImpl::register_vm(const Ctx&, const VMRegistrationRequest&) {
  return base::fail(not_implemented("RegisterVM"));
}

base::Result<void> clientImpl::remove_batch_vm(const Ctx&, const std::string&) {
  return base::fail(not_implemented("RemoveBatchVM"));
}

// This error means that the question was not asked, not that access was refused. Callers that
// treat failure as a refusal must look at the code to tell the two apart.
base::Result<void> clientImpl::sftp_allowed(const Ctx&, const std::string&, const std::string&, const RequestOpts&) {
  return base::fail(not_implemented("SFTPAllowed"));
}

// This and shutdown_virtual_machine report different operation names, so the error shows which of
// the two the caller used.
base::Result<void> clientImpl::shutdown_vm(const Ctx&, const std::string&) {
  return base::fail(not_implemented("ShutdownVM"));
}

base::Result<void> clientImpl::shutdown_virtual_machine(const Ctx&, const std::string&) {
  return base::fail(not_implemented("ShutdownVirtualMachine"));
}

base::Result<void> clientImpl::stop_batch_job(const Ctx&, const StopBatchJobParams&) {
  return base::fail(not_implemented("StopBatchJob"));
}

base::Result<void> clientImpl::submit_batch_job(const Ctx&, const SubmitBatchJobParams&) {
  return base::fail(not_implemented("SubmitBatchJob"));
}

// No part of the request is examined, so the error says nothing about whether the VM exists.
base::Result<SystemInfo> clientImpl::system_info(const Ctx&, const std::string&, const SystemInfoRequest&) {
  return base::fail(not_implemented("SystemInfo"));
}

base::Result<void> clientImpl::update_batch_job(const Ctx&, const UpdateBatchJobParams&) {
  return base::fail(not_implemented("UpdateBatchJob"));
}

base::Result<void> clientImpl::upload_object_chunk(const Ctx&, const UploadObjectChunkOpts&) {
  return base::fail(not_implemented("UploadObjectChunk"));
}

// The log entry is dropped; a caller that wants to keep it must hold on to it.
base::Result<void> clientImpl::upload_vm_log(const Ctx&, const vmLogEntry&) {
  return base::fail(not_implemented("UploadVMLog"));
}

base::Result<ProxyRegistration> clientImpl::vm_proxy_setup(const std::string&, const RequestOpts&) {
  return base::fail(not_implemented("VMProxySetup"));
}

// A failure here is no verdict on the VM: it has been neither confirmed nor rejected.
base::Result<VMInfo> clientImpl::verify_vm(const Ctx&, const std::string&) {
  return base::fail(not_implemented("VerifyVM"));
}

}  // namespace apiclient
