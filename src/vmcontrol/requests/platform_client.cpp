/*
 * Adapts an apiclient::Client to the PlatformClient interface. Building from a host takes three
 * steps: the options are made from the host, the client from the options, and platform_client_over
 * puts the adapter around the client. Each adapter method hands its arguments on unchanged and
 * returns the client's own result, errors included, so neither retries nor logging happen at this
 * level.
 */
#include "vmcontrol/requests/platform_client.h"

#include "apiclient/client.h"

namespace vmcontrol {

namespace {

class ApiPlatformClient final : public PlatformClient {
 public:
  explicit ApiPlatformClient(std::shared_ptr<apiclient::Client> client) : client_(std::move(client)) {}

  base::Result<apiclient::Directory> create_directory(const std::string& parent_id, const std::string& name,
                                                      const apiclient::RequestOpts& opts) override {
    return client_->create_directory(parent_id, name, opts);
  }
  base::Result<apiclient::FileInfo> create_file(const apiclient::NewFileSpec& file,
                                                const apiclient::RequestOpts& opts) override {
    return client_->create_file(file, opts);
  }
  apiclient::TransferResult upload_file(const apiclient::UploadFileOpts& opts) override {
    return client_->upload_file(opts);
  }
  base::Result<apiclient::FileKey> add_user_file_key(const apiclient::AddUserFileKeyOpts& opts) override {
    return client_->add_user_file_key(opts);
  }
  base::Result<apiclient::RSAPublicKey> get_user_public_key(const std::string& user_id,
                                                            const apiclient::RequestOpts& opts) override {
    return client_->get_user_public_key(user_id, opts);
  }
  base::Result<apiclient::Directory> add_directory_entry(const apiclient::AddDirectoryEntryOpts& opts) override {
    return client_->add_directory_entry(opts);
  }
  base::Result<apiclient::FileInfo> get_file_info(const std::string& file_id,
                                                  const apiclient::RequestOpts& opts) override {
    return client_->get_file_info(file_id, opts);
  }
  apiclient::TransferResult download_file(const apiclient::DownloadFileOpts& opts) override {
    return client_->download_file(opts);
  }

 private:
  // Shared ownership keeps the client alive as long as the adapter, even after whoever made the
  // client has dropped its pointer. Every method dereferences it without a check, so the adapter
  // must be given a client that is not null.
  const std::shared_ptr<apiclient::Client> client_;
};

}  // namespace

apiclient::Options platform_client_options(const std::string& host) {
  // Over TLS whatever the host: the application's own platform requests to the same host (the
  // read-write SFTP check) are, and a session cookie never travels in the clear.
  apiclient::Options options;
  options.host = host;
  return options;
}

base::Result<std::shared_ptr<PlatformClient>> new_platform_client(const std::string& host) {
  auto client = apiclient::new_client(platform_client_options(host));
  // The client's error is passed on as it is and no adapter is made, so a successful result holds
  // an adapter over a client that was really built.
  if (!client) return base::fail(client.error());
  return platform_client_over(std::shared_ptr<apiclient::Client>(std::move(*client)));
}

std::shared_ptr<PlatformClient> platform_client_over(std::shared_ptr<apiclient::Client> client) {
  return std::make_shared<ApiPlatformClient>(std::move(client));
}

}  // namespace vmcontrol
