// Every wire message class, for code that handles many of them.
//
// The classes live in namespace trellisproto::proto and derive from
// google::protobuf::MessageLite. Parse and serialise them through
// trellisproto/message_codec.h, which applies this system's rules on top of
// the runtime's (see there).
#pragma once

#include "trellisproto/proto/auth_client_init_handshake.pb.h"
#include "trellisproto/proto/auth_client_signin_request.pb.h"
#include "trellisproto/proto/auth_client_signup_request.pb.h"
#include "trellisproto/proto/auth_server_challenge.pb.h"
#include "trellisproto/proto/auth_server_signin_failed.pb.h"
#include "trellisproto/proto/auth_server_signin_response.pb.h"
#include "trellisproto/proto/auth_server_signup_failed.pb.h"
#include "trellisproto/proto/auth_server_signup_response.pb.h"
#include "trellisproto/proto/broadcast_message.pb.h"
#include "trellisproto/proto/connected_clients_message.pb.h"
#include "trellisproto/proto/empty_message.pb.h"
#include "trellisproto/proto/file_existance_message.pb.h"
#include "trellisproto/proto/file_transfer_message.pb.h"
#include "trellisproto/proto/notify_finished_download_files_message.pb.h"
#include "trellisproto/proto/notify_updated_metadata_message.pb.h"
#include "trellisproto/proto/peer_to_peer_confirm_handshake.pb.h"
#include "trellisproto/proto/peer_to_peer_init_handshake.pb.h"
#include "trellisproto/proto/relay_server_ticket.pb.h"
#include "trellisproto/proto/request_download_files_message.pb.h"
#include "trellisproto/proto/request_file_existance_message.pb.h"
#include "trellisproto/proto/request_file_transfer_message.pb.h"
#include "trellisproto/proto/request_updated_metadata_message.pb.h"
#include "trellisproto/proto/slave_connection_request.pb.h"
#include "trellisproto/proto/slave_connection_ticket.pb.h"
#include "trellisproto/proto/sync_layer_goodbye_message.pb.h"
#include "trellisproto/proto/sync_layer_welcome_message.pb.h"
#include "trellisproto/proto/synthetic_fd_message.pb.h"
#include "trellisproto/proto/updated_metadata_message.pb.h"
#include "trellisproto/proto/welcome_message.pb.h"
