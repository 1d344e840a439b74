// The control channel's protocol: the socket's location, the request and reply
// messages, the status and update-check records, and their JSON line forms.
#pragma once

#include "control/protocol/messages.h"
#include "control/protocol/records.h"
#include "control/protocol/socket_path.h"
