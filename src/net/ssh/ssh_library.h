// libssh, loaded the first time an SFTP account or a forwarded channel connects rather than
// when the program starts: it and the Kerberos libraries it brings would otherwise be mapped and
// relocated by every start. Only this library's .cpp files call libssh, through this table.
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <string>

namespace ssh::detail {

// clang-format off
#define VARNIC_SSH_FUNCTIONS(X)                                                                     \
  X(ssh_new) X(ssh_free) X(ssh_options_set) X(ssh_connect) X(ssh_disconnect) X(ssh_get_error)       \
  X(ssh_get_server_publickey) X(ssh_get_publickey_hash) X(ssh_get_fingerprint_hash)                 \
  X(ssh_string_free_char) X(ssh_clean_pubkey_hash) X(ssh_key_type) X(ssh_key_type_to_char)          \
  X(ssh_key_free) X(ssh_session_is_known_server) X(ssh_userauth_password) X(ssh_set_blocking)       \
  X(ssh_get_fd) X(ssh_get_poll_flags) X(ssh_blocking_flush) X(ssh_channel_new) X(ssh_channel_free)  \
  X(ssh_channel_close) X(ssh_channel_is_closed) X(ssh_channel_is_eof) X(ssh_channel_open_forward)    \
  X(ssh_channel_read_nonblocking) X(ssh_channel_write) X(ssh_set_channel_callbacks) X(sftp_new)     \
  X(sftp_free) X(sftp_init) X(sftp_get_error) X(sftp_lstat) X(sftp_attributes_free) X(sftp_opendir) \
  X(sftp_readdir) X(sftp_dir_eof) X(sftp_closedir) X(sftp_open) X(sftp_close) X(sftp_write)         \
  X(sftp_async_read_begin) X(sftp_async_read) X(sftp_seek64) X(sftp_fstat) X(sftp_rename)           \
  X(sftp_unlink) X(ssh_buffer_get) X(ssh_buffer_get_len) X(ssh_buffer_free) X(ssh_is_connected)     \
  X(ssh_get_status)
// clang-format on

struct SshLibrary {
#define VARNIC_SSH_MEMBER(name) decltype(&::name) name = nullptr;
  VARNIC_SSH_FUNCTIONS(VARNIC_SSH_MEMBER)
#undef VARNIC_SSH_MEMBER
};

// The loaded library; null when it cannot be loaded, with the reason in `*why` when given.
const SshLibrary* ssh_library(std::string* why = nullptr);

// The library once a connection has loaded it (every session and SFTP call comes after one).
inline const SshLibrary& libssh() { return *ssh_library(); }

}  // namespace ssh::detail
