// What an upload or a download reaches beyond its drive, made for the storage operators' tests
// from a connection alone, with no VM-control request: the connection's platform client (a
// recording or a loopback one) and session, and progress streams opened on it under one id,
// whose chunks a recording connection keeps.
#pragma once

#include <cstdint>
#include <memory>

#include "storage/files/file_operator.h"
#include "vmcontrol/conn/connection.h"
#include "vmcontrol/conn/direction.h"

namespace test_support {

inline storage::files::TransferPeer transfer_peer(std::shared_ptr<vmcontrol::Connection> conn, std::uint32_t stream_id) {
  storage::files::TransferPeer peer;
  peer.platform = conn->get_varnic_clients();
  peer.session = conn->get_session();
  peer.open_stream = [conn = std::move(conn), stream_id] { return conn->make_stream(stream_id, vmcontrol::StreamOutOnly); };
  return peer;
}

}  // namespace test_support
